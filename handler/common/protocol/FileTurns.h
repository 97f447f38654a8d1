// The turns of files handled on several threads. A file is taken in the files' order; its
// input steps (the probe, the temporary name, the exclusive open) go on beside those of other
// files, since each touches its own file alone; what must follow the files' order is taken in
// two turns. The start (its output's name and what its work is made ready with) is held by one
// file at a time, once every file before it has passed it: begun its work, or ended without.
// The end (its outputs named, its record, its input deleted) waits until every file before it
// is done. The two go on side by side, and beside the work of the files between. At most one
// file per thread is under way. The lock is held only within these calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>

namespace daskel::handler {

class FileTurns {
  public:
    // The index of the next file; false when no further file starts: all count are taken,
    // Halt() was called, or stopping says so (asked here, so that the files taken are always
    // the first of the list).
    bool NextFile(size_t count, size_t& index, const std::function<bool()>& stopping);
    // Waits until every file before index has passed the start: the start is index's.
    void AwaitStart(size_t index);
    // The file has passed the start (begun its work, or ended without): the next may have it.
    void PassStart(size_t index);
    // Waits until every file before index is done.
    void AwaitEarlierDone(size_t index);
    // The file is done; the files are done in their order.
    void Done(size_t index);
    // No further file starts; those under way go on.
    void Halt();

  private:
    using Lock = std::unique_lock<std::mutex>;

    std::mutex mutex_;
    std::condition_variable startPassed_;
    std::condition_variable doneChanged_;
    size_t next_ = 0;
    size_t started_ = 0;            // every file before it has passed the start
    std::set<size_t> passedAhead_;  // files past the start while one before them is not
    size_t done_ = 0;
    bool halted_ = false;
};

}  // namespace daskel::handler
