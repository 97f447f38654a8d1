// Programs started without a shell: what they receive, and waits that end on their end, a
// time limit or a stop, with every child reaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "TempFolder.h"
#include "platform/Process.h"
#include "tests/tools/ArgvRecords.h"

namespace daskel::platform {
namespace {

using namespace std::chrono_literals;
using daskel::testing::ReadArgvRecords;
using daskel::testing::TempFolder;

// "Z" while the child is a zombie, "" once it is gone.
std::string ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    return close == std::string::npos ? "" : text.substr(close + 2, 1);
}

// Polls until the process is gone (reaped), for up to 30 s.
bool Gone(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
        if (ProcessState(pid).empty()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

const auto kNever = [] { return false; };

TEST(ProcessTest, ArgumentsArriveAsGivenWithNothingInherited) {
    TempFolder dir;
    const std::string record = (dir.Path() / "argv").string();
    // A descriptor without close-on-exec stays the handler's all the same.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const std::vector<std::string> args = {"a b", "\"quoted\"", "x; rm -rf ~", "$(id)", "`id`",
                                           "",    "-n",         "line\nbreak", "отчёт"};
    std::vector<std::string> argv = {DASKEL_ARGV_DUMP, record};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    ASSERT_EQ(SpawnProgram(argv, pid), 0u);
    ::close(leaked);
    EXPECT_EQ(WaitForChild(pid, -1ms, kNever), ChildWait::Ended);
    const auto records = ReadArgvRecords(record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].args, args);
    EXPECT_EQ(records[0].fds, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(records[0].stdinTarget, "/dev/null");
}

TEST(ProcessTest, ProgramsThatCannotStart) {
    pid_t pid = -1;
    EXPECT_EQ(SpawnProgram({"/no/such/program"}, pid), 2u);
    EXPECT_EQ(SpawnProgram({"no-such-program-anywhere"}, pid), 2u);
    EXPECT_EQ(SpawnProgram({}, pid), 87u);
    EXPECT_EQ(SpawnProgram({"/dev/null"}, pid), 5u);
    ASSERT_EQ(SpawnProgram({"true"}, pid), 0u);  // found in PATH
    EXPECT_EQ(WaitForChild(pid, -1ms, kNever), ChildWait::Ended);
}

TEST(ProcessTest, WaitsEndOnTheTimeOrTheStopAndTheChildIsReapedLater) {
    // Children that outlive every wait here whatever the load, and end when the test says.
    pid_t pid = -1;
    ASSERT_EQ(SpawnProgram({"sleep", "60"}, pid), 0u);
    EXPECT_EQ(WaitForChild(pid, 50ms, kNever), ChildWait::TimedOut);
    std::string state = ProcessState(pid);  // still running: it is never stopped
    EXPECT_TRUE(!state.empty() && state != "Z") << state;
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(Gone(pid));  // and never left a zombie once it ends

    ASSERT_EQ(SpawnProgram({"sleep", "60"}, pid), 0u);
    const auto start = std::chrono::steady_clock::now();
    const ChildWait outcome =
        WaitForChild(pid, -1ms, [&] { return std::chrono::steady_clock::now() - start > 200ms; });
    EXPECT_EQ(outcome, ChildWait::Stopped);
    state = ProcessState(pid);  // still running, not stopped by us
    EXPECT_TRUE(!state.empty() && state != "Z") << state;
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(Gone(pid));
}

}  // namespace
}  // namespace daskel::platform
