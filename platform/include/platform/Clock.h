// Wall clock behind an interface so tests can fix the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace daskel::platform {

// 100-ns intervals since 1601-01-01 UTC, as stored time values keep them.
using FileTime = uint64_t;
inline constexpr FileTime kFileTimeUnixEpoch = 116444736000000000ULL;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point Now() const = 0;
};

class SystemClock : public Clock {
  public:
    std::chrono::system_clock::time_point Now() const override;
};

class FixedClock : public Clock {
  public:
    explicit FixedClock(std::chrono::system_clock::time_point t) : now_(t) {}
    std::chrono::system_clock::time_point Now() const override { return now_; }
    void Set(std::chrono::system_clock::time_point t) { now_ = t; }
    void Advance(std::chrono::system_clock::duration d) { now_ += d; }

  private:
    std::chrono::system_clock::time_point now_;
};

// The process-wide clock; a SystemClock unless replaced.
const Clock& CurrentClock();
void SetClock(const Clock* clock);  // nullptr restores the system clock

FileTime ToFileTime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromFileTime(FileTime ft);
// The moment a file-system time stamp (st_mtim and the like) stands for.
std::chrono::system_clock::time_point FromTimespec(const struct timespec& ts);
// Local broken-down time of a moment (localtime_r).
std::tm LocalTime(std::chrono::system_clock::time_point t);

}  // namespace daskel::platform
