// What an unfinished run left behind, taken back at the next start of a profile: only what a
// run of the handler made, and nothing of a profile that runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "../support/FileHolder.h"
#include "../support/ProtocolFixture.h"
#include "handler/common/protocol/OutputSet.h"
#include "handler/common/protocol/RecoveryJournal.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/TemporaryName.h"
#include "handler/config/ProfileName.h"
#include "handler/engine/StartRecovery.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"
#include "platform/PrivateFolders.h"
#include "tests/platform/FileSizeLimit.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string ScopeOf(const std::string& profile) {
    return JournalFile::ScopeOf(ProfileLockName(profile));
}

// A run of a profile's handler in a process of its own: it takes the profile's journal, does
// its work, and then either dies as a kill ends it (nothing cleaned up) or goes on running
// until End(). Paths() are what the work returned.
class OtherRun {
  public:
    using Work = std::function<std::vector<fs::path>()>;
    OtherRun(const std::string& profile, const Work& work, bool keepRunning) {
        int pipe[2];
        EXPECT_EQ(pipe2(pipe, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            const std::string scope = ScopeOf(profile);
            std::unique_ptr<JournalFile> file;
            bool held = false;
            if (JournalFile::Open(scope, file, held) != 0 || held) {
                _exit(1);
            }
            auto* journal = new RecoveryJournal(std::move(file));  // a kill frees nothing
            SetCurrentJournal(journal);
            platform::SetPartLedger(journal);
            platform::SetPrivateTempScope(scope);
            std::string report = "y";
            for (const auto& path : work()) {
                report += path.string() + "\n";
            }
            (void)!write(pipe[1], report.data(), report.size());
            close(pipe[1]);
            if (!keepRunning) {
                _exit(0);
            }
            for (;;) {
                pause();
            }
        }
        close(pipe[1]);
        std::string report;
        char buffer[4096];
        for (ssize_t n; (n = read(pipe[0], buffer, sizeof buffer)) > 0;) {
            report.append(buffer, static_cast<size_t>(n));
        }
        close(pipe[0]);
        EXPECT_EQ(report.substr(0, 1), "y") << "the run of " << profile << " failed";
        std::istringstream lines(report.substr(1));
        for (std::string line; std::getline(lines, line);) {
            paths_.emplace_back(line);
        }
        if (!keepRunning) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    ~OtherRun() { End(); }
    OtherRun(const OtherRun&) = delete;
    OtherRun& operator=(const OtherRun&) = delete;

    const std::vector<fs::path>& Paths() const { return paths_; }
    void End() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::vector<fs::path> paths_;
};

// A hidden work file written as a library writes one: the name reserved, the file made there,
// and nothing named before the kill. Its hidden name.
fs::path LeaveWorkFile(const fs::path& finalPath, const std::string& content) {
    auto* output = new platform::OutputFile;  // a kill frees nothing
    EXPECT_EQ(output->ReservePath(finalPath), 0u);
    std::ofstream(output->WorkPath(), std::ios::binary) << content;
    return output->WorkPath();
}

// A temporary file of the run, in its own folder.
fs::path LeaveTemporaryFile(const std::string& content) {
    auto* file = new platform::TempFile;
    EXPECT_EQ(file->Create("~xx"), 0u);
    (void)!write(file->Fd(), content.data(), content.size());
    return file->Path();
}

class StartRecoveryTest : public testing::ProtocolFixture {
  protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        profile.Rules[0].Operation = "ENCR";
        profile.Rules[0].Masks = {"*.txt"};
    }
    void TearDown() override {
        SetCurrentJournal(nullptr);
        platform::SetPartLedger(nullptr);
        platform::SetPrivateTempScope({});
        ProtocolFixture::TearDown();
    }

    // The start of profile p: its journal, then what is left taken back.
    uint32_t Recover(bool* rewritten = nullptr) {
        std::unique_ptr<JournalFile> file;
        bool held = false;
        EXPECT_EQ(JournalFile::Open(ScopeOf(profileName), file, held), 0u);
        RecoveryJournal journal(std::move(file));
        return RecoverLeftovers(logs, profileName, profile, journal, nullptr, rewritten);
    }
    // A run killed while it named a's outputs: a.txt.p7d named, the copy a.txt still staged,
    // a.txt.xtp noted as their input. With wholeSet the copy is named too and the input gone,
    // the kill coming only before the set's end was noted.
    void KilledWhileNaming(bool wholeSet) {
        Write(in / "a.txt", "data of a.txt");
        OtherRun killed(
            profileName,
            [&] {
                const fs::path temporary = in / "a.txt.xtp";
                EXPECT_EQ(TakeTemporaryName(in / "a.txt", temporary), 0u);
                auto* signature = new platform::OutputFile;  // a kill frees nothing
                EXPECT_EQ(signature->Create(out / "a.txt.p7d", true), 0u);
                EXPECT_EQ(signature->Write("signature", 9), 0u);
                auto* copy = new platform::OutputFile;
                EXPECT_EQ(copy->CopyFrom(temporary, out / "a.txt"), 0u);
                auto* set = new OutputSet((in / "a.txt").string());
                EXPECT_EQ(set->Add(*signature, out / "a.txt.p7d"), 0u);
                EXPECT_EQ(set->Add(*copy, out / "a.txt"), 0u);
                EXPECT_EQ(set->Consumes(temporary, platform::StampOf(temporary)), 0u);
                fs::path journal;
                EXPECT_EQ(set->Note(journal), 0u);
                EXPECT_EQ(signature->Commit(), 0u);
                if (wholeSet) {
                    EXPECT_EQ(copy->Commit(), 0u);
                    EXPECT_EQ(::unlink(temporary.c_str()), 0);
                }
                return std::vector<fs::path>{};
            },
            false);
    }
    static fs::path Temporaries(const std::string& profile) {
        fs::path root;
        EXPECT_EQ(platform::PrivateTempRoot(root), 0u);
        return root / ScopeOf(profile);
    }
    std::string Restored(const std::string& name) const {
        return "File '" + (in / (name + ".xtp")).string() +
               "' left under its temporary name by an unfinished run was renamed back to '" +
               (in / name).string() + "'\r\n";
    }
};

TEST_F(StartRecoveryTest, OnlyTheHandlersOwnTemporaryNamesAreTakenBack) {
    for (const char* name : {"a.txt", "b.txt", "held.txt", "c.doc", "replaced.txt"}) {
        Write(in / name, std::string("content of ") + name);
    }
    OtherRun killed(
        profileName,
        [&] {
            for (const char* name : {"a.txt", "b.txt", "held.txt", "c.doc", "replaced.txt"}) {
                EXPECT_EQ(TakeTemporaryName(in / name, in / (std::string(name) + ".xtp")), 0u);
            }
            return std::vector<fs::path>{};
        },
        false);
    Write(in / "b.txt", "arrived since");  // the name is taken: it stays
    fs::remove(in / "replaced.txt.xtp");   // someone else's file under the name now
    Write(in / "replaced.txt.xtp", "a user's");
    Write(in / "report.txt.xtp", "a user's own name");
    Write(in / ".xtp", "no name at all");
    profile.Rules.push_back(profile.Rules[0]);
    profile.Rules[1].IsOn = 0;  // a rule that is off takes nothing
    profile.Rules[1].Masks = {"*.doc"};
    {
        testing::FileHolder holder(in / "held.txt.xtp");
        ASSERT_EQ(Recover(), 0u);
    }
    EXPECT_THAT(Names(in), ElementsAre(".xtp", "a.txt", "b.txt", "b.txt.xtp", "c.doc.xtp",
                                       "held.txt.xtp", "replaced.txt.xtp", "report.txt.xtp"));
    EXPECT_EQ(Read(in / "a.txt"), "content of a.txt");
    EXPECT_EQ(Read(in / "b.txt"), "arrived since");
    // Told in both logs, as a success.
    EXPECT_EQ(OperationsLog(), "09:05:07 05/03/2024 | Profile: p | Success | " + Restored("a.txt"));
    EXPECT_EQ(ErrorsLog(), "09:05:07 05/03/2024 | " + Restored("a.txt"));

    // What stayed is still the handler's at the next start; the user's files never are.
    fs::remove(in / "b.txt");
    ASSERT_EQ(Recover(), 0u);
    EXPECT_THAT(Names(in), ElementsAre(".xtp", "a.txt", "b.txt", "c.doc.xtp", "held.txt",
                                       "replaced.txt.xtp", "report.txt.xtp"));
    EXPECT_EQ(Read(in / "b.txt"), "content of b.txt");
    EXPECT_EQ(Read(in / "replaced.txt.xtp"), "a user's");
    profile.Rules[1].IsOn = 1;
    ASSERT_EQ(Recover(), 0u);
    EXPECT_EQ(Read(in / "c.doc"), "content of c.doc");
    EXPECT_TRUE(Exists(in / "report.txt.xtp"));
}

TEST_F(StartRecoveryTest, OnlyTheHandlersOwnWorkFilesAreRemovedAtAnyDepth) {
    fs::create_directories(out / "sub" / "deep");
    OtherRun killed(
        profileName,
        [&] {
            LeaveWorkFile(out / "a.txt.p7e", "half an output");
            LeaveWorkFile(out / "sub" / "deep" / "b.txt", "an unpacked entry, staged");
            LeaveWorkFile(err / "c.txt", "half a copy");
            return std::vector<fs::path>{LeaveWorkFile(out / "d.txt", "another one")};
        },
        false);
    const fs::path held = killed.Paths().at(0);
    const std::string look = ".notes.0123456789abcdef.daskel-part";
    Write(out / look, "a user's file that looks like a work file");
    Write(out / "sub" / "deep" / look, "an archive's entry of that name");
    Write(out / "done.p7e", "a finished output");
    ASSERT_EQ(Names(out).size(), 5u);  // four of ours among them
    {
        testing::FileHolder holder(held);
        ASSERT_EQ(Recover(), 0u);
    }
    EXPECT_THAT(Names(out), ElementsAre(held.filename().string(), look, "done.p7e", "sub"));
    EXPECT_THAT(Names(out / "sub" / "deep"), ElementsAre(look));
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_FALSE(fs::exists(logs / "2024.03.05 p.txt"));  // nothing to tell

    // The one held then goes at the next start.
    ASSERT_EQ(Recover(), 0u);
    EXPECT_THAT(Names(out), ElementsAre(look, "done.p7e", "sub"));
}

TEST_F(StartRecoveryTest, NothingOfAProfileThatRunsIsTouched) {
    Write(in / "q.txt", "being handled by q");
    OtherRun running(
        "q",
        [&] {
            EXPECT_EQ(TakeTemporaryName(in / "q.txt", in / "q.txt.xtp"), 0u);
            return std::vector<fs::path>{LeaveWorkFile(out / "q.zip", "q's archive, being packed"),
                                         LeaveTemporaryFile("q's plaintext")};
        },
        true);
    OtherRun dead(
        "r",
        [&] {
            LeaveWorkFile(out / "r.p7e", "r's half output");
            return std::vector<fs::path>{LeaveTemporaryFile("r's plaintext")};
        },
        false);
    const fs::path runningPart = running.Paths().at(0);
    const fs::path runningTemporary = running.Paths().at(1);
    const fs::path deadTemporary = dead.Paths().at(0);
    fs::path root;
    ASSERT_EQ(platform::PrivateTempRoot(root), 0u);
    Write(root / "~xx-older", "from a version without folders of its own");
    ASSERT_TRUE(Exists(runningTemporary));
    ASSERT_TRUE(Exists(deadTemporary));

    ASSERT_EQ(Recover(), 0u);
    EXPECT_THAT(Names(out), ElementsAre(runningPart.filename().string()));
    EXPECT_THAT(Names(in), ElementsAre("q.txt.xtp"));
    EXPECT_TRUE(Exists(runningTemporary));
    EXPECT_FALSE(Exists(deadTemporary));
    EXPECT_FALSE(Exists(root / "~xx-older"));

    // Once q has died, the next start takes its leftovers back.
    running.End();
    ASSERT_EQ(Recover(), 0u);
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_THAT(Names(in), ElementsAre("q.txt"));
    EXPECT_EQ(Read(in / "q.txt"), "being handled by q");
    EXPECT_FALSE(Exists(runningTemporary));
    EXPECT_THAT(OperationsLog(), HasSubstr(Restored("q.txt")));
}

// Sets of outputs that were to appear together: one whose last output had not appeared
// yet is completed; one whose staged output is gone, and one whose input was written since,
// are taken back, so that their inputs are handled again.
TEST_F(StartRecoveryTest, OutputSetsAreCompletedOrTakenBack) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        Write(in / name, std::string("data of ") + name);
    }
    OtherRun killed(
        profileName,
        [&] {
            std::vector<fs::path> parts;
            for (const std::string name : {"a.txt", "b.txt", "c.txt"}) {
                const fs::path temporary = in / (name + ".xtp");
                EXPECT_EQ(TakeTemporaryName(in / name, temporary), 0u);
                auto* signature = new platform::OutputFile;  // a kill frees nothing
                EXPECT_EQ(signature->Create(out / (name + ".p7d"), true), 0u);
                EXPECT_EQ(signature->Write("signature", 9), 0u);
                auto* copy = new platform::OutputFile;
                EXPECT_EQ(copy->CopyFrom(temporary, out / name), 0u);
                auto* set = new OutputSet((in / name).string());
                EXPECT_EQ(set->Add(*signature, out / (name + ".p7d")), 0u);
                EXPECT_EQ(set->Add(*copy, out / name), 0u);
                EXPECT_EQ(set->Consumes(temporary, platform::StampOf(temporary)), 0u);
                fs::path journal;
                EXPECT_EQ(set->Note(journal), 0u);
                EXPECT_EQ(signature->Commit(), 0u);  // the kill comes before the copy's name
                parts.push_back(copy->WorkPath());
            }
            return parts;
        },
        false);
    fs::remove(killed.Paths().at(1));  // b's copy never made it to its disk
    std::ofstream(in / "c.txt.xtp", std::ios::app) << " and more";  // c written since

    ASSERT_EQ(Recover(), 0u);
    EXPECT_THAT(Names(out), ElementsAre("a.txt", "a.txt.p7d"));
    EXPECT_EQ(Read(out / "a.txt"), "data of a.txt");
    EXPECT_EQ(Read(out / "a.txt.p7d"), "signature");
    EXPECT_THAT(Names(in), ElementsAre("b.txt", "c.txt"));
    EXPECT_EQ(Read(in / "c.txt"), "data of c.txt and more");
    const std::string log = OperationsLog();
    EXPECT_THAT(
        log, HasSubstr("| Success | Output files of '" + (in / "a.txt").string() +
                       "' left incomplete by an unfinished run were completed: '" +
                       (out / "a.txt.p7d").string() + "', '" + (out / "a.txt").string() + "'\r\n"));
    EXPECT_THAT(log, HasSubstr("| Success | Output files of '" + (in / "b.txt").string() +
                               "' left incomplete by an unfinished run were removed, so that the "
                               "file is handled again: '" +
                               (out / "b.txt.p7d").string() + "'\r\n"));
    EXPECT_THAT(log, HasSubstr(Restored("b.txt")));
    EXPECT_THAT(log, HasSubstr(Restored("c.txt")));
    EXPECT_THAT(ErrorsLog(), HasSubstr("were completed"));  // both logs

    // Nothing is done twice.
    const std::string before = log;
    ASSERT_EQ(Recover(), 0u);
    EXPECT_EQ(OperationsLog(), before);
}

