// The polling thread: every "Monitor timeout" seconds one scan of the log folder, and one at
// once when the folder's watch tells that a log was made, removed or renamed; each new batch
// handed to the window's thread and waited for, so that the batches never pile up. The window
// asks it to stop through the shared record; nothing else is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "monitor/core/LogPoller.h"
#include "monitor/core/RecordBatch.h"
#include "monitor/core/Reports.h"
#include "platform/OpenFiles.h"

namespace daskel::monitor {

// What the window and the worker share. Owned by both (the worker may outlive the window
// after "close at once").
struct MonitorShared {
    MonitorShared();

    // Set by the window, once: the worker ends at its next look, and a batch the window had
    // not yet handled is dropped.
    std::atomic<bool> StopRequested{false};
    // True while the worker waits between scans, and after it ended.
    std::atomic<bool> WorkerIdle{false};
    std::atomic<bool> WorkerEnded{false};

    void RequestStop();
    // Wakes the worker for a scan now instead of at the end of its period.
    void RequestScan();

    std::mutex mutex;
    std::condition_variable changed;
    bool batchPending = false;   // under mutex
    bool scanRequested = false;  // under mutex
    // Readable once a stop or a scan was asked for: the worker waits on it beside the watch.
    platform::UniqueFd wake;
};

// The window's side, as the worker sees it.
class MonitorWindowLink {
  public:
    virtual ~MonitorWindowLink() = default;
    // Runs task on the window's thread soon; returns at once. A task that cannot run any more
    // (the window is gone) is dropped.
    virtual void Post(std::function<void()> task) = 0;
    // On the window's thread: turns the batch into list rows (and may take its text).
    virtual void HandleBatch(RecordBatch& batch) = 0;
    // The owner of the worker's report boxes.
    virtual Owner ReportOwner() = 0;
};

// The thread's body: 0 after a stop, 1 when the monitor key cannot be opened. The period
// is read from the monitor key once, at the start.
int MonitorThreadProc(std::shared_ptr<MonitorShared> shared, LogPoller& poller,
                      MonitorWindowLink& window);

}  // namespace daskel::monitor
