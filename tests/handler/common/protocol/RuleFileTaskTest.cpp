#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/StopTest.h"
#include "platform/Files.h"
#include "tests/handler/support/ProtocolFixture.h"
#include "tests/handler/support/ScriptedRandom.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ScopedRandom;

// A copying operation: "<name>.out" in the output folder, the whole protocol before it.
class CopyTask : public RuleFileTask {
  public:
    using RuleFileTask::RuleFileTask;
    uint32_t failWith = 0;  // the work fails with this code
    platform::StopSignal* stopAfterFirst = nullptr;
    std::vector<std::string> handled;  // files the work ran for

  protected:
    uint32_t HandleFile(FileJob& job) override {
        job.SetOutput(Rule().PathOut, job.name, ".out");
        job.message = Prefix() + "Copy '" + Quoted(job.input) + "' to '" + Quoted(job.output) + "'";
        if (stopAfterFirst) {
            stopAfterFirst->Request();
        }
        if (!Prepare(job)) {
            return job.result;
        }
        handled.push_back(job.name);
        if (failWith != 0) {
            return Fail(job, failWith, "work failed", Prefix());
        }
        if (uint32_t rc = platform::CopyNoReplace(job.temporary, job.output)) {
            return Fail(job, rc, {}, Prefix());
        }
        return Succeed(job, Prefix() + "Copied to '" + Quoted(job.output) + "'");
    }
};

class RuleFileTaskTest : public testing::ProtocolFixture {
  protected:
    uint32_t RunTask(const std::vector<std::string>& files, CopyTask** keep = nullptr) {
        task_ = std::make_unique<CopyTask>(logs, profileName, profile, 0);
        task_->failWith = failWith;
        task_->stopAfterFirst = stopAfterFirst;
        if (keep) {
            *keep = task_.get();
        }
        return task_->Run(files);
    }
    uint32_t failWith = 0;
    platform::StopSignal* stopAfterFirst = nullptr;
    std::unique_ptr<CopyTask> task_;
};

TEST_F(RuleFileTaskTest, SuccessWritesOutputRecordAndRemovesTemporary) {
    profile.Rules[0].Descryption = "copy";
    Write(in / "a.txt", "abc");
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Read(out / "a.txt.out"), "abc");
    EXPECT_THAT(Names(in), IsEmpty());
    EXPECT_THAT(OperationsLog(), HasSubstr("| Profile: p | Success | Rule 1 ('copy'). Copied to '" +
                                           (out / "a.txt.out").string() + "'\r\n"));
    EXPECT_THAT(ErrorsLog(), IsEmpty());
}

TEST_F(RuleFileTaskTest, TemporaryExtensionIsSkippedCaseSensitively) {
    Write(in / "report.xtp", "x");
    Write(in / "report.XTP", "y");
    CopyTask* task = nullptr;
    ASSERT_EQ(RunTask({"report.xtp", "report.XTP"}, &task), 0u);
    EXPECT_EQ(task->handled, std::vector<std::string>{"report.XTP"});
    EXPECT_EQ(Read(in / "report.xtp"), "x");
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("QCERT error 0xE171800A - File '" + (in / "report.xtp").string() +
                          "' with temporate extension xtp was skipped"));
}

TEST_F(RuleFileTaskTest, VanishedFileIsToldAndNothingMoves) {
    ASSERT_EQ(RunTask({"gone.txt"}), 0u);
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("QCERT error 0xE171800B - File '" + (in / "gone.txt").string() +
                          "' was selected for handling but was not found"));
    EXPECT_THAT(Names(err), IsEmpty());
}

TEST_F(RuleFileTaskTest, StopBeforeSecondFileLeavesTheRestUntouched) {
    platform::StopSignal stop;
    SetProfileStopSignal(&stop);
    stopAfterFirst = &stop;
    for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
        Write(in / name, name);
    }
    ASSERT_EQ(RunTask({"1.txt", "2.txt", "3.txt"}), 0u);
    SetProfileStopSignal(nullptr);
    EXPECT_EQ(Names(in), (std::vector<std::string>{"2.txt", "3.txt"}));
    EXPECT_EQ(Names(out), std::vector<std::string>{"1.txt.out"});
    EXPECT_THAT(OperationsLog(), Not(HasSubstr("2.txt")));
}

TEST_F(RuleFileTaskTest, OccupiedTemporaryNameLeavesBothFilesAsTheyWere) {
    Write(in / "a.txt", "new");
    Write(in / "a.txt.xtp", "left over");
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Read(in / "a.txt"), "new");
    EXPECT_EQ(Read(in / "a.txt.xtp"), "left over");
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0xB7 - "));
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("Rule 1. Rename file '" + (in / "a.txt").string() +
                          "' (size: 3) to temporate format '" + (in / "a.txt.xtp").string() + "'"));
}

