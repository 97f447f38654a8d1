/*
 * Checks three expanders of `:|...|` sections: one splits a folder path into names, one builds an
 * archive name, and one builds an argument vector with two flags. Tables of templates and expected
 * results drive parameterized tests, all against a fixed clock, so the dates come out the same on
 * any day. The table tests start their string outputs with "stale" to show that a call replaces
 * what they held. Two further tests bring their own clocks, one to count readings and one to stand
 * in for the process clock.
 */
#include <gtest/gtest.h>

#include "handler/common/codecs/NameTemplates.h"
#include "platform/Clock.h"

namespace daskel::handler {
namespace {

using Names = std::vector<std::string>;

// 5 March 2024, 09:07:02 on the machine's own clock, whatever its zone.
platform::FixedClock MarchFifth(int hour = 9, int minute = 7, int second = 2, int day = 5) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // With -1, mktime itself decides whether summer time applies, so the given hour holds in the
    // local zone.
    tm.tm_isdst = -1;
    return platform::FixedClock(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

struct FolderCase {
    const char* path;
    Names names;
};

class FolderDateMacros : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderDateMacros, SplitsAndExpands) {
    const auto clock = MarchFifth();
    Names names{"stale"};
    ExpandFolderDateMacros(GetParam().path, names, clock);
    EXPECT_EQ(names, GetParam().names);
}

// Both slashes separate names. Separators at the ends are dropped but an empty name between two
// stays, so `/in//x/` gives "in", "" and "x", and a path of separators alone gives one empty name.
// Letters count in either case here, and a run's length sets the padding: D gives 5, DD 05 and
// YYYYYY 002024, while YY keeps the last two digits. An opening without its closing bar stays as
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderDateMacros,
    ::testing::Values(FolderCase{"in\\:|YYYY|\\:|MM.DD|", {"in", "2024", "03.05"}},
                      FolderCase{"/in//x/", {"in", "", "x"}}, FolderCase{"", {""}},
                      FolderCase{"\\/\\", {""}}, FolderCase{"a:|YYYY", {"a:|YYYY"}},
                      FolderCase{"a:|YYYY|b:|D", {"a2024b:|D"}}, FolderCase{":|-|", {"-"}},
                      FolderCase{"x:||y", {"xy"}}, FolderCase{":|dd|", {"05"}},
                      FolderCase{":|yy-mm-d|", {"24-03-5"}}, FolderCase{":|YYYYYY|", {"002024"}},
                      FolderCase{":|DD.MM.YYYY|", {"05.03.2024"}}, FolderCase{":|hh|", {"hh"}}));

TEST(FolderDateMacrosClock, ReadsTheClockOncePerPath) {
    // Counts readings: a path whose sections read the clock apart could straddle midnight.
    struct CountingClock : platform::Clock {
        // Mutable because Now() is const and still has to count.
        mutable int readings = 0;
        std::chrono::system_clock::time_point Now() const override {
            ++readings;
            return std::chrono::system_clock::from_time_t(1709629622);
        }
    } clock;
    Names names;
    ExpandFolderDateMacros(":|YYYY|/:|MM|/:|DD|", names, clock);
    EXPECT_EQ(clock.readings, 1);
}

struct ArchiveCase {
    const char* nameTemplate;
    const char* name;
};

class ArchiveNameMacros : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(ArchiveNameMacros, ExpandsWithArchiveLetters) {
    const auto clock = MarchFifth();
    std::string name = "stale";
    ExpandArchiveNameMacros(GetParam().nameTemplate, name, clock);
    EXPECT_EQ(name, GetParam().name);
}

// Case matters here, unlike in folder paths: MM is the month and mm the minutes, so hhmmss gives
// 090702, while dd and HH:SS stay as text. When expansion and the trimming of outer separators
// leave nothing, as with an empty template, `:||` or slashes alone, the name becomes the unpadded
// date and time.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveNameMacros,
    ::testing::Values(ArchiveCase{"pack_:|YYYYMMDD|_:|hhmmss|", "pack_20240305_090702"},
                      ArchiveCase{":|YYYY|-:|YYYY|", "2024-2024"},
                      ArchiveCase{":|DD|-:|DD|", "05-05"}, ArchiveCase{":|dd|", "dd"},
                      ArchiveCase{":|HH:SS|", "HH:SS"}, ArchiveCase{"", "2024.3.5 9.7.2"},
                      ArchiveCase{"\\//\\", "2024.3.5 9.7.2"}, ArchiveCase{"/out/:|D|/", "out/5"},
                      ArchiveCase{"a:|YYYY", "a:|YYYY"}, ArchiveCase{"a:|YY|b:|D", "a24b:|D"},
                      ArchiveCase{":||", "2024.3.5 9.7.2"}));

