#include "handler/common/protocol/FileTurns.h"

namespace daskel::handler {

bool FileTurns::NextFile(Lock& lock, size_t count, size_t& index) {
    changed_.wait(lock, [this] { return !starting_ || halted_; });
    if (halted_ || next_ >= count) {
        return false;
    }
    index = next_++;
    starting_ = true;
    return true;
}

void FileTurns::PassStart() {
    starting_ = false;
    changed_.notify_all();
}

void FileTurns::AwaitEarlierDone(Lock& lock, size_t index) {
    changed_.wait(lock, [this, index] { return done_ >= index; });
}

void FileTurns::Done(size_t index) {
    done_ = index + 1;
    changed_.notify_all();
}

void FileTurns::Halt() {
    halted_ = true;
    changed_.notify_all();
}

}  // namespace daskel::handler
