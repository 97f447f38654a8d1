// The handler as it is deployed: under an account of its own ("daskel-svc"), while files
// arrive from another ("daskel-drop") in a shared drop folder. Needs root to make the two
// accounts and run each process as one of them; skips with the reason otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"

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

// Waits until the rules' input folders are empty: every file taken.
bool WaitUntilTaken(std::initializer_list<const RuleFolders*> rules) {
    return WaitUntil(
        [&] {
            return std::all_of(rules.begin(), rules.end(),
                               [](const RuleFolders* rule) { return Names(rule->in).empty(); });
        },
        60s);
}

// How many records of the log name the file (its path in quotes or after "Open file ").
size_t RecordsNaming(const std::vector<std::string>& records, const fs::path& file) {
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
        return r.find(file.string()) != std::string::npos;
    }));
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
    // Left there before the handler starts, so that whose it is can be seen before it goes.
    const std::string content = Pattern(10000, 7);
    WriteAsWriter(rule.in / "a.bin", content, 0666, 0);
    EXPECT_EQ(OwnerOf(rule.in / "a.bin"), GetServiceAccounts().writerUid);
    WriteBytes(box.Root() / "a.bin", content);
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(1)) << box.HandlerStderr();
    ASSERT_TRUE(WaitUntilTaken({&rule})) << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_TRUE(ReadBytes(rule.out / "a.bin.b64") == Base64Tool(box.Root() / "a.bin", box.Root()));
    EXPECT_EQ(OwnerOf(rule.out / "a.bin.b64"), GetServiceAccounts().handlerUid);
    EXPECT_EQ(OwnerOf(box.Logs()), GetServiceAccounts().handlerUid);
    EXPECT_TRUE(Names(rule.in).empty());
    EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
}

// Writers of another account that pause while the handler cycles, their files created with
// the usual 0644 and with 0666, through three operations at once: every output is what the
// system's tools make of the whole file, written only after the writer closed it.
struct PauseCase {
    const char* label;
    std::chrono::seconds pause;
};

class PausingWriters : public ServiceAccountEndToEnd,
                       public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PausingWriters, LoseNothing) {
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    box.AddCsProfile("E2E RSA", "rsa-both");
    const RuleFolders encode = box.AddRule({.operation = "B64E"});
    const RuleFolders sign = box.AddRule({.operation = "SIGN", .csProfile = "E2E RSA"});
    const RuleFolders hash = box.AddRule({.operation = "HASH", .csProfile = "E2E RSA"});
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(1)) << box.HandlerStderr();

    struct Arrival {
        const RuleFolders* rule;
        std::string name;
        std::string content;
        std::unique_ptr<DropWriter> writer;
    };
    std::vector<Arrival> arrivals;
    uint32_t seed = 1;
    for (const RuleFolders* rule : {&encode, &sign, &hash}) {
        for (const mode_t mode : {0644, 0666}) {
            const std::string head = Pattern(8000, seed++);
            const std::string tail = Pattern(40000, seed++);
            const std::string name = "m" + std::to_string(mode) + ".bin";
            arrivals.push_back(
                {rule, name, head + tail,
                 std::make_unique<DropWriter>(
                     rule->in / name, std::vector<WriteStep>{{head, GetParam().pause}, {tail}},
                     mode, 0)});
        }
    }
    for (auto& arrival : arrivals) {
        ASSERT_TRUE(arrival.writer->Finish()) << arrival.name;
    }
    ASSERT_TRUE(WaitUntilTaken({&encode, &sign, &hash})) << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);

    const fs::path work = box.Root();
    for (const auto& arrival : arrivals) {
        SCOPED_TRACE(arrival.rule->in.string() + " " + arrival.name);
        WriteBytes(work / arrival.name, arrival.content);
        if (arrival.rule == &encode) {
            EXPECT_TRUE(ReadBytes(encode.out / (arrival.name + ".b64")) ==
                        Base64Tool(work / arrival.name, work));
        } else if (arrival.rule == &sign) {
            EXPECT_TRUE(OpensslVerify(sign.out / (arrival.name + ".p7s"), work) == arrival.content);
        } else {
            EXPECT_TRUE(ReadBytes(hash.out / arrival.name) == arrival.content);
            const auto lines = Lines(ReadBytes(hash.out / (arrival.name + ".hsh")));
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[2], OpensslDigest(work / arrival.name, work));
        }
    }
    for (const RuleFolders* rule : {&encode, &sign, &hash}) {
        EXPECT_TRUE(Names(rule->error).empty()) << box.ErrorsLog();
    }
    // One output per file, each recorded once.
    EXPECT_EQ(Names(encode.out).size(), 2u);
    EXPECT_EQ(Names(sign.out).size(), 2u);
    EXPECT_EQ(Names(hash.out).size(), 4u);
    EXPECT_EQ(box.Records().size() - box.FailureRecords().size(), arrivals.size());
}

