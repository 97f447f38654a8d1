// UNPK where the system fails it, through the real handler. A failed sync of the output's
// file system falls back to each file's own sync, every record carries the failed call's own
// error, a write error found while the archive is written is left for the final sync to
// report, and a handler that may start no more threads unpacks all the same.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "FaultedHandler.h"
#include "HandlerSandbox.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kEntries = {"a.txt", "sub/b.txt", "sub/c.txt"};

// An archive of a file and a folder of two, in the rule's input folder; its bytes.
std::string DropArchive(HandlerSandbox& box, const RuleFolders& rule) {
    const fs::path tree = box.Root() / "tree";
    for (size_t i = 0; i < kEntries.size(); ++i) {
        fs::create_directories((tree / kEntries[i]).parent_path());
        WriteBytes(tree / kEntries[i], Pattern(3000, static_cast<uint32_t>(i)));
    }
    ZipFolder(tree, box.Root() / "tree.zip");
    const std::string bytes = ReadBytes(box.Root() / "tree.zip");
    WriteBytes(rule.in / "tree.zip", bytes);
    return bytes;
}

// An archive of one file of 24 MiB: the extraction writes back while it goes on.
void LargeArchive(HandlerSandbox& box, const fs::path& archive) {
    const fs::path tree = box.Root() / "large";
    fs::create_directories(tree);
    WriteBytes(tree / "large.bin", std::string(24 << 20, 'a'));
    ZipFolder(tree, archive);
}

struct SyncCase {
    const char* what;
    const char* plan;
    const char* code;     // the record's "Error 0x..." when the archive fails; empty when unpacked
    bool folder = false;  // the failed call was a folder's sync: the record names it
};

void PrintTo(const SyncCase& c, std::ostream* os) {
    *os << c.what;
}

class UnpackSyncFaults : public ::testing::TestWithParam<SyncCase> {};

TEST_P(UnpackSyncFaults, TellTheFailedCallsOwnErrorAndLoseNothing) {
    const SyncCase& c = GetParam();
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "UNPK"});
    const std::string archive = DropArchive(box, rule);
    StartWithFault(box, rule.out, c.plan);
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();
    const std::string trace = ReadBytes(box.Root() / "trace.txt");
    ASSERT_NE(trace.find(" FAILED "), std::string::npos) << "the planned call never came:\n"
                                                         << trace;

    EXPECT_TRUE(Names(rule.in).empty());
    if (std::string(c.code).empty()) {
        EXPECT_EQ(box.ErrorsLog().find("Rule 1."), std::string::npos) << box.ErrorsLog();
        ASSERT_EQ(Tree(rule.out), kEntries) << trace;
        for (size_t i = 0; i < kEntries.size(); ++i) {
            EXPECT_TRUE(ReadBytes(rule.out / kEntries[i]) ==
                        Pattern(3000, static_cast<uint32_t>(i)))
                << kEntries[i];
        }
        EXPECT_TRUE(Names(rule.error).empty());
        return;
    }
    EXPECT_NE(box.ErrorsLog().find(std::string(c.code) + " - "), std::string::npos)
        << box.ErrorsLog() << trace;
    if (c.folder) {
        // The folder whose sync failed, and the archive whose files were to be in it.
        std::string failed;
        for (const auto& line : Lines(trace)) {
            if (line.find(" FAILED ") != std::string::npos) {
                std::istringstream fields(line);
                std::string n, kind, k, function;
                fields >> n >> kind >> k >> function >> failed;
            }
        }
        EXPECT_NE(box.ErrorsLog().find("Rule 1. Syncing directory '" + failed +
                                       "' of the files unpacked from archive '" +
                                       (rule.in / "tree.zip").string() + "'"),
                  std::string::npos)
            << box.ErrorsLog() << trace;
    }
    EXPECT_TRUE(Tree(rule.out).empty()) << trace;
    ASSERT_EQ(Names(rule.error), std::vector<std::string>{"tree.zip"});
    EXPECT_TRUE(ReadBytes(rule.error / "tree.zip") == archive);
}

// Counting the syncs below the output folder: the sync of its file system, then (only when
// that failed) each file's own, or else each folder's after its files were named.
INSTANTIATE_TEST_SUITE_P(
    Unpacking, UnpackSyncFaults,
    ::testing::Values(SyncCase{"A failed sync of the file system falls back to each file's own",
                               "sync:1:EIO", ""},
                      SyncCase{"Each file failing its own sync as well fails the archive",
                               "sync:1:EIO:2", "Error 0x45D"},
                      SyncCase{
                          "A folder failing its sync after its files were named fails the archive",
                          "sync:2:EIO", "Error 0x45D", true}),
    [](const ::testing::TestParamInfo<SyncCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p) {
            if (std::isalnum(static_cast<unsigned char>(*p))) {
                name += *p;
            }
        }
        return name;
    });

