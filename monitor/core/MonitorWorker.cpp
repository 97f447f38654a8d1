/*
 * Runs the monitor's scan loop on its own thread. MonitorThreadProc alternates between a scan and
 * WaitForNextScan, and during a scan the poller calls back into Deliver, which posts the batch to
 * the window's thread and blocks until it was handled. The worker can thus sleep in two places, on
 * the condition variable in Deliver or in poll between scans, so a request signals both. Flags
 * carry the meaning of a request; the signals only make the worker look at them.
 */
#include "monitor/core/MonitorWorker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "monitor/core/MonitorRegistry.h"
#include "monitor/core/MonitorTexts.h"

namespace daskel::monitor {

MonitorShared::MonitorShared() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void MonitorShared::RequestStop() {
    {
        // The flag is atomic, but it is set under the mutex so that Deliver cannot test it, miss
        // the notification and then sleep on.
        std::lock_guard<std::mutex> lock(mutex);
        StopRequested = true;
    }
    changed.notify_all();
    const uint64_t one = 1;
    (void)!write(wake.Get(), &one, sizeof one);
}

void MonitorShared::RequestScan() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        scanRequested = true;
    }
    changed.notify_all();
    const uint64_t one = 1;
    (void)!write(wake.Get(), &one, sizeof one);
}

namespace {

// Waits until the period has passed, the window asks for a scan or a stop, or the folder's
// watch tells that a log was made, removed or renamed (a file renamed away twice within a
// period is then looked at before it is gone).
void WaitForNextScan(MonitorShared& shared, LogPoller& poller, std::chrono::seconds period) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so wake-ups that do not end the wait do not lengthen the period.
    const auto deadline = Clock::now() + period;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            if (shared.StopRequested || shared.scanRequested) {
                shared.scanRequested = false;
                return;
            }
        }
        // Rounded up, or the last fraction of a millisecond would count as 0 and end the wait
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        // Without its wake descriptor the worker still sees the window's requests in time.
        const auto most =
            shared.wake ? std::chrono::milliseconds(INT_MAX) : std::chrono::milliseconds(100);
        // poll skips an entry with a negative descriptor.
        struct pollfd ready[2] = {{shared.wake.Get(), POLLIN, 0},
                                  {poller.WatchDescriptor(), POLLIN, 0}};
        const int n = poll(ready, 2, static_cast<int>(std::min(left, most).count()));
        if (n > 0 && ready[0].revents != 0) {
            // Empties the counter, or the next poll would return at once. The request itself is
            // read from the flags on the next round.
            uint64_t count = 0;
            (void)!read(shared.wake.Get(), &count, sizeof count);
        }
        if (n > 0 && ready[1].revents != 0 && poller.NoteChanges()) {
            return;
        }
    }
}

// Hands one batch to the window and waits until it was handled, or a stop was asked for.
bool Deliver(const std::shared_ptr<MonitorShared>& shared, MonitorWindowLink& window,
             RecordBatch&& batch) {
    // std::function needs a task that can be copied, and the batch must outlive this call when a
    // stop ends the wait first.
    auto handed = std::make_shared<RecordBatch>(std::move(batch));
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->StopRequested) {
            return false;
        }
        shared->batchPending = true;
    }
    window.Post([shared, handed, &window] {
        // After a stop the batch is dropped without touching the window, but batchPending is still
        // cleared.
        if (!shared->StopRequested) {
            window.HandleBatch(*handed);
        }
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->batchPending = false;
        }
        shared->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait(lock, [&] { return !shared->batchPending || shared->StopRequested; });
    return !shared->StopRequested;
}

}  // namespace

int MonitorThreadProc(std::shared_ptr<MonitorShared> shared, LogPoller& poller,
                      MonitorWindowLink& window) {
    // Its destructor sets the flags on every way out, including the early return when the key
    // cannot be opened.
    struct Ended {
        MonitorShared& shared;
        ~Ended() {
            shared.WorkerIdle = true;
            shared.WorkerEnded = true;
            shared.changed.notify_all();
        }
    } ended{*shared};

    const Owner owner = window.ReportOwner();
    uint32_t timeout = kDefaultMonitorTimeout;
    {
        platform::RegistryKey key;
        if (OpenMonitorKey(key, nullptr, false) != platform::kRegOk) {
            return 1;
        }
        ReadRegDword(key, kMonitorTimeoutValue, timeout, nullptr, kDefaultMonitorTimeout);
    }
    const std::chrono::seconds period(UsableMonitorTimeout(timeout));

    auto deliver = [&](RecordBatch&& batch) { return Deliver(shared, window, std::move(batch)); };
    auto report = [&](const PollProblem& problem) {
        // Once a stop is asked for, problems are no longer shown.
        if (!shared->StopRequested) {
            ReportError(owner, 0, problem.code, Text(problem.action, problem.argument));
        }
    };
    for (;;) {
        shared->WorkerIdle = false;
        if (shared->StopRequested || !poller.Scan(deliver, report)) {
            return 0;
        }
        shared->WorkerIdle = true;
        WaitForNextScan(*shared, poller, period);
        if (shared->StopRequested) {
            return 0;
        }
    }
}

}  // namespace daskel::monitor
