#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RecoveryJournal.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/StopTest.h"
#include "handler/common/types/SystemCodes.h"
#include "platform/OutputFile.h"
#include "tests/handler/support/FileHolder.h"
#include "tests/handler/support/ProtocolFixture.h"
#include "tests/handler/support/ScriptedRandom.h"
#include "tests/platform/FileSizeLimit.h"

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
    // Between the temporary rename and the exclusive open.
    std::function<void(const FileJob&)> afterRename;
    // Once the copy is written, before it appears.
    std::function<void()> beforePublishing;
    // Once the file is taken (proved free), before the work.
    std::function<void(const FileJob&)> beforeWork;
    // The output's name for an input's, instead of "<name>.out".
    std::function<std::string(const std::string&)> outputName;

    void SetBatchWait(std::chrono::milliseconds wait) { Outputs().HoldFor(wait); }

  protected:
    uint32_t HandleFile(FileJob& job) override {
        job.SetOutput(Rule().PathOut, outputName ? outputName(job.name) : job.name + ".out", "");
        job.message = Prefix() + "Copy '" + Quoted(job.input) + "' to '" + Quoted(job.output) + "'";
        if (stopAfterFirst) {
            stopAfterFirst->Request();
        }
        if (!Input().SkipTemporaryName(job) || !Input().CheckExists(job) ||
            !Input().ProbeFree(job) || !Input().RenameToTemporary(job)) {
            return job.result;
        }
        if (afterRename) {
            afterRename(job);
        }
        if (!Input().ReadAttributes(job) || !Input().ProveExclusive(job) ||
            !Namer().ResolveOutputConflict(job)) {
            return job.result;
        }
        handled.push_back(job.name);
        if (beforeWork) {
            beforeWork(job);
        }
        if (failWith != 0) {
            return Fail(job, failWith, "work failed", Prefix());
        }
        platform::OutputFile output;
        std::ifstream source(job.temporary, std::ios::binary);
        const std::string content(std::istreambuf_iterator<char>(source), {});
        if (uint32_t rc = output.Create(job.output); rc == 0) {
            if ((rc = output.Write(content.data(), content.size())) != 0) {
                return Fail(job, rc, {}, Prefix());
            }
        } else {
            return Fail(job, rc, {}, Prefix());
        }
        if (beforePublishing) {
            beforePublishing();
        }
        if (!Outputs().PublishOutput(job, output)) {
            return job.result;
        }
        return Succeed(job, Prefix() + "Copied to '" + Quoted(job.output) + "'");
    }
};

// Runs fn in a child process under another account; its exit status is fn's result.
int RunAsUser(uid_t uid, const std::function<int()>& fn) {
    const pid_t child = fork();
    if (child == 0) {
        umask(0);
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(200);
        }
        _exit(fn());
    }
    return child;
}

