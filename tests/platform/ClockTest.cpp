#include <gtest/gtest.h>
#include <time.h>

#include "TempFolder.h"
#include "platform/Clock.h"

using namespace daskel::platform;
using daskel::testing::ScopedEnv;
using namespace std::chrono;

TEST(ClockTest, FileTimesKeepTheirUnitAndEpoch) {
    struct Case {
        int64_t unixSeconds;
        FileTime fileTime;
    } cases[] = {
        {0, kFileTimeUnixEpoch},
        {1704067200, 133485408000000000ULL},  // 2024-01-01 00:00:00 UTC
        {-2208988800, 94354848000000000ULL},  // 1900-01-01 00:00:00 UTC
    };
    for (const auto& c : cases) {
        const auto t = system_clock::time_point(seconds(c.unixSeconds));
        EXPECT_EQ(ToFileTime(t), c.fileTime) << c.unixSeconds;
        EXPECT_EQ(FromFileTime(c.fileTime), t) << c.unixSeconds;
    }
    const auto precise = system_clock::time_point(seconds(1704067200) + nanoseconds(1234567800));
    EXPECT_EQ(ToFileTime(precise), 133485408000000000ULL + 12345678);
    EXPECT_EQ(FromFileTime(ToFileTime(precise)), precise);
    // Stored values can be anything (1601 itself lies outside what the clock holds); the far
    // ends clamp instead of overflowing.
    EXPECT_EQ(FromFileTime(0), system_clock::time_point::min());
    EXPECT_EQ(FromFileTime(~0ULL), system_clock::time_point::max());
    EXPECT_LT(ToFileTime(system_clock::time_point::min()), kFileTimeUnixEpoch);
    EXPECT_EQ(FromTimespec(timespec{1704067200, 123456789}),
              system_clock::time_point(seconds(1704067200) + nanoseconds(123456789)));
    // A file may carry any stamp: the year 3000 and the year 1000 lie past the clock's range.
    EXPECT_EQ(FromTimespec(timespec{32503680000, 0}), system_clock::time_point::max());
    EXPECT_EQ(FromTimespec(timespec{-30610224000, 0}), system_clock::time_point::min());
}

TEST(ClockTest, CurrentClockCanBeFixedAndRestored) {
    FixedClock fixed(system_clock::time_point(seconds(1000)));
    SetClock(&fixed);
    EXPECT_EQ(CurrentClock().Now(), system_clock::time_point(seconds(1000)));
    fixed.Advance(seconds(5));
    EXPECT_EQ(CurrentClock().Now(), system_clock::time_point(seconds(1005)));
    SetClock(nullptr);
    EXPECT_GT(CurrentClock().Now(), system_clock::time_point(seconds(1704067200)));
}

TEST(ClockTest, LocalTimeFollowsTheTimeZone) {
    const auto t = system_clock::time_point(seconds(1704067200) + milliseconds(999));
    {
        ScopedEnv tz("TZ", "MSK-3");
        tzset();
        const std::tm local = LocalTime(t);
        EXPECT_EQ(local.tm_year, 124);
        EXPECT_EQ(local.tm_mon, 0);
        EXPECT_EQ(local.tm_mday, 1);
        EXPECT_EQ(local.tm_hour, 3);
        EXPECT_EQ(local.tm_sec, 0);
    }
    {
        ScopedEnv tz("TZ", "UTC0");
        tzset();
        const std::tm local = LocalTime(t);
        EXPECT_EQ(local.tm_year, 124);
        EXPECT_EQ(local.tm_hour, 0);
    }
    tzset();
}
