#include "handler/common/protocol/FileTurns.h"

namespace daskel::handler {

bool FileTurns::NextFile(size_t count, size_t& index) {
    Lock lock(mutex_);
    startFree_.wait(lock, [this] { return !starting_ || halted_; });
    if (halted_ || next_ >= count) {
        // Every other thread waiting for the start learns it too.
        startFree_.notify_all();
        return false;
    }
    index = next_++;
    starting_ = true;
    return true;
}

void FileTurns::PassStart() {
    {
        const Lock lock(mutex_);
        starting_ = false;
    }
    startFree_.notify_one();
}

void FileTurns::AwaitEarlierDone(size_t index) {
    Lock lock(mutex_);
    doneChanged_.wait(lock, [this, index] { return done_ >= index; });
}

void FileTurns::Done(size_t index) {
    {
        const Lock lock(mutex_);
        done_ = index + 1;
    }
    doneChanged_.notify_all();
}

void FileTurns::Halt() {
    {
        const Lock lock(mutex_);
        halted_ = true;
    }
    startFree_.notify_all();
}

}  // namespace daskel::handler
