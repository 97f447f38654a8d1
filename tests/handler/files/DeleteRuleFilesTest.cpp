// DELE as the worker calls it: what becomes of each kind of selected file.
#include "FilesTestSupport.h"
#include "handler/common/protocol/StopTest.h"

namespace daskel::handler::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DeleteOpsTest : public FileOpsTest {
  protected:
    // Index 0 picks the rule that the logs print as Rule 1. The list is taken by value, so a test
    // can pass names in braces.
    uint32_t Delete(std::vector<std::string> files) {
        return DeleteRuleFiles(files, 0, profile, logs, profileName);
    }
};

// One call meets five outcomes: deleted, not found, skipped for its extension, read-only and still
// open elsewhere. The result is 0 even so; only the folders and logs tell them apart.
TEST_F(DeleteOpsTest, DeletesSkipsAndKeepsWhatCannotBeDeleted) {
    Write(in / "a.txt", "abc");
    Write(in / "c.xtp", "temporary");
    Write(in / "ro.txt", "read only");
    MakeReadOnly(in / "ro.txt");
    Write(in / "busy.txt", "being written");
    // The constructor returns after the child process has reported the file open, so Delete meets
    // a busy file. The child is killed when writer leaves scope.
    HeldOpen writer(in / "busy.txt");
    ASSERT_EQ(Delete({"a.txt", "gone.txt", "c.xtp", "ro.txt", "busy.txt"}), 0u);

    EXPECT_EQ(Names(in), (std::vector<std::string>{"busy.txt", "c.xtp"}));
    EXPECT_EQ(Names(err), std::vector<std::string>{"ro.txt"});
    const auto records = Records();
    // Records follow the order of the list: index 3 is ro.txt and index 4 is busy.txt.
    ASSERT_EQ(records.size(), 5u) << OperationsLog();
    EXPECT_THAT(records[0], HasSubstr("| Success | Rule 1. Delete file " + (in / "a.txt").string() +
                                      " (size: 3)"));
    EXPECT_THAT(records[3], HasSubstr("| Error | Rule 1. Delete file " + (in / "ro.txt").string() +
                                      " (size: 9). File moved to error directory with name " +
                                      (err / "ro.txt").string()));
    EXPECT_THAT(records[4], HasSubstr(". File remains in Input directory with name '" +
                                      (in / "busy.txt").string() + "'"));
    const std::string errors = ErrorsLog();
    EXPECT_THAT(errors, HasSubstr("QCERT error 0xE171800B - File '" + (in / "gone.txt").string() +
                                  "' was selected for handling but was not found"));
    EXPECT_THAT(errors, HasSubstr("QCERT error 0xE171800A - File '" + (in / "c.xtp").string() +
                                  "' with temporate extension xtp was skipped"));
    // 0x5 (access denied) comes from ro.txt, 0x20 (sharing violation) from busy.txt.
    EXPECT_THAT(errors, HasSubstr("Error 0x5 - "));
    EXPECT_THAT(errors, HasSubstr("Error 0x20 - "));
}

TEST_F(DeleteOpsTest, StopBetweenFilesLeavesTheRest) {
    platform::StopSignal stop;
    SetProfileStopSignal(&stop);
    // Requested before the call, so even the first file stays and nothing is logged.
    stop.Request();
    Write(in / "a", "1");
    ASSERT_EQ(Delete({"a"}), 0u);
    // The signal is a local, so its pointer is withdrawn before it goes out of scope.
    SetProfileStopSignal(nullptr);
    EXPECT_EQ(Names(in), std::vector<std::string>{"a"});
    EXPECT_EQ(OperationsLog(), "");
}

}  // namespace
}  // namespace daskel::handler::testing
