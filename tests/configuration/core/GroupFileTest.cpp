/*
 * Writes group files of certificate subjects, reads them back and checks the exact bytes, the
 * parsing rules and the reports on failure. WriteGroupFile and ReadGroupFile work on paths,
 * ParseGroupFileText on text already in memory, and MergeSubjects joins a parsed list to an
 * existing one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "configuration/core/GroupFile.h"
#include "tests/handler/support/TestSinks.h"
#include "tests/platform/PermissionsHonoured.h"

namespace daskel::configuration {
namespace {

class GroupFileTest : public handler::testing::HandlerTest {
  protected:
    std::string Read(const std::filesystem::path& path) {
        // Binary mode, so the CR LF line ends are compared as they were written.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
};

TEST_F(GroupFileTest, WrittenSubjectsReadBackInOrder) {
    const auto path = Dir() / "Новая группа.grx";
    const std::vector<std::string> subjects = {"CN=User1,O=Alpha,C=RU", "CN=Петров Пётр,O=Beta",
                                               "CN=User3"};
    ASSERT_TRUE(WriteGroupFile(path, subjects, nullptr));
    EXPECT_EQ(Read(path), "CN=User1,O=Alpha,C=RU\r\nCN=Петров Пётр,O=Beta\r\nCN=User3\r\n");
    std::vector<std::string> read;
    ASSERT_TRUE(ReadGroupFile(path, read, nullptr));
    EXPECT_EQ(read, subjects);
    // A second save replaces the file.
    ASSERT_TRUE(WriteGroupFile(path, {"CN=Only"}, nullptr));
    EXPECT_EQ(Read(path), "CN=Only\r\n");
}

TEST_F(GroupFileTest, TheReaderTakesCompleteLinesWithASubject) {
    // The comment and the blank line are dropped, and so is "CN=Last", which has no line end. The
    // repeated "CN=A" stays: removing duplicates is left to MergeSubjects.
    EXPECT_EQ(ParseGroupFileText("CN=A\r\n# comment\r\n\r\nCN=B\r\nCN=A\r\nCN=Last"),
              (std::vector<std::string>{"CN=A", "CN=B", "CN=A"}));
    EXPECT_TRUE(ParseGroupFileText("").empty());
    // Files from the other platform: the edition's code page.
    EXPECT_EQ(ParseGroupFileText("CN=\xcf\xe5\xf2\xf0\xee\xe2\r\n").size(), 1u);
    std::vector<std::string> found = {"CN=A"};
    MergeSubjects(found, ParseGroupFileText("CN=A\r\nCN=B\r\nCN=B\r\n"));
    EXPECT_EQ(found, (std::vector<std::string>{"CN=A", "CN=B"}));
}

TEST_F(GroupFileTest, AFailedSaveLeavesTheFormerFileAndIsReported) {
    const auto folder = Dir() / "locked";
    std::filesystem::create_directories(folder);
    const auto path = folder / "group.grx";
    ASSERT_TRUE(WriteGroupFile(path, {"CN=Kept"}, nullptr));
    // Takes write permission from the folder, not from the file. The save still has to fail, since
    // it creates a new file there instead of writing into the old one.
    chmod(folder.c_str(), 0500);
    {
        // Root ignores permission bits, so the check runs under this guard, and the faccessat call
        // confirms with the effective user that the folder really is locked.
        const daskel::testing::PermissionsHonoured asAnyUser;
        ASSERT_NE(faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS), 0);
        EXPECT_FALSE(WriteGroupFile(path, {"CN=New"}, nullptr));
    }
    // Restored before the assertions, so that a failing one does not leave a locked folder behind.
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(Read(path), "CN=Kept\r\n");
    ASSERT_FALSE(boxes.Boxes().empty());
    EXPECT_NE(boxes.Boxes().back().text.find("Creating file"), std::string::npos);

    std::vector<std::string> read = {"CN=Untouched"};
    EXPECT_FALSE(ReadGroupFile(Dir() / "missing.grx", read, nullptr));
    EXPECT_NE(boxes.Boxes().back().text.find("Opening file"), std::string::npos);
}

}  // namespace
}  // namespace daskel::configuration
