// EXEC as the worker calls it: names arrive as single arguments, the two modes, programs that
// cannot start or fail, and waits that end on the stop.
#include <signal.h>

#include <fstream>
#include <thread>

#include "FilesTestSupport.h"
#include "handler/common/protocol/StopTest.h"
#include "tests/tools/ArgvRecords.h"

namespace daskel::handler::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class ExecuteOpsTest : public FileOpsTest {
  protected:
    void SetUp() override {
        FileOpsTest::SetUp();
        record = Dir() / "argv";
    }
    uint32_t Execute(std::vector<std::string> files) {
        return ExecuteRuleCommand(files, 0, profile, logs, profileName);
    }
    std::string Dump() const {
        return "\"" + std::string(DASKEL_ARGV_DUMP) + "\" \"" + record.string() + "\"";
    }
    fs::path record;
};

TEST_F(ExecuteOpsTest, EachFileNameArrivesAsOneArgument) {
    Rule().ExecName = Dump() + " :|$F| :|$N| :|$E| :|$OUT| literal$F";
    const std::vector<std::string> names = {"a b.txt", "say \"hi\".txt", "x; rm -rf ~.txt",
                                            "$(reboot).tar.gz", "README"};
    for (const auto& name : names) {
        Write(in / name, "data");
    }
    ASSERT_EQ(Execute(names), 0u);
    const auto runs = daskel::testing::ReadArgvRecords(record);
    ASSERT_EQ(runs.size(), names.size()) << ErrorsLog();
    const std::vector<std::vector<std::string>> expected = {
        {(in / "a b.txt").string(), "a b", "txt", out.string(), "literal$F"},
        {(in / "say \"hi\".txt").string(), "say \"hi\"", "txt", out.string(), "literal$F"},
        {(in / "x; rm -rf ~.txt").string(), "x; rm -rf ~", "txt", out.string(), "literal$F"},
        {(in / "$(reboot).tar.gz").string(), "$(reboot)", "tar.gz", out.string(), "literal$F"},
        {(in / "README").string(), "", "", out.string(), "literal$F"},
    };
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].args, expected[i]);
        EXPECT_EQ(runs[i].fds, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(runs[i].stdinTarget, "/dev/null");
    }
    // The program decides what becomes of the files.
    EXPECT_EQ(Names(in).size(), names.size());
    const auto records = Records();
    ASSERT_EQ(records.size(), names.size());
    EXPECT_THAT(
        records[0],
        HasSubstr("| Success | Rule 1. Executing file '" + std::string(DASKEL_ARGV_DUMP) + " " +
                  record.string() + " \"" + (in / "a b.txt").string() + "\" \"a b\" txt " +
                  out.string() + " literal$F' in directory '" + in.string() + "'"));
}

TEST_F(ExecuteOpsTest, WithoutTheFileTheProgramRunsOncePerCall) {
    Rule().ExecName = Dump() + " :|$IN| :|YYYY|";
    Write(in / "a", "1");
    Write(in / "b", "2");
    Write(in / "c.xtp", "not looked at");
    ASSERT_EQ(Execute({"a", "b", "c.xtp"}), 0u);
    const auto runs = daskel::testing::ReadArgvRecords(record);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{in.string(), "2024"}));
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_EQ(ErrorsLog(), "");
}

TEST_F(ExecuteOpsTest, ProgramsThatCannotStartOrFail) {
    // Per file: the input goes to the error folder and the next file is handled.
    Rule().ExecName = "/no/such/program :|$F|";
    Write(in / "a.txt", "1");
    Write(in / "b.txt", "2");
    ASSERT_EQ(Execute({"a.txt", "b.txt"}), 0u);
    EXPECT_EQ(Names(err), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x2 - The system cannot find the file specified"));
    EXPECT_THAT(
        OperationsLog(),
        HasSubstr("| Error | Rule 1. Executing file '/no/such/program " + (in / "a.txt").string() +
                  "' in directory '" + in.string() + "'. File moved to error directory with name " +
                  (err / "a.txt").string()));

    // Once per call: one record, the files stay.
    Rule().ExecName = "no-such-program :|$IN|";
    Write(in / "c", "3");
    ASSERT_EQ(Execute({"c"}), 0u);
    EXPECT_EQ(Names(in), std::vector<std::string>{"c"});
    EXPECT_EQ(Records().size(), 3u);

    // A program that fails was started: its exit status is its own business.
    Rule().ExecName = "false :|$F|";
    ASSERT_EQ(Execute({"c"}), 0u);
    EXPECT_THAT(Records().back(), HasSubstr("| Success | Rule 1. Executing file 'false "));
    EXPECT_EQ(Names(in), std::vector<std::string>{"c"});
}

TEST_F(ExecuteOpsTest, AnOccupiedOutputNameFailsTheFileWithoutRenaming) {
    Rule().ExecName = Dump() + " :|$F|";
    Write(out / "a.txt", "taken");
    Write(in / "a.txt", "1");
    ASSERT_EQ(Execute({"a.txt"}), 0u);
    EXPECT_EQ(Read(err / "a.txt"), "1");
    EXPECT_FALSE(Exists(record));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x50 - "));

    profile.RenameConfFiles = 1;
    Write(in / "a.txt", "2");
    ASSERT_EQ(Execute({"a.txt"}), 0u);
    EXPECT_EQ(daskel::testing::ReadArgvRecords(record).size(), 1u);
    EXPECT_EQ(Read(out / "a.txt"), "taken");
}

// A program that runs past the stop holds nothing up: the wait ends, the program goes on
// and the later files are left alone.
TEST_F(ExecuteOpsTest, AWaitEndsOnTheStop) {
    const fs::path pidFile = Dir() / "pid";
    Rule().ExecName = "sh -c \"echo $$ > '" + pidFile.string() + "'; exec sleep 120\" :|$F|";
    Write(in / "a.txt", "1");
    Write(in / "b.txt", "2");
    platform::StopSignal stop;
    SetProfileStopSignal(&stop);
    // The stop comes once the program has told its number (the file created is not enough:
    // the number may not be in it yet).
    const auto told = [&] {
        std::error_code ec;
        return fs::file_size(pidFile, ec) > 0 && !ec && Read(pidFile).back() == '\n';
    };
    std::thread requester([&] {
        for (int i = 0; i < 3000 && !told(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        stop.Request();
    });
    ASSERT_EQ(Execute({"a.txt", "b.txt"}), 0u);
    requester.join();
    SetProfileStopSignal(nullptr);
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_THAT(Records()[0], HasSubstr("| Success | "));
    const pid_t pid = std::stoi(Read(pidFile));
    EXPECT_EQ(::kill(pid, 0), 0);  // still running: the program is never stopped
    ::kill(pid, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 3000 && !reaped; ++i) {
        reaped = !fs::exists("/proc/" + std::to_string(pid));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reaped);
}

}  // namespace
}  // namespace daskel::handler::testing