INSTANTIATE_TEST_SUITE_P(Pauses, PausingWriters,
                         ::testing::Values(PauseCase{"3s", 3s}, PauseCase{"30s", 30s}),
                         [](const auto& info) { return std::string(info.param.label); });

// Finished files of another account as the handler account finds them: one it may read
// (0644, the usual umask) is processed; one it may not read (0600) goes to the error folder
// once, with code 5; one nobody may write (0444) is read-only and goes there saying so.
TEST_F(ServiceAccountEndToEnd, FinishedFilesOfAnotherAccount) {
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    const RuleFolders rule = box.AddRule({.operation = "B64E"});
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(1)) << box.HandlerStderr();
    const std::string content = Pattern(5000, 3);
    WriteAsWriter(rule.in / "usual.bin", content, 0644, 0);
    WriteAsWriter(rule.in / "private.bin", content, 0600, 0);
    WriteAsWriter(rule.in / "sealed.bin", content, 0444, 0);
    ASSERT_TRUE(WaitUntilTaken({&rule})) << box.ErrorsLog();
    // A few more passes: a file that stayed would be told again in each.
    ASSERT_TRUE(box.WaitForCycles(2)) << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    WriteBytes(box.Root() / "usual.bin", content);
    EXPECT_TRUE(ReadBytes(rule.out / "usual.bin.b64") ==
                Base64Tool(box.Root() / "usual.bin", box.Root()));
    EXPECT_EQ(Names(rule.out), std::vector<std::string>{"usual.bin.b64"});
    EXPECT_EQ(Names(rule.error), (std::vector<std::string>{"private.bin", "sealed.bin"}));
    EXPECT_TRUE(ReadBytes(rule.error / "private.bin") == content);
    // Besides a busy record (32) for a file a cycle met while its writer still had it open,
    // one record each.
    auto failures = box.FailureRecords();
    std::erase_if(failures, [](const std::string& failure) {
        return failure.find("| Error 0x20 - ") != std::string::npos;
    });
    ASSERT_EQ(failures.size(), 2u) << box.ErrorsLog();
    ASSERT_EQ(RecordsNaming(failures, rule.in / "private.bin"), 1u) << box.ErrorsLog();
    for (const auto& failure : failures) {
        EXPECT_NE(failure.find("| Error 0x5 - Access is denied. "), std::string::npos) << failure;
    }
    EXPECT_NE(box.ErrorsLog().find("Open file " + (rule.in / "sealed.bin").string() +
                                   " (size: 5000). File is ReadOnly"),
              std::string::npos)
        << box.ErrorsLog();
    EXPECT_NE(box.OperationsLog().find(". File moved to error directory with name " +
                                       (rule.error / "private.bin").string()),
              std::string::npos)
        << box.OperationsLog();
}

// PACK taking one file per archive: an unreadable file first in the folder goes to the error
// folder, publishes no archive, and the readable files behind it are packed in the next cycles.
TEST_F(ServiceAccountEndToEnd, PackGoesPastAnUnreadableFile) {
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    const RuleFolders rule = box.AddRule({.operation = "PACK"});
    box.SetRuleDword(rule.index, "ArchCount", 1);
    box.SetProfileDword("Rename conf files", 1);
    WriteAsWriter(rule.in / "a-private.txt", "not for the handler", 0600, 0);
    WriteAsWriter(rule.in / "b.txt", "bee", 0644, 0);
    WriteAsWriter(rule.in / "c.txt", "sea", 0644, 0);
    box.Start();
    ASSERT_TRUE(WaitUntilTaken({&rule})) << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_EQ(Names(rule.error), std::vector<std::string>{"a-private.txt"});
    std::map<std::string, std::string> packed;
    for (const auto& archive : Names(rule.out)) {
        packed.insert(OnlyZipEntry(rule.out / archive, box.Root()));
    }
    EXPECT_EQ(Names(rule.out).size(), 2u);
    EXPECT_EQ(packed, (std::map<std::string, std::string>{{"b.txt", "bee"}, {"c.txt", "sea"}}));
    // Told busy while its times were fresh (nobody may open it to see who holds it), then
    // moved once.
    size_t denied = 0;
    for (const auto& failure : box.FailureRecords()) {
        if (failure.find("| Error 0x5 - Access is denied. ") != std::string::npos) {
            ++denied;
        } else {
            EXPECT_NE(failure.find("| Error 0x20 - "), std::string::npos) << failure;
        }
    }
    EXPECT_EQ(denied, 1u) << box.ErrorsLog();
}