int WaitFor(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

class RuleFileTaskTest : public testing::ProtocolFixture {
  protected:
    uint32_t RunTask(const std::vector<std::string>& files, CopyTask** keep = nullptr) {
        task_ = std::make_unique<CopyTask>(logs, profileName, profile, 0);
        task_->failWith = failWith;
        task_->stopAfterFirst = stopAfterFirst;
        task_->afterRename = afterRename;
        task_->beforePublishing = beforePublishing;
        task_->beforeWork = beforeWork;
        task_->outputName = outputName;
        if (batchWait) {
            task_->SetBatchWait(*batchWait);
        }
        if (keep) {
            *keep = task_.get();
        }
        return task_->Run(files);
    }
    uint32_t failWith = 0;
    platform::StopSignal* stopAfterFirst = nullptr;
    std::function<void(const FileJob&)> afterRename;
    std::function<void()> beforePublishing;
    std::function<void(const FileJob&)> beforeWork;
    std::function<std::string(const std::string&)> outputName;
    std::optional<std::chrono::milliseconds> batchWait;  // how long outputs may wait unnamed
    // The running profile's journal, as the worker sets it.
    void UseJournal() {
        std::unique_ptr<JournalFile> file;
        bool held = false;
        ASSERT_EQ(JournalFile::Open(JournalFile::ScopeOf("zorptray - p"), file, held), 0u);
        journal_ = std::make_unique<RecoveryJournal>(std::move(file));
        SetCurrentJournal(journal_.get());
    }
    void TearDown() override {
        SetCurrentJournal(nullptr);
        ProtocolFixture::TearDown();
    }
    std::unique_ptr<RecoveryJournal> journal_;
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

// Successes wait for their batch; a failure of a file after them is recorded after theirs,
// and a file after it after that: the records keep the order of the files.
TEST_F(RuleFileTaskTest, RecordsKeepTheOrderOfTheFilesAroundAFailure) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        Write(in / name, name);
    }
    Write(out / "b.txt.out", "earlier");  // b fails: its output name is taken
    ASSERT_EQ(RunTask({"a.txt", "b.txt", "c.txt"}), 0u);
    const std::string log = OperationsLog();
    const size_t a = log.find("Copied to '" + (out / "a.txt.out").string());
    const size_t b = log.find("Copy '" + (in / "b.txt").string());
    const size_t c = log.find("Copied to '" + (out / "c.txt.out").string());
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    ASSERT_NE(c, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(Names(in), std::vector<std::string>{});
    EXPECT_EQ(Read(err / "b.txt"), "b.txt");
}

// Many files: full batches are synced while the next files are worked on, and named before
// any record of a later file; a failure among them is recorded in its place.
TEST_F(RuleFileTaskTest, RecordsKeepTheOrderOfTheFilesAcrossBatchesSyncedMeanwhile) {
    std::vector<std::string> files;
    for (int i = 0; i < 50; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.txt", i);
        files.push_back(name);
        Write(in / name, name);
    }
    Write(out / "f33.txt.out", "earlier");  // f33 fails: its output name is taken
    ASSERT_EQ(RunTask(files), 0u);
    const std::string log = OperationsLog();
    size_t at = 0;
    for (const auto& name : files) {
        const std::string told = name == "f33.txt" ? "Copy '" + (in / name).string()
                                                   : "Copied to '" + (out / name).string();
        const size_t found = log.find(told, at);
        ASSERT_NE(found, std::string::npos) << name << "\n" << log;
        at = found;
        if (name != "f33.txt") {
            EXPECT_EQ(Read(out / (name + ".out")), name);
        }
    }
    EXPECT_EQ(Read(err / "f33.txt"), "f33.txt");
    EXPECT_THAT(Names(in), IsEmpty());
}

// A file whose output appeared, written again while it waits for its batch: its output goes,
// the file comes back under its name (code 32), and the batch's other file is done.
TEST_F(RuleFileTaskTest, AFileWrittenWhileItsBatchIsOpenIsGivenBackWhole) {
    Write(in / "a.txt", "abc");
    Write(in / "b.txt", "def");
    afterRename = [&](const FileJob& job) {
        if (job.name == "b.txt") {
            std::ofstream(in / "a.txt.xtp", std::ios::app) << "ghi";
        }
    };
    ASSERT_EQ(RunTask({"a.txt", "b.txt"}), 0u);
    EXPECT_EQ(Names(in), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Read(in / "a.txt"), "abcghi");
    EXPECT_EQ(Names(out), std::vector<std::string>{"b.txt.out"});
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x20 - "));
    EXPECT_THAT(OperationsLog(), HasSubstr("Copied to '" + (out / "b.txt.out").string()));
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

TEST_F(RuleFileTaskTest, NameTooLongForTheTemporaryExtensionGoesToTheErrorFolderOnce) {
    // 251 bytes take ".xtp" (255); 252 and 255 do not, whatever their characters.
    const std::string fits = std::string(247, 'a') + ".txt";
    const std::string tooLong = std::string(248, 'b') + ".txt";
    std::string longest = "c";
    while (longest.size() < 251) {
        longest += "\xd0\xb6";  // two bytes a character
    }
    longest += ".txt";
    ASSERT_EQ(fits.size(), 251u);
    ASSERT_EQ(tooLong.size(), 252u);
    ASSERT_EQ(longest.size(), 255u);
    for (const auto& name : {fits, tooLong, longest}) {
        Write(in / name, name.substr(0, 3));
    }
    CopyTask* task = nullptr;
    ASSERT_EQ(RunTask({fits, tooLong, longest}, &task), 0u);
    EXPECT_EQ(task->handled, std::vector<std::string>{fits});
    EXPECT_EQ(Names(out), std::vector<std::string>{fits + ".out"});
    EXPECT_THAT(Names(in), IsEmpty());
    EXPECT_EQ(Names(err), (std::vector<std::string>{tooLong, longest}));
    EXPECT_EQ(Read(err / tooLong), "bbb");
    const std::string errors = ErrorsLog();
    EXPECT_THAT(errors, HasSubstr("Error 0xCE - The filename or extension is too long. Rule 1. "
                                  "Rename file '" +
                                  (in / tooLong).string() + "' (size: 3) to temporate format '" +
                                  (in / tooLong).string() + ".xtp'"));
    EXPECT_THAT(OperationsLog(), HasSubstr(". File moved to error directory with name " +
                                           (err / longest).string() + "\r\n"));
    // Nothing is left to be told again in the next cycle.
    const size_t records = errors.size();
    ASSERT_EQ(RunTask({}), 0u);
    EXPECT_EQ(ErrorsLog().size(), records);
}

TEST_F(RuleFileTaskTest, FileHeldOpenByAnotherProcessStaysUntouched) {
    Write(in / "busy.txt", "being written");
    uint32_t rc = 0;
    {
        testing::FileHolder holder(in / "busy.txt");
        rc = RunTask({"busy.txt"});
    }
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(Names(in), std::vector<std::string>{"busy.txt"});
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x20 - "));
}

// A file that waits for its writer is marked in the journal once, not once a cycle: a
// thousand such files would cost a sync of the journal for every sixteen at every cycle.
TEST_F(RuleFileTaskTest, AFileThatWaitsIsMarkedOnceHoweverManyCyclesItWaits) {
    UseJournal();
    Write(in / "busy.txt", "being written");
    Write(in / "free.txt", "done");
    testing::FileHolder holder(in / "busy.txt");
    ASSERT_EQ(RunTask({"busy.txt", "free.txt"}), 0u);
    const uint64_t size = journal_->File().Size();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(RunTask({"busy.txt"}), 0u);
    }
    EXPECT_EQ(journal_->File().Size(), size);
    EXPECT_EQ(Names(in), std::vector<std::string>{"busy.txt"});
    EXPECT_EQ(Read(out / "free.txt.out"), "done");
}

// A file written after it was taken, whose work then failed (a library that found it grown
// while it read it, say): the failure was the writer's doing, so the file goes back under its
// own name, whole, told busy, and never into the error folder.
TEST_F(RuleFileTaskTest, AFileWrittenWhileItWasWorkedOnIsGivenBackWhateverFailed) {
    Write(in / "a.txt", "abc");
    failWith = 0xE0700011;
    beforeWork = [&](const FileJob& job) { std::ofstream(job.temporary, std::ios::app) << "def"; };
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Names(in), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Read(in / "a.txt"), "abcdef");
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x20 - "));
    EXPECT_THAT(ErrorsLog(), HasSubstr(". File remains in Input directory with name '" +
                                       (in / "a.txt").string() + "'"));
    // Taken whole once nobody writes it.
    failWith = 0;
    beforeWork = nullptr;
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Read(out / "a.txt.out"), "abcdef");
}

