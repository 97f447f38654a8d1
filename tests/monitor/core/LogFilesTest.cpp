// Profiles found from the exact names of their log files.
#include <gtest/gtest.h>
#include <unistd.h>

#include "monitor/core/LogFiles.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace daskel::monitor {
namespace {

using testing::AppendFile;

class LogFilesTest : public testing::MonitorTest {};

TEST_F(LogFilesTest, FindsTheFixturesProfilesWithBlanksDotsAndErrorsInTheirNames) {
    CopyFixture();
    std::vector<LogFileEntry> entries;
    ASSERT_EQ(ListLogFiles(Logs(), entries), 0u);
    EXPECT_EQ(DiscoverProfiles(entries),
              (std::vector<std::string>{"night batch", "v1.2", "x - errors y", "отчёт"}));
}

TEST_F(LogFilesTest, ListsAProfileOnlyWithBothLogsAndANameAProfileMayHave) {
    for (const char* name :
         {"2024.03.05 both.txt", "2024.03.04 both - errors.txt",  // dates may differ
          "2024.03.05 ops only.txt", "2024.03.05 errors only - errors.txt", "2024.03.05 p.txt",
          "2024.03.05 p - errors.txt", "2024.03.05 p.old.txt", "2024.03.05 a\\b.txt",
          "2024.03.05 a\\b - errors.txt",  // not a registry name
          "2024.03.05 x - errors.txt", "2024.03.05 x - errors - errors.txt", "2024.3.05 bad.txt",
          "2024.3.05 bad - errors.txt", "notes.txt"}) {
        AppendFile(Logs() / name, "");
    }
    // Only regular files count: not a folder, not a link.
    std::filesystem::create_directory(Logs() / "2024.03.05 dir.txt");
    AppendFile(Logs() / "2024.03.05 dir - errors.txt", "");
    ASSERT_EQ(symlink("/etc/hostname", (Logs() / "2024.03.05 link.txt").c_str()), 0);
    AppendFile(Logs() / "2024.03.05 link - errors.txt", "");

    std::vector<LogFileEntry> entries;
    ASSERT_EQ(ListLogFiles(Logs(), entries), 0u);
    // "x - errors" is a profile of its own only because its own errors log exists; "x"
    // has no operations log.
    EXPECT_EQ(DiscoverProfiles(entries), (std::vector<std::string>{"both", "p", "x - errors"}));
}

TEST_F(LogFilesTest, AFolderThatCannotBeListedGivesItsCode) {
    std::vector<LogFileEntry> entries;
    EXPECT_EQ(ListLogFiles(Logs() / "missing", entries), 3u);
}

}  // namespace
}  // namespace daskel::monitor
