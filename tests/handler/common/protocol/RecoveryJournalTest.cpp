// The journal a running profile keeps of what it has under way: read back as written, any
// name included, a line cut by a crash not counted, and kept small however many files pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "handler/common/protocol/RecoveryJournal.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/TemporaryName.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "tests/handler/support/ProtocolFixture.h"
#include "tests/platform/FileSizeLimit.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

class RecoveryJournalTest : public testing::ProtocolFixture {
  protected:
    void TearDown() override {
        SetCurrentJournal(nullptr);
        ProtocolFixture::TearDown();
    }
    std::unique_ptr<JournalFile> OpenJournal() {
        std::unique_ptr<JournalFile> file;
        bool held = false;
        EXPECT_EQ(JournalFile::Open(JournalFile::ScopeOf("zorptray - p"), file, held), 0u);
        EXPECT_FALSE(held);
        return file;
    }
};

TEST_F(RecoveryJournalTest, WhatIsWrittenIsReadBackAndOnlyWhatIsStillUnderWay) {
    const fs::path odd = in / "a name\nwith a line feed, % and blanks.xtp";
    Write(odd, "x");
    Write(in / "gone.xtp", "y");
    platform::FileId oddId;
    platform::FileId goneId;
    ASSERT_EQ(platform::IdOf(odd, oddId), 0u);
    ASSERT_EQ(platform::IdOf(in / "gone.xtp", goneId), 0u);
    {
        RecoveryJournal journal(OpenJournal());
        journal.MarkTemporary(odd, oddId);
        journal.MarkTemporary(in / "gone.xtp", goneId);
        journal.ReleaseTemporary(in / "gone.xtp");
        journal.PartStarted(out / ".a.1.daskel-part");
        journal.PartStarted(out / ".b.2.daskel-part");
        journal.PartEnded(out / ".a.1.daskel-part");
        // Many ended in one go, one of them never started.
        for (const char* part : {".d.4.daskel-part", ".e.5.daskel-part", ".f.6.daskel-part"}) {
            journal.PartStarted(out / part);
        }
        journal.PartsEnded(
            {out / ".d.4.daskel-part", out / ".f.6.daskel-part", out / ".g.7.daskel-part"});
        SetNote note{"in/c.txt",
                     {{out / ".c.3.daskel-part", oddId, out / "c.txt.p7d", false}},
                     {{in / "c.txt.xtp", goneId, 5, 7}},
                     false,
                     false};
        uint64_t open = 0;
        uint64_t closed = 0;
        ASSERT_EQ(journal.NoteSet(note, open), 0u);
        ASSERT_EQ(journal.NoteSet(note, closed), 0u);
        journal.SetOutputRenamed(open, out / ".c.3.daskel-part", out / "c~1.txt.p7d");
        journal.SetRecorded(open);
        journal.CloseSet(closed);
    }
    // A crash in the middle of a line: what it began is not there.
    auto file = OpenJournal();
    std::ofstream(file->Path(), std::ios::app) << "P " << (out / ".cut").string();
    const JournalState state = file->Read();
    ASSERT_EQ(state.temporaries.size(), 1u);
    EXPECT_EQ(state.temporaries.begin()->first, odd);
    EXPECT_EQ(state.temporaries.begin()->second, oddId);
    EXPECT_THAT(state.parts, ElementsAre(out / ".b.2.daskel-part", out / ".e.5.daskel-part"));
    ASSERT_EQ(state.sets.size(), 1u);
    const SetNote& set = state.sets.begin()->second;
    EXPECT_EQ(set.subject, "in/c.txt");
    ASSERT_EQ(set.outputs.size(), 1u);
    EXPECT_EQ(set.outputs[0].final, out / "c~1.txt.p7d");
    ASSERT_EQ(set.inputs.size(), 1u);
    EXPECT_EQ(set.inputs[0].size, 5);
    EXPECT_EQ(set.inputs[0].modified, 7);
    EXPECT_TRUE(set.noted);
    EXPECT_TRUE(set.recorded);
}

