#include "monitor/core/MonitorWorker.h"

#include "monitor/core/MonitorRegistry.h"
#include "monitor/core/MonitorTexts.h"

namespace daskel::monitor {

void MonitorShared::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        StopRequested = true;
    }
    changed.notify_all();
}

void MonitorShared::RequestScan() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        scanRequested = true;
    }
    changed.notify_all();
}

namespace {

// Hands one batch to the window and waits until it was handled, or a stop was asked for.
bool Deliver(const std::shared_ptr<MonitorShared>& shared, MonitorWindowLink& window,
             RecordBatch&& batch) {
    auto handed = std::make_shared<RecordBatch>(std::move(batch));
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->StopRequested) {
            return false;
        }
        shared->batchPending = true;
    }
    window.Post([shared, handed, &window] {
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
        if (!shared->StopRequested) {
            ReportError(owner, 0, problem.code, Text(problem.action, problem.argument));
        }
    };
    for (;;) {
        shared->WorkerIdle = false;
        if (shared->StopRequested || !poller.Scan(deliver, report)) {
            return 0;
        }
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->WorkerIdle = true;
        shared->changed.wait_for(lock, period,
                                 [&] { return shared->StopRequested || shared->scanRequested; });
        shared->scanRequested = false;
        if (shared->StopRequested) {
            return 0;
        }
    }
}

}  // namespace daskel::monitor
