// The turns of files handled on several threads. A file starts (its protocol steps before its
// work) only once the file before it has begun its work, and its steps after the work (its
// outputs named, its record, its input deleted) wait until every file before it is done. So
// one file at a time holds the start and one at a time the turn to end, each in the files'
// order; the two go on side by side, and beside the work of the files between. At most one
// file per thread is under way. The lock is held only within these calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace daskel::handler {

class FileTurns {
  public:
    // The index of the next file once the start is free (the file before it began its work),
    // and the start held for it; false when no further file starts: all count are taken, or
    // Halt() was called.
    bool NextFile(size_t count, size_t& index);
    // The file that holds the start has begun its work: the next may start.
    void PassStart();
    // Waits until every file before index is done.
    void AwaitEarlierDone(size_t index);
    // The file is done; the files are done in their order.
    void Done(size_t index);
    // No further file starts; those under way go on.
    void Halt();

  private:
    using Lock = std::unique_lock<std::mutex>;

    std::mutex mutex_;
    std::condition_variable startFree_;
    std::condition_variable doneChanged_;
    size_t next_ = 0;
    size_t done_ = 0;
    bool starting_ = false;
    bool halted_ = false;
};

}  // namespace daskel::handler
