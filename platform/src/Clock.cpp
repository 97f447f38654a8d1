#include "platform/Clock.h"

#include <atomic>

namespace daskel::platform {

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

const SystemClock g_systemClock;
std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

std::chrono::system_clock::time_point SystemClock::Now() const {
    return std::chrono::system_clock::now();
}

const Clock& CurrentClock() {
    const Clock* clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : g_systemClock;
}

void SetClock(const Clock* clock) {
    g_clock.store(clock, std::memory_order_release);
}

FileTime ToFileTime(std::chrono::system_clock::time_point t) {
    const int64_t ticks = std::chrono::floor<Ticks>(t.time_since_epoch()).count();
    const auto sinceEpoch = static_cast<int64_t>(kFileTimeUnixEpoch);
    if (ticks < -sinceEpoch) {
        return 0;  // before 1601: no such file time
    }
    return static_cast<FileTime>(ticks + sinceEpoch);
}

std::chrono::system_clock::time_point FromFileTime(FileTime ft) {
    // Stored values may be anything: keep far-off ones at the ends of the clock's range.
    using Tp = std::chrono::system_clock::time_point;
    const auto limit = std::chrono::floor<Ticks>(Tp::max().time_since_epoch()).count();
    const auto raw = static_cast<int64_t>(ft - kFileTimeUnixEpoch);
    if (ft > kFileTimeUnixEpoch && (ft - kFileTimeUnixEpoch) > static_cast<uint64_t>(limit)) {
        return Tp::max();
    }
    if (ft < kFileTimeUnixEpoch && (kFileTimeUnixEpoch - ft) > static_cast<uint64_t>(limit)) {
        return Tp::min();
    }
    const auto ticks = Ticks(raw);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(ticks));
}

std::chrono::system_clock::time_point FromTimespec(const struct timespec& ts) {
    // Anyone can stamp a file with a time past the clock's range (years beyond 2262), which
    // would overflow the conversion to nanoseconds.
    using Tp = std::chrono::system_clock::time_point;
    constexpr auto limit =
        std::chrono::floor<std::chrono::seconds>(Tp::max().time_since_epoch()).count() - 1;
    if (ts.tv_sec > limit) {
        return Tp::max();
    }
    if (ts.tv_sec < -limit) {
        return Tp::min();
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::tm LocalTime(std::chrono::system_clock::time_point t) {
    const std::time_t seconds =
        std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    std::tm out{};
    localtime_r(&seconds, &out);
    return out;
}

}  // namespace daskel::platform