TEST_F(RecoveryJournalTest, TheJournalStaysSmallHoweverManyFilesPass) {
    RecoveryJournal journal(OpenJournal());
    Write(in / "kept.xtp", "still being handled");
    platform::FileId kept;
    ASSERT_EQ(platform::IdOf(in / "kept.xtp", kept), 0u);
    journal.MarkTemporary(in / "kept.xtp", kept);
    // Marked as a run marks them, a batch of files at a time.
    std::vector<std::pair<fs::path, platform::FileId>> batch;
    for (int i = 0; i < 20000; ++i) {
        const fs::path part =
            out / (".file-" + std::to_string(i) + ".0123456789abcdef.daskel-part");
        journal.PartStarted(part);
        journal.PartEnded(part);
        // A temporary name whose end nobody told: gone all the same.
        batch.emplace_back(in / ("f" + std::to_string(i) + ".xtp"), kept);
        if (batch.size() == 16) {
            ASSERT_EQ(journal.MarkTemporaries(batch), 0u);
            batch.clear();
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(journal.File().Path().c_str(), &st), 0);
    EXPECT_LT(st.st_size, 2 << 20);
    const JournalState state = journal.File().Read();
    EXPECT_THAT(state.parts, IsEmpty());
    EXPECT_TRUE(state.temporaries.count(in / "kept.xtp"));
}

// The journal is the condition of the temporary name: a file whose mark cannot be made
// durable keeps its own name, and says which journal failed. What was cut short leaves no
// trace in the lines that follow.
TEST_F(RecoveryJournalTest, AFileWhoseMarkCannotBeWrittenKeepsItsName) {
    RecoveryJournal journal(OpenJournal());
    SetCurrentJournal(&journal);
    Write(in / "a.txt", "first");
    Write(in / "b.txt", "second");
    {
        const daskel::testing::FileSizeLimit full(journal.File().Size() + 10);
        fs::path named;
        EXPECT_NE(TakeTemporaryName(in / "a.txt", in / "a.txt.xtp", &named), 0u);
        EXPECT_EQ(named, journal.File().Path());
    }
    EXPECT_TRUE(Exists(in / "a.txt"));
    EXPECT_FALSE(Exists(in / "a.txt.xtp"));
    ASSERT_EQ(TakeTemporaryName(in / "b.txt", in / "b.txt.xtp"), 0u);
    SetCurrentJournal(nullptr);
    const JournalState state = journal.File().Read();
    ASSERT_EQ(state.temporaries.size(), 1u);
    EXPECT_EQ(state.temporaries.begin()->first, in / "b.txt.xtp");
}

// Files marked ahead of their renames (one sync for a batch): a file that took its temporary
// name keeps its mark, and so does one that waits under its own name (busy), marked once
// however many cycles it waits; one that is gone, or was replaced, is let go.
TEST_F(RecoveryJournalTest, MarksOfFilesThatNeitherTookTheirNameNorWaitAreLetGo) {
    RecoveryJournal journal(OpenJournal());
    SetCurrentJournal(&journal);
    std::vector<std::pair<fs::path, platform::FileId>> marks;
    for (const char* name : {"taken", "waits", "gone", "replaced"}) {
        Write(in / name, name);
        platform::FileId id;
        ASSERT_EQ(platform::IdOf(in / name, id), 0u);
        marks.emplace_back(in / (std::string(name) + ".xtp"), id);
    }
    ASSERT_EQ(journal.MarkTemporaries(marks), 0u);
    const uint64_t marked = journal.File().Size();
    ASSERT_EQ(TakeTemporaryName(in / "taken", in / "taken.xtp"), 0u);
    EXPECT_EQ(journal.File().Size(), marked);  // marked already: nothing more to write
    fs::remove(in / "gone");
    // Made before the old one goes, so that it cannot get the old one's inode (and, within
    // the file system's clock tick, its birth time as well).
    Write(in / "replacement", "another file of that name");
    fs::rename(in / "replacement", in / "replaced");
    const std::vector<fs::path> run = {in / "taken.xtp", in / "waits.xtp", in / "gone.xtp",
                                       in / "replaced.xtp"};
    journal.ReleaseUnrenamed(run);
    const uint64_t released = journal.File().Size();
    // The next cycles mark the files again: what waits is marked already.
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(journal.MarkTemporaries({marks[1]}), 0u);
        journal.ReleaseUnrenamed({in / "waits.xtp"});
    }
    EXPECT_EQ(journal.File().Size(), released);
    SetCurrentJournal(nullptr);
    const JournalState state = journal.File().Read();
    EXPECT_THAT(state.temporaries, ElementsAre(Pair(in / "taken.xtp", marks[0].second),
                                               Pair(in / "waits.xtp", marks[1].second)));
}

// Every line survives the compaction that its own append sets off: a mark for a rename about
// to come, and a hidden work file about to be made, are both in the journal written anew.
TEST_F(RecoveryJournalTest, TheLineThatSetsOffACompactionIsInTheJournalWrittenAnew) {
    struct Line {
        const char* what;
        std::function<uint32_t(RecoveryJournal&, const fs::path&)> append;
    };
    const std::vector<Line> lines = {
        {"a mark",
         [](RecoveryJournal& journal, const fs::path& file) {
             platform::FileId id;
             EXPECT_EQ(platform::IdOf(file, id), 0u);
             return journal.MarkTemporary(fs::path(file.string() + ".xtp"), id);
         }},
        {"a part",
         [](RecoveryJournal& journal, const fs::path& file) {
             return journal.PartStarted(file.parent_path() /
                                        ("." + file.filename().string() + ".0123.daskel-part"));
         }},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.what);
        fs::remove_all(Dir() / "state");
        RecoveryJournal journal(OpenJournal());
        const fs::path file = in / line.what;
        Write(file, "waits for its rename");
        // Short lines ("P f", "p f") up to just below the size that sets off a compaction:
        // the next line crosses it.
        const fs::path filler = "f";
        while (journal.File().Size() + 8 < RecoveryJournal::kCompactAfter) {
            journal.PartStarted(filler);
            journal.PartEnded(filler);
        }
        ASSERT_LT(journal.File().Size(), RecoveryJournal::kCompactAfter);
        ASSERT_EQ(line.append(journal, file), 0u);
        EXPECT_LT(journal.File().Size(), 4096u) << "no compaction came";
        const JournalState state = journal.File().Read();
        EXPECT_EQ(state.temporaries.size() + state.parts.size(), 1u);
    }
}

