// The program itself: --help and --version, and a start without any display.
#include <gtest/gtest.h>

#include "HandlerSandbox.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace daskel::monitor {
namespace {

class MonitorProcessTest : public testing::MonitorTest {
  protected:
    // Runs daskel-monitor without DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM.
    int Run(const std::vector<std::string>& arguments, std::string& output,
            const std::string& edition = "en") {
        std::vector<std::string> argv = {"env",
                                         "-u",
                                         "DISPLAY",
                                         "-u",
                                         "WAYLAND_DISPLAY",
                                         "-u",
                                         "QT_QPA_PLATFORM",
                                         "DASKEL_EDITION=" + edition,
                                         DASKEL_MONITOR_EXE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::filesystem::path out = Dir() / "output.txt";
        const int code = e2e::RunProgram(argv, out);
        output = testing::ReadFile(out);
        return code;
    }
};

TEST_F(MonitorProcessTest, PrintsHelpAndVersionInTheEdition) {
    std::string output;
    EXPECT_EQ(Run({"--version"}, output), 0);
    EXPECT_EQ(output, "Ostrel AC Daskel: monitor (x64) Version 1.0.0453.0\n");
    EXPECT_EQ(Run({"--help"}, output), 0);
    EXPECT_NE(output.find("Usage: daskel-monitor"), std::string::npos);
    EXPECT_EQ(Run({"--help"}, output, "ru"), 0);
    EXPECT_NE(output.find("Использование: daskel-monitor"), std::string::npos);
    EXPECT_EQ(Run({"--frobnicate"}, output), 2);
    EXPECT_NE(output.find("unknown option --frobnicate"), std::string::npos);
}

TEST_F(MonitorProcessTest, WithoutADisplayItRunsOffscreenAndCannotAsk) {
    std::string output;
    // No handler key and no folder: nobody could answer the "Log path" dialog.
    EXPECT_EQ(Run({}, output), 1);
    EXPECT_NE(output.find("No display to choose the log folder on"), std::string::npos);
    // A folder without logs: the report goes to standard error, and the program ends.
    EXPECT_EQ(Run({Logs().string(), "x"}, output), 1);
    EXPECT_NE(output.find("Search log files in folder " + Logs().string()), std::string::npos);
}

}  // namespace
}  // namespace daskel::monitor