// A batch whose note cannot be written (the journal's disk filled after the marks): its outputs
// go, and each file stays in the input folder under its own name, recorded with the journal's
// path, to be handled once the journal can be written; nothing goes to the error folder.
TEST_F(RuleFileTaskTest, ABatchThatCannotBeNotedLeavesItsFilesInTheInputFolder) {
    UseJournal();
    batchWait = std::chrono::hours(1);  // a's output waits for b's
    // A journal larger than the logs will grow, so that a limit just above it keeps the
    // records from nothing.
    while (journal_->File().Size() < 65536) {
        journal_->PartStarted("f");
        journal_->PartEnded("f");
    }
    Write(in / "a.txt", "abc");
    Write(in / "b.txt", "def");
    std::unique_ptr<daskel::testing::FileSizeLimit> full;
    beforePublishing = [&] {
        if (!full && Exists(in / "b.txt.xtp")) {
            full = std::make_unique<daskel::testing::FileSizeLimit>(journal_->File().Size() + 10);
        }
    };
    ASSERT_EQ(RunTask({"a.txt", "b.txt"}), 0u);
    full.reset();
    EXPECT_EQ(Names(in), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(Read(in / "a.txt"), "abc");
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_THAT(Names(out), IsEmpty());
    const std::string errors = ErrorsLog();
    for (const char* name : {"a.txt", "b.txt"}) {
        EXPECT_THAT(errors, HasSubstr("Rule 1. Create file " + (out / name).string() +
                                      ".out. Recovery journal '" +
                                      journal_->File().Path().string() + "' cannot be written"));
    }
    // Handled as usual once the journal can be written.
    beforePublishing = nullptr;
    ASSERT_EQ(RunTask({"a.txt", "b.txt"}), 0u);
    EXPECT_EQ(Names(out), (std::vector<std::string>{"a.txt.out", "b.txt.out"}));
    EXPECT_THAT(Names(in), IsEmpty());
}

TEST_F(RuleFileTaskTest, FileTakenUpBetweenTheProbesStaysInTheInputFolder) {
    // Free at the first probe, held open by the time of the exclusive open.
    Write(in / "busy.txt", "being written");
    std::unique_ptr<testing::FileHolder> holder;
    afterRename = [&](const FileJob& job) {
        holder = std::make_unique<testing::FileHolder>(job.temporary);
    };
    ASSERT_EQ(RunTask({"busy.txt"}), 0u);
    holder.reset();
    EXPECT_EQ(Names(in), std::vector<std::string>{"busy.txt"});
    EXPECT_EQ(Read(in / "busy.txt"), "being written");
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x20 - "));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Rule 1. Open file " + (in / "busy.txt").string() +
                                       " (size: 13). File remains in Input directory with name '" +
                                       (in / "busy.txt").string() + "'"));
    // Taken as usual once it is free.
    afterRename = nullptr;
    ASSERT_EQ(RunTask({"busy.txt"}), 0u);
    EXPECT_EQ(Read(out / "busy.txt.out"), "being written");
}