// MOVE of files that a writer of another account is still writing, with pauses: into a
// folder of the same file system, onto a second file system, and with a copy into Path Out 2.
// Nothing appears in an output folder before the writer is done, and what appears is whole.
TEST_F(ServiceAccountEndToEnd, MoveTakesOnlyWholeFiles) {
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    std::string why;
    const auto second = box.MountSecondFileSystem("second", &why);
    if (!second) {
        GTEST_SKIP() << why;
    }
    const RuleFolders same = box.AddRule({.operation = "MOVE"});
    const RuleFolders across = box.AddRule({.operation = "MOVE"});
    box.MakeHandlerFolder(*second / "out");
    box.SetRuleString(across.index, "Path Out", (*second / "out").string());
    const RuleFolders copying = box.AddRule({.operation = "MOVE"});
    const fs::path out2 = box.Root() / "out2";
    box.MakeHandlerFolder(out2);
    box.SetRuleString(copying.index, "Path Out 2", out2.string());
    const std::vector<fs::path> outputs = {same.out, *second / "out", copying.out, out2};
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(1)) << box.HandlerStderr();

    std::map<fs::path, std::string> contents;
    std::vector<std::unique_ptr<DropWriter>> writers;
    uint32_t seed = 20;
    for (const RuleFolders* rule : {&same, &across, &copying}) {
        std::vector<WriteStep> steps;
        std::string content;
        for (int piece = 0; piece < 3; ++piece) {
            steps.push_back({Pattern(30000, seed++), piece < 2 ? 3s : 0s});
            content += steps.back().bytes;
        }
        contents[rule->in] = content;
        writers.push_back(std::make_unique<DropWriter>(rule->in / "feed.bin", steps, 0644, 0));
    }
    // Each writer's own output folders, looked at before its progress: what was seen there was
    // there while it still wrote, whichever writer ends first.
    const std::vector<std::vector<fs::path>> outputsOf = {
        {same.out}, {*second / "out"}, {copying.out, out2}};
    std::set<std::string> early;  // output folders that had something before the end
    for (bool writing = true; writing;) {
        writing = false;
        for (size_t i = 0; i < writers.size(); ++i) {
            std::vector<std::string> seen;
            for (const auto& folder : outputsOf[i]) {
                if (!Names(folder).empty()) {
                    seen.push_back(folder.string());
                }
            }
            if (!writers[i]->WaitForStep(3, 0s)) {
                early.insert(seen.begin(), seen.end());
                writing = true;
            }
        }
        if (writing) {
            std::this_thread::sleep_for(50ms);
        }
    }
    for (auto& writer : writers) {
        ASSERT_TRUE(writer->Finish());
    }
    ASSERT_TRUE(WaitUntilTaken({&same, &across, &copying})) << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_TRUE(early.empty()) << *early.begin() << " had a file while the writer wrote";
    EXPECT_TRUE(ReadBytes(same.out / "feed.bin") == contents[same.in]);
    EXPECT_TRUE(ReadBytes(*second / "out" / "feed.bin") == contents[across.in]);
    EXPECT_TRUE(ReadBytes(copying.out / "feed.bin") == contents[copying.in]);
    EXPECT_TRUE(ReadBytes(out2 / "feed.bin") == contents[copying.in]);
    for (const auto& folder : outputs) {
        EXPECT_EQ(Names(folder), std::vector<std::string>{"feed.bin"}) << folder;
    }
    for (const RuleFolders* rule : {&same, &across, &copying}) {
        EXPECT_TRUE(Names(rule->error).empty()) << box.ErrorsLog();
    }
    // The writer's file was told busy (32) while it was written, and moved once.
    for (const auto& failure : box.FailureRecords()) {
        EXPECT_NE(failure.find("| Error 0x20 - "), std::string::npos) << failure;
    }
    EXPECT_EQ(box.Records().size() - box.FailureRecords().size(), 3u);
}

}  // namespace
}  // namespace daskel::e2e