// A set of thousands of outputs (an archive unpacked) is written once while it appears: neither
// its note nor the lines of its steps set off a compaction, which would write it all a second
// time; once it is closed, the next line compacts the journal without it.
TEST_F(RecoveryJournalTest, ALargeSetIsNotWrittenAnewWhileItAppears) {
    RecoveryJournal journal(OpenJournal());
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(journal.File().Path().c_str(), &st), 0);
        return st.st_ino;
    };
    SetNote note;
    note.subject = "in/many.zip";
    const std::string folder = (out / std::string(100, 'd')).string();
    for (int i = 0; note.outputs.size() * folder.size() < 2 * RecoveryJournal::kCompactAfter; ++i) {
        note.outputs.push_back({folder + "/.unpk-" + std::to_string(i) + ".daskel-part",
                                {},
                                folder + "/f" + std::to_string(i) + ".txt",
                                false});
    }
    const auto before = inode();
    uint64_t id = 0;
    ASSERT_EQ(journal.NoteSet(note, id), 0u);
    ASSERT_GT(journal.File().Size(), RecoveryJournal::kCompactAfter);
    journal.SetOutputRenamed(id, note.outputs[0].part, folder + "/f0~1.txt");
    journal.SetRecorded(id);
    EXPECT_EQ(inode(), before) << "written anew while the set was open";

    journal.CloseSet(id);
    journal.PartStarted(out / ".after.daskel-part");
    EXPECT_LT(journal.File().Size(), 4096u) << "no compaction after the set was closed";
    const JournalState state = journal.File().Read();
    EXPECT_THAT(state.sets, IsEmpty());
    EXPECT_THAT(state.parts, ElementsAre(out / ".after.daskel-part"));
}

// A crash while the journal was written anew leaves at most a hidden work file beside it,
// which the next holder of its lock removes; a folder in the way of a fixed work name does
// not keep it from being written anew.
TEST_F(RecoveryJournalTest, AnUnfinishedRewriteLeavesNothingInTheWay) {
    fs::path folder;
    {
        auto file = OpenJournal();
        folder = file->Path().parent_path();
        const std::string work = "." + file->Path().filename().string() + ".0123.daskel-part";
        Write(folder / work, "half a journal");
        fs::create_directories(file->Path().string() + ".new");
    }
    auto file = OpenJournal();
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(platform::IsPartialOutputName(entry.path().filename().string()))
            << entry.path();
    }
    JournalState state;
    state.parts.insert(out / ".x.1.daskel-part");
    ASSERT_EQ(file->Rewrite(state), 0u);
    EXPECT_EQ(file->Read().parts, state.parts);
    ASSERT_EQ(file->Append("p " + (out / ".x.1.daskel-part").string() + "\n", true), 0u);
    EXPECT_THAT(file->Read().parts, IsEmpty());
}

TEST_F(RecoveryJournalTest, ARunningProfilesJournalIsNotOpenedByAnother) {
    const auto running = OpenJournal();
    std::unique_ptr<JournalFile> other;
    bool held = false;
    ASSERT_EQ(JournalFile::Open(running->Scope(), other, held), 0u);
    EXPECT_TRUE(held);
    EXPECT_EQ(other, nullptr);
    EXPECT_THAT(JournalFile::Scopes(), ElementsAre(running->Scope()));
    // The folder is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(running->Path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Two profiles started at once: the first takes back what the idle second left, and the
// second's start, finding its journal held for that moment, waits for it instead of refusing
// as if it ran already. A running profile is still refused at once.
TEST_F(RecoveryJournalTest, AStartWaitsOutAnotherStartTakingBackItsJournalOnly) {
    const std::string scope = JournalFile::ScopeOf("zorptray - idle");
    std::unique_ptr<JournalFile> takenBack;
    bool held = true;
    ASSERT_EQ(JournalFile::OpenToTakeBack(scope, takenBack, held), 0u);
    ASSERT_FALSE(held);
    std::atomic<bool> released{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        takenBack.reset();
    });
    std::unique_ptr<JournalFile> own;
    const uint32_t rc = JournalFile::Open(scope, own, held);
    const bool waited = released.load();
    other.join();
    ASSERT_EQ(rc, 0u);
    EXPECT_FALSE(held);
    EXPECT_TRUE(waited) << "opened while the other start still held it";
    ASSERT_NE(own, nullptr);

    // Now it runs: neither another start's taking back nor a second start of it gets it.
    std::unique_ptr<JournalFile> second;
    ASSERT_EQ(JournalFile::OpenToTakeBack(scope, second, held), 0u);
    EXPECT_TRUE(held);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(JournalFile::Open(scope, second, held), 0u);
    EXPECT_TRUE(held);
    EXPECT_EQ(second, nullptr);
    EXPECT_THAT(JournalFile::Scopes(), ElementsAre(scope));
}

}  // namespace
}  // namespace daskel::handler