TEST(ArchiveNameMacrosClock, UsesTheProcessClockByDefault) {
    auto clock = MarchFifth(23, 59, 58, 31);
    platform::SetClock(&clock);
    std::string name;
    ExpandArchiveNameMacros("", name);
    // Unset before `clock` leaves scope, or the process would keep a pointer to a destroyed
    // object.
    platform::SetClock(nullptr);
    // March has 31 days: the fixed clock, not the machine's, decided.
    EXPECT_EQ(name, "2024.3.31 23.59.58");
}

// perFile is expected when a closed section holds $F, $N or $E, which depend on the file; $IN and
// $OUT do not set it, nor does $F outside a section. oem is expected for $O2C, which inserts no
// text itself.
struct ExecCase {
    const char* commandTemplate;
    const char* fileName;
    std::vector<std::string> argv;
    bool perFile;
    bool oem;
};

class ExecCommand : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecCommand, ExpandsIntoAnArgumentVector) {
    const auto clock = MarchFifth();
    const ExecCase& c = GetParam();
    std::vector<std::string> argv{"stale"};
    bool perFile = false;
    bool oem = false;
    ExpandExecCommand(c.commandTemplate, "/data/in", c.fileName, "/data/out", argv, perFile, oem,
                      clock);
    EXPECT_EQ(argv, c.argv);
    EXPECT_EQ(perFile, c.perFile);
    EXPECT_EQ(oem, c.oem);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExecCommand,
    ::testing::Values(
        ExecCase{
            "tool :|$F| :|$OUT|", "a.txt", {"tool", "/data/in/a.txt", "/data/out"}, true, false},
        ExecCase{"tool $F", "a.txt", {"tool", "$F"}, false, false},
        ExecCase{"tool :|$IN|", "a.txt", {"tool", "/data/in"}, false, false},
        // $F is the file whatever its name; $N and $E are empty without an inner dot.
        ExecCase{"tool :|$F| :|$N|", "README", {"tool", "/data/in/README", ""}, true, false},
        ExecCase{"tool :|$F| :|$E|", ".profile", {"tool", "/data/in/.profile", ""}, true, false},
        ExecCase{"tool :|$N| :|$E|", "a.", {"tool", "a", ""}, true, false},
        ExecCase{":|$O2C|tool", "", {"tool"}, false, true},
        ExecCase{"tool :|$F.sig|", "a.txt", {"tool", "/data/in/a.txt.2ig"}, true, false},
        ExecCase{"tool :|$N|-:|YYYY|", "a.b", {"tool", "a-2024"}, true, false},
        ExecCase{"/usr/bin/tool :|$E|", "a.tar.gz", {"/usr/bin/tool", "tar.gz"}, true, false},
        ExecCase{"\"/opt/my tool\" \"two words\" \"\"",
                 "",
                 {"/opt/my tool", "two words", ""},
                 false,
                 false},
        ExecCase{"tool :|$F", "a.b", {"tool", ":|$F"}, false, false},
        // Words are split before sections are looked for: quote a section that holds blanks.
        ExecCase{"tool \":|$N $E|\"", "a.txt", {"tool", "a txt"}, true, false},
        ExecCase{"tool :|$N $E|", "a.txt", {"tool", ":|$N", "$E|"}, false, false},
        ExecCase{"", "a.b", {}, false, false},
        // Inserted names are one argument and are never expanded again, whatever they hold.
        ExecCase{"tool :|$N|", "$N.txt", {"tool", "$N"}, true, false},
        ExecCase{
            "tool :|$F|", "x; rm -rf ~.txt", {"tool", "/data/in/x; rm -rf ~.txt"}, true, false},
        ExecCase{"tool :|$N|", "a \"b\" c.txt", {"tool", "a \"b\" c"}, true, false},
        ExecCase{"tool :|$N|", "$(reboot).txt", {"tool", "$(reboot)"}, true, false},
        ExecCase{"tool :|$N| x", "p:|YYYY|q.txt", {"tool", "p:|YYYY|q", "x"}, true, false},
        ExecCase{"tool :|$N|:|D|", "n:|.txt", {"tool", "n:|5"}, true, false},
        // An empty section disappears, and a word it alone made with it; an empty
        // placeholder value and "" stay arguments.
        ExecCase{"tool :|| x", "", {"tool", "x"}, false, false},
        ExecCase{"tool a:||b :||:||", "", {"tool", "ab"}, false, false},
        ExecCase{":|$O2C| tool :|$F|", "a.b", {"tool", "/data/in/a.b"}, true, true},
        ExecCase{"tool \":||\" :|$N|", "README", {"tool", "", ""}, true, false}));

// The call does not clear flags that are already set, so a caller must start them at false, as the
// table test does, to learn about one command alone.
TEST(ExecCommandFlags, AreOnlyEverSet) {
    const auto clock = MarchFifth();
    std::vector<std::string> argv;
    bool perFile = true;
    bool oem = true;
    ExpandExecCommand("tool", "/in", "", "/out", argv, perFile, oem, clock);
    EXPECT_TRUE(perFile);
    EXPECT_TRUE(oem);
}

}  // namespace
}  // namespace daskel::handler
