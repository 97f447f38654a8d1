// Outputs that go together, through the real handler: when the last of them cannot be
// published (the fault injector fails its rename as a name taken since the conflict test),
// the ones already in place go with it and the input lies whole in the error folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "HandlerSandbox.h"

namespace daskel::e2e {
namespace {

constexpr const char* kCsProfile = "Faults RSA";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SIGN's output verified and stripped by CHKX, which names its report, then gives the
// stripped content its name (the second renaming in the output folder): that name was taken
// meanwhile. The report does not stay without the content.
TEST(OutputSetFaults, CheckAndStripRemovesItsReportWhenTheContentCannotBePublished) {
    HandlerSandbox box;
    box.AddCsProfile(kCsProfile, "rsa-both");
    const RuleFolders sign = box.AddRule({.operation = "SIGN", .csProfile = kCsProfile});
    const RuleFolders strip =
        box.AddRule({.operation = "CHKX", .csProfile = kCsProfile, .in = sign.out});
    box.SetProfileDword("Verify x file", 1);
    WriteBytes(sign.in / "a.txt", Pattern(5000, 3));

    const fs::path trace = box.Root() / "trace.txt";
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(), {"DASKEL_FAULT_ROOTS=" + strip.out.string(),
                                           "DASKEL_FAULT_TRACE=" + trace.string(),
                                           "DASKEL_FAULT_PLAN=rename:2:EEXIST"});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();
    const std::string calls = ReadText(trace);
    // The report was in place when the content's name was refused.
    ASSERT_NE(calls.find("a.txt.p7s.vrf"), std::string::npos) << calls;
    ASSERT_NE(calls.find(" FAILED "), std::string::npos) << calls;

    EXPECT_EQ(Names(strip.out), std::vector<std::string>{}) << calls;
    EXPECT_EQ(Names(strip.error), std::vector<std::string>{"a.txt.p7s"});
    EXPECT_TRUE(Names(strip.in).empty());
    EXPECT_NE(box.ErrorsLog().find("Error 0x50 - The file exists. Rule 2. Create file " +
                                   (strip.out / "a.txt").string()),
              std::string::npos)
        << box.ErrorsLog();
}

}  // namespace
}  // namespace daskel::e2e
