// MOVE as the worker calls it, on the fixed clock of 5 March 2024: names, dated folders, the
// copy into the second output folder, conflicts and failures.
#include "FilesTestSupport.h"

namespace daskel::handler::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// DelExt is compared with case and written without its dot, so "TXT" and ".txt" remove nothing.
// AddExt is appended whether or not something was removed: doc.pdf.p7s loses p7s and becomes
// doc.pdf.sig, and plain doc.pdf becomes doc.pdf.sig too. The name can end up empty, as .txt does.
TEST(MovedNameTest, DelExtAndAddExt) {
    struct Case {
        std::string name, delExt, addExt, moved;
    } cases[] = {
        {"a.b.txt", "txt", "", "a.b"},
        {"a.TXT", "txt", "", "a.TXT"},
        {"README", "txt", "", "README"},
        {"doc.pdf.p7s", "p7s", "sig", "doc.pdf.sig"},
        {"doc.pdf", "p7s", "sig", "doc.pdf.sig"},
        {"a.txt", ".txt", "", "a.txt"},
        {"a.txt", "", "", "a.txt"},
        {".txt", "txt", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MovedName(c.name, c.delExt, c.addExt), c.moved) << c.name;
    }
}

class MoveOpsTest : public FileOpsTest {
  protected:
    // The base SetUp runs first because out2 is made under its Dir(). PathOut2 stays unset here,
    // so a test that wants the copy sets it itself.
    void SetUp() override {
        FileOpsTest::SetUp();
        out2 = Dir() / "out2";
        fs::create_directories(out2);
    }
    uint32_t Move(std::vector<std::string> files) {
        return MoveRuleFiles(files, 0, profile, logs, profileName);
    }
    fs::path out2;
};

TEST_F(MoveOpsTest, DatedFoldersAndCopyFromOneClockReading) {
    // The template holds one backslash, which separates folders just as a slash does: on 5 March
    // 2024 it gives 2024/03.
    Rule().Folders = ":|YYYY|\\:|MM|";
    Rule().PathOut2 = out2.string();
    // The leading and trailing slashes do not matter: the copy lands below PathOut2, in
    // copies/05.03.24.
    Rule().Copyfolders = "/copies/:|DD.MM.YY|/";
    // a.p7s swaps its extension and becomes a.sig; b.txt has no p7s to lose and becomes b.txt.sig.
    Rule().DelExt = "p7s";
    Rule().AddExt = "sig";
    Write(in / "a.p7s", "first");
    Write(in / "b.txt", "second");
    ASSERT_EQ(Move({"a.p7s", "b.txt"}), 0u);

    EXPECT_THAT(Names(in), IsEmpty());
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"2024/", "2024/03/", "2024/03/a.sig",
                                                   "2024/03/b.txt.sig"}));
    EXPECT_EQ(Tree(out2),
              (std::vector<std::string>{"copies/", "copies/05.03.24/", "copies/05.03.24/a.sig",
                                        "copies/05.03.24/b.txt.sig"}));
    EXPECT_EQ(Read(out / "2024/03/a.sig"), "first");
    EXPECT_EQ(Read(out2 / "copies/05.03.24/a.sig"), "first");
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    // The five bytes of "first" are reported three times: for the source, the destination and the
    // copy.
    EXPECT_THAT(records[0],
                HasSubstr("| Success | Rule 1. Moving file '" + (in / "a.p7s").string() +
                          "' (size: 5) into '" + (out / "2024/03/a.sig").string() +
                          "' (size: 5) and coping into '" +
                          (out2 / "copies/05.03.24/a.sig").string() + "' (size: 5)"));
}

