/*
 * Hands out indexes under one mutex and orders start and end with two counters growing from 0. An
 * index once taken has to pass both turns, or later files wait for it forever.
 */
#include "handler/common/protocol/FileTurns.h"

namespace daskel::handler {

bool FileTurns::NextFile(size_t count, size_t& index, const std::function<bool()>& stopping) {
    const Lock lock(mutex_);
    if (!halted_ && stopping && stopping()) {
        halted_ = true;
    }
    if (halted_ || next_ >= count) {
        return false;
    }
    index = next_++;
    return true;
}

void FileTurns::AwaitStart(size_t index) {
    Lock lock(mutex_);
    startPassed_.wait(lock, [this, index] { return started_ >= index; });
}

void FileTurns::PassStart(size_t index) {
    {
        const Lock lock(mutex_);
        passedAhead_.insert(index);
        // With started_ at 1, PassStart(2) is only stored; PassStart(1) then removes 1 and 2 and
        // leaves started_ at 3.
        while (!passedAhead_.empty() && *passedAhead_.begin() == started_) {
            passedAhead_.erase(passedAhead_.begin());
            ++started_;
        }
    }
    startPassed_.notify_all();
}

void FileTurns::AwaitEarlierDone(size_t index) {
    Lock lock(mutex_);
    doneChanged_.wait(lock, [this, index] { return done_ >= index; });
}

void FileTurns::Done(size_t index) {
    {
        const Lock lock(mutex_);
        // A plain assignment, so calls have to come in index order, which AwaitEarlierDone()
        // provides.
        done_ = index + 1;
    }
    doneChanged_.notify_all();
}

void FileTurns::Halt() {
    const Lock lock(mutex_);
    halted_ = true;
}

}  // namespace daskel::handler
