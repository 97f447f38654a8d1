// Independent pieces of one codec's work (the entries of an archive) run on a few threads of
// their own, started as they are needed and ended with the work. Each piece keeps its own
// outcome where its caller looks for it; where no thread can start, the caller's thread runs
// the piece itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace daskel::handler {

class ParallelWork {
  public:
    explicit ParallelWork(size_t threads) : threads_(threads) {}
    ~ParallelWork();
    ParallelWork(const ParallelWork&) = delete;
    ParallelWork& operator=(const ParallelWork&) = delete;

    void Submit(std::function<void()> piece);
    // Until every piece submitted has ended.
    void Wait();
    // Until fewer than atMost pieces wait or run.
    void WaitForRoom(size_t atMost);
    // Until done() holds, asked again each time a piece ends.
    void WaitUntil(const std::function<bool()>& done);
    // Pieces not yet begun are dropped (a failure makes their outcome moot).
    void DropWaiting();

    // The threads worth starting for work that is mostly the processor's: one per usable core.
    static size_t Cores();

  private:
    void Serve();

    std::mutex mutex_;
    std::condition_variable ready_;  // a piece waits, or the work ends
    std::condition_variable ended_;  // a piece ended
    std::deque<std::function<void()>> waiting_;
    size_t running_ = 0;
    size_t threads_;
    std::vector<std::thread> helpers_;
    bool closing_ = false;
};

}  // namespace daskel::handler