// A start that cannot write its journal anew takes nothing back: what it would resolve would
// stay noted, for a later start to resolve again.
TEST_F(StartRecoveryTest, AJournalThatCannotBeWrittenAnewTakesNothingBack) {
    KilledWhileNaming(false);
    const auto before = Names(out);
    ASSERT_EQ(before.size(), 2u);  // the signature and the staged copy
    {
        const daskel::testing::FileSizeLimit full(16);
        bool rewritten = true;
        EXPECT_NE(Recover(&rewritten), 0u);
        EXPECT_FALSE(rewritten);
    }
    EXPECT_EQ(Names(out), before);
    EXPECT_THAT(Names(in), ElementsAre("a.txt.xtp"));
    EXPECT_FALSE(fs::exists(logs / "2024.03.05 p.txt"));

    bool rewritten = false;
    ASSERT_EQ(Recover(&rewritten), 0u);
    EXPECT_TRUE(rewritten);
    EXPECT_THAT(Names(out), ElementsAre("a.txt", "a.txt.p7d"));
    EXPECT_THAT(Names(in), IsEmpty());
}

// A set that appeared whole and whose input has gone, still noted (its end, or a start that
// completed it, could not be written): its outputs may have been taken on since, and what is
// left of them stays.
TEST_F(StartRecoveryTest, AWholeSetStillNotedIsNotTakenBackAfterAConsumerTookAnOutput) {
    KilledWhileNaming(true);
    fs::remove(out / "a.txt");  // a consumer took the copy
    ASSERT_EQ(Recover(), 0u);
    EXPECT_THAT(Names(out), ElementsAre("a.txt.p7d"));
    EXPECT_EQ(Read(out / "a.txt.p7d"), "signature");
    EXPECT_THAT(Names(in), IsEmpty());
}

TEST_F(StartRecoveryTest, AFailedRecordEndsTheStart) {
    Write(in / "a.txt", "left");
    OtherRun killed(
        profileName,
        [&] {
            EXPECT_EQ(TakeTemporaryName(in / "a.txt", in / "a.txt.xtp"), 0u);
            return std::vector<fs::path>{};
        },
        false);
    fs::remove_all(logs);
    Write(logs, "a file where the log folder should be");
    EXPECT_NE(Recover(), 0u);
    EXPECT_EQ(Read(in / "a.txt"), "left");
}

}  // namespace
}  // namespace daskel::handler