TEST_F(MoveOpsTest, FailuresNameTheUndatedDestinationAndLeaveNothingBehind) {
    Rule().Folders = ":|YYYY|";
    // A plain file already holds the name 2024, so the dated folder cannot be created and the move
    // fails.
    Write(out / "2024", "a file where the folder should be");
    Write(in / "a.txt", "abc");
    ASSERT_EQ(Move({"a.txt"}), 0u);
    EXPECT_EQ(Read(err / "a.txt"), "abc");
    EXPECT_THAT(Names(in), IsEmpty());
    // The record gives out/a.txt without the 2024 folder, and size 0 since nothing arrived there.
    EXPECT_THAT(OperationsLog(),
                HasSubstr("| Error | Rule 1. Moving file '" + (in / "a.txt").string() +
                          "' (size: 3) into '" + (out / "a.txt").string() +
                          "' (size: 0). File moved to error directory with name " +
                          (err / "a.txt").string()));
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("Rule 1. Creating directory '" + (out / "2024").string() + "'"));

    // A skipped or vanished file creates no folder and goes nowhere.
    Rule().Folders = "dated/:|YYYY|";
    Write(in / "c.xtp", "skipped");
    ASSERT_EQ(Move({"c.xtp", "gone"}), 0u);
    EXPECT_EQ(Names(in), std::vector<std::string>{"c.xtp"});
    // The entry 2024 has no slash because it is the plain file from above. The dated folders are
    // expected here although neither listed file was moved into them.
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"2024", "dated/", "dated/2024/"}));
    EXPECT_THAT(ErrorsLog(), HasSubstr("QCERT error 0xE171800A"));
    EXPECT_THAT(ErrorsLog(), HasSubstr("QCERT error 0xE171800B"));
}

TEST_F(MoveOpsTest, AnOccupiedCopyTargetIsAConflictToo) {
    // Only the copy's name is taken while out is free, so an empty out shows that a conflict in
    // the second folder stops the whole move.
    Rule().PathOut2 = out2.string();
    Write(out2 / "a.txt", "old copy");
    Write(in / "a.txt", "new");
    ASSERT_EQ(Move({"a.txt"}), 0u);
    EXPECT_EQ(Read(err / "a.txt"), "new");
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x50 - "));
    // The destination is named, though the copy target was the one taken.
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("Rule 1. Moving file '" + (in / "a.txt").string() + "' (size: 3) into '" +
                          (out / "a.txt").string() + "' (size: 0)"));

    profile.RenameConfFiles = 1;
    // The scripted value becomes the suffix ~ab12. Both folders must get the same new name, even
    // though a.txt was free in out.
    ScopedRandom random({0xab12});
    // The first call left the input in the error folder, so it is put back for the second try.
    fs::rename(err / "a.txt", in / "a.txt");
    ASSERT_EQ(Move({"a.txt"}), 0u);
    EXPECT_EQ(Read(out / "a~ab12.txt"), "new");
    EXPECT_EQ(Read(out2 / "a~ab12.txt"), "new");
    EXPECT_EQ(Read(out2 / "a.txt"), "old copy");
}

TEST_F(MoveOpsTest, AFailedMoveTakesItsCopyBack) {
    Rule().PathOut2 = out2.string();
    // out2 exists and only the main output folder is missing, so an empty out2 proves that no copy
    // outlives the failed move.
    Rule().PathOut = (Dir() / "missing").string();
    Write(in / "a.txt", "abc");
    ASSERT_EQ(Move({"a.txt"}), 0u);
    EXPECT_THAT(Names(out2), IsEmpty());
    EXPECT_EQ(Read(err / "a.txt"), "abc");
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x2 - "));
}

// Unlike the other failures, a busy file is not sent to the error folder; it keeps its place in
// the input folder.
TEST_F(MoveOpsTest, AFileStillBeingWrittenStays) {
    Write(in / "busy.txt", "being written");
    // The file has to exist before this, because the child process opens it without creating it.
    HeldOpen writer(in / "busy.txt");
    ASSERT_EQ(Move({"busy.txt"}), 0u);
    EXPECT_EQ(Names(in), std::vector<std::string>{"busy.txt"});
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x20 - "));
    // The record names the file it leaves where it is.
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("Rule 1. Open file " + (in / "busy.txt").string() + " (size: 13)"));
}

}  // namespace
}  // namespace daskel::handler::testing
