/*
 * Runs submitted pieces of work on helper threads that are started on demand. Submit queues a
 * piece, Serve takes pieces in order on each helper, and the Wait methods block until enough have
 * ended. One mutex guards the queue, the running count and the closing flag.
 */
#include "handler/common/codecs/ParallelWork.h"

#include <sched.h>

#include <system_error>

namespace daskel::handler {

ParallelWork::~ParallelWork() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Helpers return only once the queue is empty, so pieces still waiting are run before the
        // joins finish.
        closing_ = true;
    }
    ready_.notify_all();
    for (auto& helper : helpers_) {
        helper.join();
    }
}

void ParallelWork::Submit(std::function<void()> piece) {
    // With 2 helpers, 1 piece running and 1 waiting, 1 + 1 >= 2 starts a third if threads_ allows
    // it.
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread more while every one is busy, up to the number asked for.
    if (helpers_.size() < threads_ && waiting_.size() + running_ >= helpers_.size()) {
        try {
            helpers_.emplace_back([this] { Serve(); });
        } catch (const std::system_error&) {
            // Stops further attempts; with no helper at all, pieces run in the caller.
            threads_ = helpers_.size();
        }
    }
    if (helpers_.empty()) {
        lock.unlock();
        piece();
        return;
    }
    waiting_.push_back(std::move(piece));
    lock.unlock();
    ready_.notify_one();
}

void ParallelWork::Wait() {
    WaitUntil([] { return false; });
}

// done runs under mutex_, so it must not call back into this object.
void ParallelWork::WaitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [&] { return (waiting_.empty() && running_ == 0) || done(); });
}

// atMost must be at least 1, as the count is never below 0.
void ParallelWork::WaitForRoom(size_t atMost) {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [&] { return waiting_.size() + running_ < atMost; });
}

void ParallelWork::DropWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.clear();
}

size_t ParallelWork::Cores() {
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
        return std::max(1, CPU_COUNT(&usable));
    }
    // hardware_concurrency may return 0 when unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

void ParallelWork::Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
        if (waiting_.empty()) {
            return;
        }
        std::function<void()> piece = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
        // Unlocked so that other helpers and Submit can proceed meanwhile.
        lock.unlock();
        piece();
        lock.lock();
        --running_;
        ended_.notify_all();
    }
}

}  // namespace daskel::handler