TEST_F(RuleFileTaskTest, FileHeldOpenByAnotherProcessStaysUntouched) {
    Write(in / "busy.txt", "being written");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open((in / "busy.txt").c_str(), O_RDONLY);
        const char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const uint32_t rc = RunTask({"busy.txt"});
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(Names(in), std::vector<std::string>{"busy.txt"});
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x20 - "));
}

TEST_F(RuleFileTaskTest, ReadOnlyFileGoesToErrorFolderSayingSo) {
    Write(in / "ro.txt", "abc");
    fs::permissions(in / "ro.txt",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(RunTask({"ro.txt"}), 0u);
    EXPECT_EQ(Read(err / "ro.txt"), "abc");
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x5 - "));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Open file " + (in / "ro.txt").string() +
                                       " (size: 3). File is ReadOnly"));
    EXPECT_THAT(OperationsLog(), HasSubstr(". File moved to error directory with name " +
                                           (err / "ro.txt").string() + "\r\n"));
}

TEST_F(RuleFileTaskTest, OccupiedOutputWithoutRenamingIsAnError) {
    Write(in / "a.txt", "abc");
    Write(out / "a.txt.out", "earlier");
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Read(out / "a.txt.out"), "earlier");
    EXPECT_EQ(Read(err / "a.txt"), "abc");
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x50 - "));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Rule 1. Create file " + (out / "a.txt.out").string()));
}

TEST_F(RuleFileTaskTest, OccupiedOutputWithRenamingTakesAFreeName) {
    profile.RenameConfFiles = 1;
    Write(in / "a.txt", "abc");
    Write(out / "a.txt.out", "earlier");
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Read(out / "a.txt.out"), "earlier");
    const auto names = Names(out);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_THAT(names[1], MatchesRegex("a~[0-9a-f]{1,8}\\.txt\\.out"));
    EXPECT_EQ(Read(out / names[1]), "abc");
}

TEST_F(RuleFileTaskTest, HundredOccupiedOutputNamesSendTheFileToTheErrorFolder) {
    profile.RenameConfFiles = 1;
    ScopedRandom random({0x9});
    Write(in / "a.txt", "abc");
    Write(out / "a.txt.out", "earlier");
    Write(out / "a~9.txt.out", "earlier too");
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Read(err / "a.txt"), "abc");
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("Create file " + (out / "a~9.txt.out").string() +
                          ".\r\nCount of attempt's to rename conflict file reached 100"));
}

TEST_F(RuleFileTaskTest, FailedWorkMovesFileUnderAConflictFreeNameWhenTaken) {
    ScopedRandom random({0xd});
    failWith = 13;
    Write(in / "a.txt", "abc");
    Write(err / "a.txt", "older failure");
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Read(err / "a.txt"), "older failure");
    EXPECT_EQ(Read(err / "a~d.txt"), "abc");
    EXPECT_THAT(OperationsLog(), HasSubstr(". File moved to error directory with name " +
                                           (err / "a~d.txt").string() + "\r\n"));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0xD - work failed. Rule 1. \r\n"));
}

TEST_F(RuleFileTaskTest, FileThatCannotReachTheErrorFolderIsToldWhereItIs) {
    failWith = 13;
    profile.Rules[0].PathError = (Dir() / "gone").string();
    Write(in / "a.txt", "abc");
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Read(in / "a.txt.xtp"), "abc");
    EXPECT_THAT(OperationsLog(), HasSubstr(". File remains in Input directory with name '" +
                                           (in / "a.txt.xtp").string() + "'\r\n"));
    EXPECT_THAT(OperationsLog(), Not(HasSubstr("moved to error directory")));
}

TEST_F(RuleFileTaskTest, ControlCharactersInNamesCannotForgeRecords) {
    const std::string name = "x\r\n09:00:00 05/03/2024 | Profile: p | Success | forged";
    Write(in / name, "abc");
    ASSERT_EQ(RunTask({name}), 0u);
    const std::string log = OperationsLog();
    EXPECT_THAT(log, HasSubstr("x\\x0D\\x0A09:00:00"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(RuleFileTaskTest, FailedLogWriteEndsTheOperationAtOnce) {
    Write(in / "a.txt", "abc");
    Write(in / "b.txt", "def");
    fs::remove_all(logs);
    Write(logs, "a file where the log folder should be");
    CopyTask* task = nullptr;
    EXPECT_NE(RunTask({"a.txt", "b.txt"}, &task), 0u);
    EXPECT_EQ(task->handled, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(Exists(in / "b.txt"));
    EXPECT_TRUE(Exists(in / "a.txt.xtp"));  // the unrecorded success keeps its input
}

}  // namespace
}  // namespace daskel::handler