// A write error of the disk is reported once for each open file (or folder) that syncs: the
// syncs made while a large archive is being written must leave it for the final one, which
// then fails the archive instead of naming files that are lost.
TEST(UnpackWriteback, AWriteErrorFoundWhileWritingFailsTheArchive) {
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "UNPK"});
    LargeArchive(box, rule.in / "large.zip");
    const std::string archive = ReadBytes(rule.in / "large.zip");
    StartWithFault(box, rule.out, "sync:1:writeback");
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();
    const std::string trace = ReadBytes(box.Root() / "trace.txt");

    EXPECT_NE(box.ErrorsLog().find("Error 0x45D - "), std::string::npos)
        << box.ErrorsLog() << trace;
    EXPECT_TRUE(Tree(rule.out).empty()) << trace;
    EXPECT_TRUE(Names(rule.in).empty());
    ASSERT_EQ(Names(rule.error), std::vector<std::string>{"large.zip"});
    EXPECT_TRUE(ReadBytes(rule.error / "large.zip") == archive);
}

// As deployed, under an account of its own, whose process limit is reached as the archive's
// first file is created: the handler unpacks a large archive all the same, and goes on.
TEST(UnpackWriteback, AnArchiveIsUnpackedWhenNoThreadCanStart) {
    if (const auto why = WhyNoServiceAccounts()) {
        GTEST_SKIP() << *why;
    }
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    const RuleFolders rule = box.AddRule({.operation = "UNPK"});
    LargeArchive(box, box.Root() / "large.zip");
    StartWithFault(box, rule.out, "create:1:nproc");
    ASSERT_TRUE(box.WaitForStartRecord(1)) << box.HandlerStderr();
    WriteAsWriter(rule.in / "large.zip", ReadBytes(box.Root() / "large.zip"), 0644);
    // Taken once nobody has written it for a while; a handler that died takes nothing.
    WaitUntil([&] { return Names(rule.in).empty() || box.WaitForExit(0ms); }, 60s);
    ASSERT_NE(ReadBytes(box.Root() / "trace.txt").find(" NPROC\n"), std::string::npos)
        << ReadBytes(box.Root() / "trace.txt");
    ASSERT_EQ(Tree(rule.out), std::vector<std::string>{"large.bin"})
        << box.ErrorsLog() << box.HandlerStderr();
    EXPECT_EQ(fs::file_size(rule.out / "large.bin"), 24u << 20);
    EXPECT_TRUE(Names(rule.in).empty());
    EXPECT_EQ(box.Stop(), 0) << box.HandlerStderr();
}

// The handler keeps the files it wrote open until they are durable, but never more than it may
// have open at once: an archive of many more entries than that is unpacked whole.
TEST(UnpackOpenFiles, AnArchiveOfMoreEntriesThanFilesTheHandlerMayOpenIsUnpackedWhole) {
    constexpr size_t kCount = 300;
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "UNPK"});
    const fs::path tree = box.Root() / "many";
    fs::create_directories(tree / "sub");
    std::vector<std::string> names;
    for (size_t i = 0; i < kCount; ++i) {
        names.push_back((i % 2 == 0 ? "" : "sub/") + std::to_string(i) + ".txt");
        WriteBytes(tree / names.back(), Pattern(100 + i, static_cast<uint32_t>(i)));
    }
    std::sort(names.begin(), names.end());
    ZipFolder(tree, rule.in / "many.zip");
    // Inherited by the handler: 128 descriptors at most.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const struct rlimit few = {128, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    StartWithFault(box, rule.out, "");
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();

    EXPECT_EQ(box.ErrorsLog().find("Rule 1."), std::string::npos) << box.ErrorsLog();
    ASSERT_EQ(Tree(rule.out), names);
    for (size_t i = 0; i < kCount; ++i) {
        const std::string name = (i % 2 == 0 ? "" : "sub/") + std::to_string(i) + ".txt";
        EXPECT_TRUE(ReadBytes(rule.out / name) == Pattern(100 + i, static_cast<uint32_t>(i)))
            << name;
    }
    EXPECT_TRUE(Names(rule.in).empty());
}

}  // namespace
}  // namespace daskel::e2e
