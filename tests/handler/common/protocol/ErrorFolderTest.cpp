/*
 * Checks how a failed input file, alone or as a pair, is moved to the error folder under a name
 * that overwrites nothing. The target path is passed in and changed to the place really used,
 * while a separate outcome tells whether the move took place. The return value is therefore zero
 * even when a file has to stay behind, as long as that could be recorded. Scripted random numbers
 * make the replacement names predictable, and the error log is read back to see what was recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handler/common/protocol/ErrorFolder.h"
#include "tests/handler/support/ProtocolFixture.h"
#include "tests/handler/support/ScriptedRandom.h"

namespace daskel::handler {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedRandom;

class ErrorFolderTest : public testing::ProtocolFixture {};

TEST_F(ErrorFolderTest, PlainMoveWritesNoRecord) {
    Write(in / "a.txt.xtp", "abc");
    // Not const, because the call replaces it when the file ends up under another name.
    auto errorPath = err / "a.txt";
    bool moved = false;
    ASSERT_EQ(MoveToErrorFolder(Log(), in / "a.txt.xtp", errorPath, {}, &moved), 0u);
    EXPECT_TRUE(moved);
    EXPECT_EQ(errorPath, err / "a.txt");
    EXPECT_EQ(Read(err / "a.txt"), "abc");
    EXPECT_FALSE(Exists(in / "a.txt.xtp"));
    EXPECT_THAT(ErrorsLog(), IsEmpty());
}

TEST_F(ErrorFolderTest, OccupiedNameGetsConflictFreeNameAndOldFileStays) {
    // Fixes the replacement name: 0xabc turns a.txt into a~abc.txt.
    ScopedRandom random({0xabc});
    Write(in / "a.txt.xtp", "new");
    Write(err / "a.txt", "old");
    auto errorPath = err / "a.txt";
    bool moved = false;
    ASSERT_EQ(MoveToErrorFolder(Log(), in / "a.txt.xtp", errorPath, {}, &moved), 0u);
    EXPECT_TRUE(moved);
    EXPECT_EQ(errorPath, err / "a~abc.txt");
    EXPECT_EQ(Read(err / "a.txt"), "old");
    EXPECT_EQ(Read(err / "a~abc.txt"), "new");
    // The record names the source as a.txt, without the .xtp it has on disk. The two sizes of 3
    // are the lengths of "old" and "new".
    const std::string log = ErrorsLog();
    // The source's size is read after the move; the detail keeps its leading ". ".
    EXPECT_THAT(log,
                HasSubstr("Moving file '" + (in / "a.txt").string() +
                          "' (size: 0) into error folder '" + (err / "a.txt").string() +
                          "' (size: 3). . Renaming file '" + (err / "a.txt").string() +
                          "' (size: 0) into '" + (err / "a~abc.txt").string() + "' (size: 3)\r\n"));
    // A conflict solved by renaming is recorded without an error code.
    EXPECT_THAT(log, Not(HasSubstr("Error 0x")));
}

TEST_F(ErrorFolderTest, HundredOccupiedNamesLeaveTheFileInTheInputFolder) {
    // The single scripted number comes up at every draw, so each try gives a~1.txt, which is taken
    // as well.
    ScopedRandom random({0x1});
    Write(in / "a.txt.xtp", "new");
    Write(err / "a.txt", "old");
    Write(err / "a~1.txt", "older");
    auto errorPath = err / "a.txt";
    // Starts as true so that the false checked below must have been written by the call.
    bool moved = true;
    ASSERT_EQ(MoveToErrorFolder(Log(), in / "a.txt.xtp", errorPath, {}, &moved), 0u);
    EXPECT_FALSE(moved);
    // One draw for each attempt: the search gives up after 100 instead of looping for ever.
    EXPECT_EQ(random.Source().Calls(), 100u);
    EXPECT_EQ(Read(in / "a.txt.xtp"), "new");
    EXPECT_EQ(Read(err / "a~1.txt"), "older");
    const std::string log = ErrorsLog();
    EXPECT_THAT(log, HasSubstr("Error 0xB7 - "));
    EXPECT_THAT(log, HasSubstr(".\r\nCount of attempt's to rename conflict file reached 100"));
    EXPECT_THAT(log, HasSubstr(". File remains in Input directory with name '" +
                               (in / "a.txt.xtp").string() + "'"));
}

TEST_F(ErrorFolderTest, MissingErrorFolderLeavesFileAndSaysSo) {
    Write(in / "a.txt.xtp", "abc");
    // The folder "gone" is never created, so another name would not help and the file has to stay.
    auto errorPath = Dir() / "gone" / "a.txt";
    bool moved = true;
    ASSERT_EQ(MoveToErrorFolder(Log(), in / "a.txt.xtp", errorPath, {}, &moved), 0u);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(Exists(in / "a.txt.xtp"));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x2 - "));
    EXPECT_THAT(ErrorsLog(), HasSubstr("File remains in Input directory with name '" +
                                       (in / "a.txt.xtp").string() + "'"));
}

TEST_F(ErrorFolderTest, DeletesPartialOutputFirst) {
    Write(in / "a.txt.xtp", "abc");
    Write(out / "a.txt.b64", "partial");
    auto errorPath = err / "a.txt";
    // The last argument names the unfinished output to delete; the other tests pass {} when there
    // is none.
    ASSERT_EQ(MoveToErrorFolder(Log(), in / "a.txt.xtp", errorPath, out / "a.txt.b64"), 0u);
    EXPECT_FALSE(Exists(out / "a.txt.b64"));
    EXPECT_TRUE(Exists(err / "a.txt"));
}

TEST_F(ErrorFolderTest, UndeletablePartialOutputIsToldAndTheMoveGoesOn) {
    Write(in / "a.txt.xtp", "abc");
    std::filesystem::create_directories(out / "a.txt.b64" / "sub");  // unlink fails: a folder
    auto errorPath = err / "a.txt";
    // A failed deletion is only logged: the result is still zero and the input file is still
    // moved.
    ASSERT_EQ(MoveToErrorFolder(Log(), in / "a.txt.xtp", errorPath, out / "a.txt.b64"), 0u);
    EXPECT_TRUE(Exists(err / "a.txt"));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Delete file " + (out / "a.txt.b64").string()));
}

TEST_F(ErrorFolderTest, FailedRecordIsReturned) {
    Write(in / "a.txt.xtp", "abc");
    // Putting a plain file where the log folder was makes it impossible to write a record.
    std::filesystem::remove_all(logs);
    Write(logs, "a file where the log folder should be");
    // The move has to fail as well, since a plain successful move writes no record and would not
    // touch the log.
    auto errorPath = Dir() / "gone" / "a.txt";
    EXPECT_NE(MoveToErrorFolder(Log(), in / "a.txt.xtp", errorPath, {}), 0u);
    EXPECT_TRUE(Exists(in / "a.txt.xtp"));
}

class PairMoveTest : public testing::ProtocolFixture {};

TEST_F(PairMoveTest, FreeNamesMoveBoth) {
    Write(in / "a.txt.p7d.xtp", "sig");
    Write(in / "a.txt", "data");
    auto e1 = err / "a.txt.p7d";
    auto e2 = err / "a.txt";
    PairMove outcome;
    ASSERT_EQ(
        MovePairToErrorFolder(Log(), in / "a.txt.p7d.xtp", e1, {}, in / "a.txt", e2, {}, &outcome),
        0u);
    EXPECT_TRUE(outcome.firstMoved && outcome.secondMoved);
    EXPECT_EQ(Names(err), (std::vector<std::string>{"a.txt", "a.txt.p7d"}));
}

TEST_F(PairMoveTest, FirstConflictRenamesSecondAlikeKeepingAllExtensions) {
    // Only the first file's name is taken. Its new base a~5 must be given to the second too,
    // although a.tar.gz is free, or the two would no longer match by name.
    ScopedRandom random({0x5});
    Write(in / "a.tar.gz.p7d.xtp", "sig");
    Write(in / "a.tar.gz", "data");
    Write(err / "a.tar.gz.p7d", "old sig");
    auto e1 = err / "a.tar.gz.p7d";
    auto e2 = err / "a.tar.gz";
    PairMove outcome;
    ASSERT_EQ(MovePairToErrorFolder(Log(), in / "a.tar.gz.p7d.xtp", e1, {}, in / "a.tar.gz", e2, {},
                                    &outcome),
              0u);
    EXPECT_EQ(e1, err / "a~5.tar.gz.p7d");
    EXPECT_EQ(e2, err / "a~5.tar.gz");
    EXPECT_EQ(Read(e2), "data");
    EXPECT_EQ(Read(err / "a.tar.gz.p7d"), "old sig");
}

TEST_F(PairMoveTest, SecondConflictRenamesBothToOneNewBase) {
    ScopedRandom random({0x7});
    Write(in / "a.txt.p7d.xtp", "sig");
    Write(in / "a.txt", "data");
    // Now the clash is on the second file alone, so the first, whose own name is free, has to take
    // the new base with it.
    Write(err / "a.txt", "old data");
    auto e1 = err / "a.txt.p7d";
    auto e2 = err / "a.txt";
    PairMove outcome;
    ASSERT_EQ(
        MovePairToErrorFolder(Log(), in / "a.txt.p7d.xtp", e1, {}, in / "a.txt", e2, {}, &outcome),
        0u);
    EXPECT_TRUE(outcome.firstMoved && outcome.secondMoved);
    EXPECT_EQ(e2, err / "a~7.txt");
    EXPECT_EQ(e1, err / "a~7.txt.p7d");  // the reported first path is its new place
    EXPECT_EQ(Read(e1), "sig");
    EXPECT_EQ(Read(e2), "data");
    EXPECT_EQ(Read(err / "a.txt"), "old data");
    // The full listing also shows that no a.txt.p7d was left under the first name.
    EXPECT_EQ(Names(err), (std::vector<std::string>{"a.txt", "a~7.txt", "a~7.txt.p7d"}));
}

TEST_F(PairMoveTest, SecondStaysWhenFirstCannotMove) {
    Write(in / "a.txt.p7d.xtp", "sig");
    Write(in / "a.txt", "data");
    auto e1 = Dir() / "gone" / "a.txt.p7d";
    auto e2 = Dir() / "gone" / "a.txt";
    PairMove outcome;
    ASSERT_EQ(
        MovePairToErrorFolder(Log(), in / "a.txt.p7d.xtp", e1, {}, in / "a.txt", e2, {}, &outcome),
        0u);
    EXPECT_FALSE(outcome.firstMoved);
    // The second file is held back as well, so the pair stays together in the input folder.
    EXPECT_FALSE(outcome.secondMoved);
    EXPECT_TRUE(Exists(in / "a.txt.p7d.xtp"));
    EXPECT_TRUE(Exists(in / "a.txt"));
}

}  // namespace
}  // namespace daskel::handler