TEST_F(RuleFileTaskTest, WriterOfAnotherAccountPausingPastTheProbesLosesNothing) {
    // Only leases see every open descriptor, and only an owner (or root) may take one. A
    // handler running as another account falls back to flock and the modification time,
    // which a writer that pauses does not show: the file must still not be lost.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run writer and handler as two other accounts";
    }
    const uid_t writerUid = 65533;
    const uid_t handlerUid = 65534;
    fs::permissions(Dir(), fs::perms::all);
    for (const auto& folder : {in, out, err, logs}) {
        fs::permissions(folder, fs::perms::all);
    }
    int ready[2], resume[2], written[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(resume, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(written, O_CLOEXEC), 0);
    const fs::path path = in / "slow.txt";
    const pid_t writer = RunAsUser(writerUid, [&] {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        const std::string head(1000, 'h');
        const std::string tail(3000, 't');
        if (fd < 0 || write(fd, head.data(), head.size()) != 1000) {
            return 1;
        }
        // Paused long enough for the fallback to call the file free.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        futimens(fd, old);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1 || read(resume[0], &c, 1) != 1) {
            return 2;
        }
        if (write(fd, tail.data(), tail.size()) != 3000) {
            return 3;
        }
        close(fd);
        return write(written[1], &c, 1) == 1 ? 0 : 4;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const pid_t handler = RunAsUser(handlerUid, [&] {
        beforePublishing = [&] {
            char go = 'g';
            (void)!write(resume[1], &go, 1);
            (void)!read(written[0], &go, 1);
        };
        return static_cast<int>(RunTask({"slow.txt"}) != 0);
    });
    EXPECT_EQ(WaitFor(handler), 0);
    EXPECT_EQ(WaitFor(writer), 0);
    for (int fd : {ready[0], ready[1], resume[0], resume[1], written[0], written[1]}) {
        close(fd);
    }
    EXPECT_EQ(Read(path), std::string(1000, 'h') + std::string(3000, 't'));
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x20 - "));
    EXPECT_THAT(ErrorsLog(),
                HasSubstr(". File remains in Input directory with name '" + path.string() + "'"));
    EXPECT_THAT(OperationsLog(), Not(HasSubstr("Copied")));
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

// A transfer cut short by the profile's stop says nothing of the file: it waits under its own
// name for the next run, without a record (a stop raises no alert). The same code with no
// stop asked for is a failure like any other.
TEST_F(RuleFileTaskTest, AFailureThatOnlyTellsOfTheStopLeavesTheFileForTheNextRun) {
    platform::StopSignal stop;
    SetProfileStopSignal(&stop);
    failWith = kStoppedOnRequest;
    stopAfterFirst = &stop;
    Write(in / "a.txt", "abc");
    Write(in / "b.txt", "def");
    ASSERT_EQ(RunTask({"a.txt", "b.txt"}), 0u);
    SetProfileStopSignal(nullptr);
    EXPECT_EQ(Names(in), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_THAT(OperationsLog(), Not(HasSubstr("a.txt")));
    EXPECT_THAT(ErrorsLog(), Not(HasSubstr("0xE0700015")));

    stopAfterFirst = nullptr;
    ASSERT_EQ(RunTask({"a.txt"}), 0u);
    EXPECT_EQ(Read(err / "a.txt"), "abc");
}

TEST_F(RuleFileTaskTest, ControlCharactersInNamesCannotForgeRecords) {
    const std::string name = "x\r\n09:00:00 05/03/2024 | Profile: p | Success | forged";
    Write(in / name, "abc");
    ASSERT_EQ(RunTask({name}), 0u);
    const std::string log = OperationsLog();
    EXPECT_THAT(log, HasSubstr("x\\x0D\\x0A09:00:00"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Two files of one batch whose outputs take one name: the name held by the first's output,
// not yet on disk, is as taken as one on disk, and the second's output takes a free name.
TEST_F(RuleFileTaskTest, NameHeldByTheOpenBatchIsTakenForConflicts) {
    outputName = [](const std::string& name) { return WithoutLastExtension(name); };
    for (const bool renaming : {true, false}) {
        SCOPED_TRACE(renaming ? "renaming" : "not renaming");
        fs::remove_all(out);
        fs::create_directories(out);
        fs::remove_all(logs);
        fs::create_directories(logs);
        profile.RenameConfFiles = renaming ? 1 : 0;
        Write(in / "report.gz", "first");
        Write(in / "report.txt", "second");
        ASSERT_EQ(RunTask({"report.gz", "report.txt"}), 0u);
        EXPECT_EQ(Read(out / "report"), "first");
        const auto names = Names(out);
        if (!renaming) {
            EXPECT_EQ(names, std::vector<std::string>{"report"});
            EXPECT_EQ(Read(err / "report.txt"), "second");
            EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x50 - "));
            fs::remove(err / "report.txt");
            continue;
        }
        ASSERT_EQ(names.size(), 2u) << ErrorsLog();
        EXPECT_THAT(names[1], MatchesRegex("report~[0-9a-f]{1,8}"));
        EXPECT_EQ(Read(out / names[1]), "second");
        EXPECT_THAT(ErrorsLog(), IsEmpty());
        EXPECT_THAT(OperationsLog(), HasSubstr("Copied to '" + (out / names[1]).string() + "'"));
        EXPECT_THAT(Names(in), IsEmpty());
    }
}

// Another handler writing the output folder takes the name a held output is to get while the
// next file is worked on. With renaming on, the output gets a conflict-free name when it is
// named, made from the name the operation wanted as at preparation, noted in the journal before
// it is given, and the record names it; with renaming off the file fails as a taken name does.
TEST_F(RuleFileTaskTest, NameTakenWhileTheOutputWaitsForItsBatch) {
    UseJournal();
    batchWait = std::chrono::hours(1);  // a's output waits for its batch
    for (const bool renaming : {true, false}) {
        SCOPED_TRACE(renaming ? "renaming" : "not renaming");
        for (const fs::path& folder : {out, logs, err}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        profile.RenameConfFiles = renaming ? 1 : 0;
        ScopedRandom random({0x1, 0x2});
        if (renaming) {
            Write(out / "a.txt.out", "earlier");  // a is prepared with a~1.txt.out
        }
        const fs::path taken = out / (renaming ? "a~1.txt.out" : "a.txt.out");
        beforeWork = [&](const FileJob& job) {
            if (job.name == "b.txt") {
                Write(taken, "the other handler's");
            }
        };
        Write(in / "a.txt", "abc");
        Write(in / "b.txt", "def");
        ASSERT_EQ(RunTask({"a.txt", "b.txt"}), 0u);
        EXPECT_EQ(Read(taken), "the other handler's");
        EXPECT_EQ(Read(out / "b.txt.out"), "def");
        EXPECT_THAT(Names(in), IsEmpty());
        if (!renaming) {
            EXPECT_EQ(Read(err / "a.txt"), "abc");
            EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x50 - "));
            EXPECT_THAT(ErrorsLog(), HasSubstr("Rule 1. Create file " + taken.string()));
            continue;
        }
        const fs::path got = out / "a~2.txt.out";
        EXPECT_EQ(Read(got), "abc");
        EXPECT_EQ(Names(out), (std::vector<std::string>{"a.txt.out", "a~1.txt.out", "a~2.txt.out",
                                                        "b.txt.out"}));
        EXPECT_THAT(Names(err), IsEmpty());
        EXPECT_THAT(ErrorsLog(), IsEmpty());
        EXPECT_THAT(OperationsLog(), HasSubstr("Copied to '" + got.string() + "'"));
        EXPECT_THAT(OperationsLog(), Not(HasSubstr(taken.string())));
        // Noted before it was given: a crash after the name finds the output the journal names.
        EXPECT_THAT(Read(journal_->File().Path()), HasSubstr(" " + got.string() + "\n"));
    }
}

// No output waits long, whatever the file after it takes: once a's output has waited its time
// it is made durable, noted and named while b is still worked on, long before b is done; its
// record and its input's deletion come after, in file order.
TEST_F(RuleFileTaskTest, AnOutputIsNamedInItsTimeWhateverTheNextFileTakes) {
    UseJournal();
    const fs::path first = out / "a.txt.out";
    bool namedWhileBWorked = false;
    bool notedBeforeNamed = false;
    beforeWork = [&](const FileJob& job) {
        if (job.name != "b.txt") {
            return;
        }
        // b's work takes 1.5 s, longer than any guess from its size.
        const auto done = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (!namedWhileBWorked && std::chrono::steady_clock::now() < done) {
            if (Exists(first)) {
                namedWhileBWorked = true;
                notedBeforeNamed =
                    Read(journal_->File().Path()).find(" " + first.string() + "\n") !=
                    std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_until(done);
    };
    Write(in / "a.txt", "a");
    Write(in / "b.txt", "b");
    ASSERT_EQ(RunTask({"a.txt", "b.txt"}), 0u);
    EXPECT_TRUE(namedWhileBWorked);
    EXPECT_TRUE(notedBeforeNamed);
    EXPECT_EQ(Read(first), "a");
    EXPECT_EQ(Read(out / "b.txt.out"), "b");
    EXPECT_THAT(Names(in), IsEmpty());
    const std::string log = OperationsLog();
    EXPECT_LT(log.find("Copied to '" + first.string()),
              log.find("Copied to '" + (out / "b.txt.out").string()));
}

// Successes are recorded with their batch, so the failed write of the first record ends the
// operation there: no input of the batch is deleted without its record.
TEST_F(RuleFileTaskTest, FailedLogWriteEndsTheOperationWithItsBatch) {
    Write(in / "a.txt", "abc");
    Write(in / "b.txt", "def");
    fs::remove_all(logs);
    Write(logs, "a file where the log folder should be");
    CopyTask* task = nullptr;
    EXPECT_NE(RunTask({"a.txt", "b.txt"}, &task), 0u);
    EXPECT_EQ(task->handled, (std::vector<std::string>{"a.txt", "b.txt"}));
    // The unrecorded successes keep their inputs.
    EXPECT_TRUE(Exists(in / "a.txt.xtp"));
    EXPECT_TRUE(Exists(in / "b.txt.xtp"));
}

}  // namespace
}  // namespace daskel::handler
