// The handler as it is deployed: under an account of its own ("daskel-svc"), while files
// arrive from another ("daskel-drop") in a shared drop folder. Needs root to make the two
// accounts and run each process as one of them; skips with the reason otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HandlerSandbox.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;

// What `base64 -w 76` makes of a file, as B64E writes it (no line feed after a short last
// line).
std::string Base64Tool(const fs::path& file, const fs::path& work) {
    const fs::path out = work / (file.filename().string() + ".tool");
    EXPECT_EQ(RunProgram({"base64", "-w", "76", file.string()}, out), 0);
    std::string text = ReadBytes(out);
    if (!text.empty() && (text.size() - 1) % 77 != 76) {
        text.pop_back();
    }
    return text;
}

uid_t OwnerOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class ServiceAccountEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = WhyNoServiceAccounts()) {
            GTEST_SKIP() << *why;
        }
    }
};

// The harness itself: the handler runs as its account and takes a finished file that the
// writer account left in the drop folder; what it writes is its own.
TEST_F(ServiceAccountEndToEnd, HandlerAccountTakesAWritersFinishedFile) {
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    const RuleFolders rule = box.AddRule({.operation = "B64E"});
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(1)) << box.HandlerStderr();
    const std::string content = Pattern(10000, 7);
    WriteAsWriter(rule.in / "a.bin", content, 0666, 0);
    EXPECT_EQ(OwnerOf(rule.in / "a.bin"), GetServiceAccounts().writerUid);
    WriteBytes(box.Root() / "a.bin", content);
    ASSERT_TRUE(WaitUntil([&] { return Names(rule.in).empty(); }, 60s)) << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_TRUE(ReadBytes(rule.out / "a.bin.b64") == Base64Tool(box.Root() / "a.bin", box.Root()));
    EXPECT_EQ(OwnerOf(rule.out / "a.bin.b64"), GetServiceAccounts().handlerUid);
    EXPECT_EQ(OwnerOf(box.Logs()), GetServiceAccounts().handlerUid);
    EXPECT_TRUE(Names(rule.in).empty());
    EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
}

}  // namespace
}  // namespace daskel::e2e
