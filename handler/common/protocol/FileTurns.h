// The turns of files handled on several threads. Their protocol steps are taken one at a time,
// under one lock; a file starts only once the file before it has begun its work, and its steps
// after the work (its outputs named, its record, its input deleted) wait until every file
// before it is done. Only the work between overlaps, and at most one file per thread is under
// way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace daskel::handler {

class FileTurns {
  public:
    using Lock = std::unique_lock<std::mutex>;

    Lock Take() { return Lock(mutex_); }

    // The index of the next file once the start is free (the file before it began its work),
    // and the start held for it; false when no further file starts: all count are taken, or
    // Halt() was called.
    bool NextFile(Lock& lock, size_t count, size_t& index);
    // The file that holds the start has begun its work: the next may start.
    void PassStart();
    // Waits, the lock released meanwhile, until every file before index is done.
    void AwaitEarlierDone(Lock& lock, size_t index);
    // The file is done; the files are done in their order.
    void Done(size_t index);
    // No further file starts; those under way go on.
    void Halt();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0;
    size_t done_ = 0;
    bool starting_ = false;
    bool halted_ = false;
};

}  // namespace daskel::handler
