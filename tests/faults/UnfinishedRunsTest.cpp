// What an unfinished run leaves, and what the next start takes back: only what the handler
// made. The real handler is stopped or killed at an exact call by the campaigns' fault
// injector (LD_PRELOAD), and started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLookalike = ".notes.0123456789abcdef.daskel-part";

// The handler with the fault injector counting calls below roots and acting on plan
// ("<kind>:<n>:<action>", see FaultInjector.c).
void StartWithFault(HandlerSandbox& box, const std::vector<fs::path>& roots,
                    const std::string& plan) {
    std::string joined;
    for (const auto& root : roots) {
        joined += (joined.empty() ? "" : ":") + root.string();
    }
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(
        environment.end(),
        {"DASKEL_FAULT_ROOTS=" + joined,
         "DASKEL_FAULT_TRACE=" + (box.Root() / "trace.txt").string(), "DASKEL_FAULT_PLAN=" + plan});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
}

// Killed at the planned call; false (with the trace) when that call never came.
::testing::AssertionResult KilledAt(HandlerSandbox& box, const std::vector<fs::path>& roots,
                                    const std::string& plan) {
    StartWithFault(box, roots, plan);
    int status = 0;
    if (!box.WaitForExit(120s, &status) || status != -1) {
        box.Kill();
        return ::testing::AssertionFailure() << "not killed by " << plan << ":\n"
                                             << ReadBytes(box.Root() / "trace.txt");
    }
    box.SetStartEnvironment({});
    return ::testing::AssertionSuccess();
}

// Whether the trace shows a sync of folder itself before the call that killed the handler.
bool FolderSyncedBeforeKill(const std::string& trace, const fs::path& folder) {
    const size_t kill = trace.find(" KILL");
    for (size_t at = trace.find(" sync "); at != std::string::npos && at < kill;
         at = trace.find(" sync ", at + 1)) {
        const size_t end = trace.find('\n', at);
        const std::string ending = " " + folder.string();
        if (end != std::string::npos && end >= ending.size() &&
            trace.compare(end - ending.size(), ending.size(), ending) == 0) {
            return true;
        }
    }
    return false;
}

// The tests run as this process's account, and as deployed: the handler under an account of
// its own, the files a writer account's.
class UnfinishedRuns : public ::testing::TestWithParam<RunAs> {
  protected:
    void SetUp() override {
        if (GetParam() == RunAs::ServiceAccount) {
            if (const auto why = WhyNoServiceAccounts()) {
                GTEST_SKIP() << *why;
            }
        }
    }
    // A file dropped by the writer (or, for the tester's own runs, by this process).
    void Drop(const fs::path& path, const std::string& bytes) const {
        if (GetParam() == RunAs::ServiceAccount) {
            WriteAsWriter(path, bytes, 0666, 0);
        } else {
            WriteBytes(path, bytes);
        }
    }
};

// A user's own "….xtp" is a name like any other: the start leaves it, and the rules skip it
// as the protocol says. What a killed run left under its temporary name is taken back, and a
// name too long for the temporary extension goes to the error folder once.
TEST_P(UnfinishedRuns, OnlyTheHandlersTemporaryNamesAreTakenBack) {
    HandlerSandbox box("e2e", GetParam());
    const RuleFolders rule = box.AddRule({.operation = "B64E"});
    Drop(rule.in / "a.txt", "taken when the run was killed");
    // Killed as its output is begun: nothing of it is durable or noted yet.
    ASSERT_TRUE(KilledAt(box, {rule.in, rule.out}, "create:1:kill"));
    ASSERT_EQ(Names(rule.in), std::vector<std::string>{"a.txt.xtp"});

    Drop(rule.in / "report.xtp", "a user's report");
    Drop(rule.in / "notes.txt.xtp", "a user's notes");
    const std::string longName = std::string(251, 'n') + ".txt";
    Drop(rule.in / longName, "too long a name");
    box.Start();
    // Two cycles at least after the last file was done with.
    ASSERT_TRUE(WaitUntil(
        [&] { return Names(rule.out).size() == 1 && Names(rule.error).size() == 1; }, 60s))
        << box.OperationsLog();
    const size_t records = box.Records().size();
    ASSERT_TRUE(box.WaitForRecords(records + 4)) << box.OperationsLog();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_EQ(Names(rule.in), (std::vector<std::string>{"notes.txt.xtp", "report.xtp"}));
    EXPECT_EQ(ReadBytes(rule.in / "report.xtp"), "a user's report");
    EXPECT_EQ(Names(rule.out), std::vector<std::string>{"a.txt.b64"});
    EXPECT_EQ(Names(rule.error), std::vector<std::string>{longName});
    const std::string log = box.OperationsLog();
    EXPECT_NE(log.find("File '" + (rule.in / "a.txt.xtp").string() +
                       "' left under its temporary name by an unfinished run was renamed back"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("report.xtp' left under"), std::string::npos) << log;
    const std::string errors = box.ErrorsLog();
    EXPECT_NE(errors.find("QCERT error 0xE171800A - File '" + (rule.in / "report.xtp").string() +
                          "' with temporate extension xtp was skipped"),
              std::string::npos)
        << errors;
    size_t tooLong = 0;
    for (size_t at = errors.find("Error 0xCE"); at != std::string::npos;
         at = errors.find("Error 0xCE", at + 1)) {
        ++tooLong;
    }
    EXPECT_EQ(tooLong, 1u) << errors;
}

// A file whose deletion failed after its success record stays under its temporary name, still
// the handler's, noted with the output it was made into: the next start deletes it, rather than
// skip it under that name at every cycle or handle it again.
TEST(UnfinishedRunsOfDeletion, AnInputThatCouldNotBeDeletedGoesAtTheNextStart) {
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "B64E"});
    box.SetProfileDword("Rename conf files", 1);
    WriteBytes(rule.in / "a.txt", "some bytes");
    StartWithFault(box, {rule.in}, "unlink:1:EIO");
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    ASSERT_NE(ReadBytes(box.Root() / "trace.txt").find("a.txt.xtp FAILED"), std::string::npos)
        << ReadBytes(box.Root() / "trace.txt");
    ASSERT_EQ(Names(rule.in), std::vector<std::string>{"a.txt.xtp"});

    box.SetStartEnvironment({});
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(2)) << box.HandlerStderr();
    // A pass over the rules in which a file given back would be handled.
    ASSERT_TRUE(box.WaitForCycles(1)) << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_TRUE(Names(rule.in).empty()) << box.ErrorsLog();
    EXPECT_EQ(Names(rule.out), std::vector<std::string>{"a.txt.b64"});
    EXPECT_EQ(ReadBytes(rule.out / "a.txt.b64"), "c29tZSBieXRlcw==");
    EXPECT_EQ(box.OperationsLog().find("renamed back"), std::string::npos) << box.OperationsLog();
    EXPECT_EQ(box.ErrorsLog().find("0xE171800A"), std::string::npos) << box.ErrorsLog();
}

// The same for an input whose outputs were a set (a detached signature and its data copy),
// taken on by the next rule before the restart: the set had appeared whole, so the next start
// deletes what is left of the input, and nothing is made twice.
TEST(UnfinishedRunsOfDeletion, AnInputOfAWholeSetThatCouldNotBeDeletedGoesAtTheNextStart) {
    HandlerSandbox box;
    box.AddCsProfile("Deletion RSA", "rsa-both");
    const RuleFolders sign = box.AddRule({.operation = "CDSG", .csProfile = "Deletion RSA"});
    const RuleFolders move = box.AddRule({.operation = "MOVE", .in = sign.out});
    WriteBytes(sign.in / "a.txt", "signed and moved on");
    StartWithFault(box, {sign.in}, "unlink:1:EIO");
    ASSERT_TRUE(WaitUntil([&] { return Names(move.out).size() == 2; }, 60s)) << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);
    ASSERT_EQ(Names(sign.in), std::vector<std::string>{"a.txt.xtp"})
        << ReadBytes(box.Root() / "trace.txt");

    box.SetStartEnvironment({});
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(2)) << box.HandlerStderr();
    // A pass over the rules in which a file given back would be handled.
    ASSERT_TRUE(box.WaitForCycles(1)) << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_TRUE(Names(sign.in).empty()) << box.OperationsLog();
    EXPECT_EQ(Names(move.out), (std::vector<std::string>{"a.txt", "a.txt.p7d"}));
    EXPECT_EQ(ReadBytes(move.out / "a.txt"), "signed and moved on");
    EXPECT_EQ(box.OperationsLog().find("renamed back"), std::string::npos) << box.OperationsLog();
    EXPECT_TRUE(Names(sign.error).empty()) << box.ErrorsLog();
}

// A pair taken in whole (a detached signature and its data, re-signed into one attached
// signature): killed between the removals of its two files, the next start removes the
// second as well, rather than give back half a pair that would wait for its partner.
TEST(UnfinishedRunsOfDeletion, APairKilledBetweenItsTwoRemovalsIsRemovedWhole) {
    HandlerSandbox box;
    box.AddCsProfile("Deletion RSA", "rsa-both");
    const RuleFolders rule = box.AddRule({.operation = "RESG", .csProfile = "Deletion RSA"});
    box.SetRuleString(rule.index, "ResignProfile", "Deletion RSA");
    box.SetRuleDword(rule.index, "In format det", 1);
    box.SetRuleDword(rule.index, "Out format det", 0);
    const std::string data = Pattern(5000, 9);
    WriteBytes(box.Root() / "data", data);
    WriteBytes(rule.in / "a.txt", data);
    OpensslSign(box.Root() / "data", rule.in / "a.txt.p7d", "rsa-sign", true, box.Root());
    ASSERT_TRUE(KilledAt(box, {rule.in}, "unlink:2:kill"));
    ASSERT_EQ(Names(rule.in).size(), 1u);
    ASSERT_EQ(Names(rule.out), std::vector<std::string>{"a.txt.p7s"});

    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(2)) << box.HandlerStderr();
    // A pass over the rules in which a file given back would be handled.
    ASSERT_TRUE(box.WaitForCycles(1)) << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_TRUE(Names(rule.in).empty()) << box.OperationsLog();
    EXPECT_EQ(Names(rule.out), std::vector<std::string>{"a.txt.p7s"});
    EXPECT_EQ(OpensslVerify(rule.out / "a.txt.p7s", box.Root()), data);
    EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
}

// As deployed, a writer account's file that a killed run left under its temporary name, and
// that was written moments before the restart: nothing but its modification time can tell that
// nobody holds it, so the start cannot give its name back yet. It does so at a later pass of
// the rules, once the file is free, instead of leaving it skipped until the next start.
TEST(UnfinishedRunsAsDeployed, ATemporaryNameTooFreshAtTheStartIsGivenBackLater) {
    if (const auto why = WhyNoServiceAccounts()) {
        GTEST_SKIP() << *why;
    }
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    const RuleFolders rule = box.AddRule({.operation = "B64E"});
    WriteAsWriter(rule.in / "a.txt", "some bytes", 0644, 0);
    // Killed as its output is begun: nothing of it is durable or noted yet.
    ASSERT_TRUE(KilledAt(box, {rule.in, rule.out}, "create:1:kill"));
    ASSERT_EQ(Names(rule.in), std::vector<std::string>{"a.txt.xtp"});
    // Written just now, as far as anyone can tell.
    fs::last_write_time(rule.in / "a.txt.xtp", fs::file_time_type::clock::now());

    box.Start();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(rule.out / "a.txt.b64"); }, 30s))
        << box.OperationsLog() << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_TRUE(Names(rule.in).empty());
    EXPECT_EQ(ReadBytes(rule.out / "a.txt.b64"), "c29tZSBieXRlcw==");
    EXPECT_NE(box.OperationsLog().find("File '" + (rule.in / "a.txt.xtp").string() +
                                       "' left under its temporary name by an unfinished run "
                                       "was renamed back"),
              std::string::npos)
        << box.OperationsLog();
}

// UNPK stages its files under hidden names in the folders they go to; a kill among them
// leaves those, at every depth, and the start removes them, and only them: an archive's own
// entry that looks like one, and such a file dropped by a user, stay.
TEST(UnfinishedRunsOfUnpacking, StagedEntriesAreRemovedAtAnyDepthAndLookalikesStay) {
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "UNPK"});
    const fs::path first = box.Root() / "first";
    fs::create_directories(first / "keep");
    WriteBytes(first / "keep" / kLookalike, "an entry of an archive");
    ZipFolder(first, rule.in / "first.zip");
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog();
    ASSERT_EQ(box.Stop(), 0);
    ASSERT_EQ(Tree(rule.out), std::vector<std::string>{"keep/" + std::string(kLookalike)});
    WriteBytes(rule.out / kLookalike, "a user's file");

    const fs::path second = box.Root() / "second";
    std::vector<std::string> entries;
    for (const char* folder : {"a", "a/b", "a/b/c"}) {
        fs::create_directories(second / folder);
        for (int i = 0; i < 3; ++i) {
            const std::string name = std::string(folder) + "/f" + std::to_string(i) + ".txt";
            WriteBytes(second / name, Pattern(3000, static_cast<uint32_t>(entries.size())));
            entries.push_back(name);
        }
    }
    ZipFolder(second, rule.in / "second.zip");
    // Killed among the creations of its hidden files and their folders: none is named yet.
    ASSERT_TRUE(KilledAt(box, {rule.out}, "create:30:kill"));
    size_t hidden = 0;
    for (const auto& name : Tree(rule.out)) {
        hidden += name.find(".daskel-part") != std::string::npos &&
                  name.find(kLookalike) == std::string::npos;
    }
    ASSERT_GE(hidden, 5u) << "the kill came too early to leave staged files";

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog();
    ASSERT_EQ(box.Stop(), 0);
    std::vector<std::string> expected = entries;
    expected.push_back(kLookalike);
    expected.push_back("keep/" + std::string(kLookalike));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Tree(rule.out), expected);
    for (const auto& name : entries) {
        EXPECT_EQ(ReadBytes(rule.out / name), ReadBytes(second / name)) << name;
    }
    EXPECT_EQ(ReadBytes(rule.out / kLookalike), "a user's file");
    EXPECT_TRUE(Names(rule.error).empty());
}

// The entries of a ZIP archive as the unzip command reads them, each with its content.
std::map<std::string, std::string> Unzipped(const fs::path& archive, const fs::path& work) {
    const fs::path folder = work / "unzipped";
    fs::remove_all(folder);
    EXPECT_EQ(RunProgram({"unzip", "-q", archive.string(), "-d", folder.string()}), 0) << archive;
    std::map<std::string, std::string> entries;
    for (const auto& name : Tree(folder)) {
        entries[name] = ReadBytes(folder / name);
    }
    return entries;
}

// count files of distinct sizes and contents in folder, by name.
std::map<std::string, std::string> DropSources(const fs::path& folder, int count) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        files[name] = Pattern(2000 + static_cast<size_t>(i), static_cast<uint32_t>(i));
        WriteBytes(folder / name, files[name]);
    }
    return files;
}

// Started again after a kill: the input folder empties, and the one archive "pack.zip" holds
// every file once, none in the error folder.
void PackedOnceAfterAStart(HandlerSandbox& box, const RuleFolders& rule,
                           const std::map<std::string, std::string>& files) {
    box.Start();
    ASSERT_TRUE(WaitUntil([&] { return Names(rule.in).empty(); }, 60s))
        << box.OperationsLog() << box.HandlerStderr();
    EXPECT_TRUE(box.WaitForCycles(1));
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_EQ(Names(rule.out), std::vector<std::string>{"pack.zip"}) << box.OperationsLog();
    EXPECT_EQ(Unzipped(rule.out / "pack.zip", box.Root()), files);
    EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
}

// PACK notes its archive with the sources it holds before the archive has its name, and
// records it before the sources go. Killed at the first deletion of its sources, and at a
// later one, then started again: the start deletes the sources that are left rather than pack
// them into a second archive. One archive, every file in it once, one record of it.
TEST(UnfinishedRunsOfPacking, AKillAmongTheSourcesDeletionsLeavesOneArchiveOfEveryFileOnce) {
    constexpr int kFiles = 16;
    for (const std::string plan : {"unlink:1:kill", "unlink:7:kill"}) {
        SCOPED_TRACE(plan);
        HandlerSandbox box;
        box.SetProfileDword("Rename conf files", 1);
        const RuleFolders rule = box.AddRule({.operation = "PACK"});
        box.SetRuleString(rule.index, "ArchName", "pack");
        const std::map<std::string, std::string> files = DropSources(rule.in, kFiles);
        ASSERT_TRUE(KilledAt(box, {rule.in}, plan));
        ASSERT_EQ(Names(rule.out), std::vector<std::string>{"pack.zip"});

        ASSERT_NO_FATAL_FAILURE(PackedOnceAfterAStart(box, rule, files));
        // Its one record, written before the first deletion.
        const std::string told = "to archive '" + (rule.out / "pack.zip").string() + "' (size: ";
        const std::string operations = box.OperationsLog();
        const size_t first = operations.find(told);
        EXPECT_NE(first, std::string::npos) << operations;
        EXPECT_EQ(operations.find(told, first + 1), std::string::npos) << operations;
    }
}

// PACK marks its sources in the journal a run at a time, with one sync for the run, before the
// first of them takes its temporary name, and no sync of the journal comes between their
// renames. Killed before the first rename, and among them, then started again: every file
// renamed gets its name back, and all are packed once, into one archive.
TEST(UnfinishedRunsOfPacking, AKillAmongTheSourcesRenamesLeavesOneArchiveOfEveryFileOnce) {
    constexpr int kFiles = 16;
    // The start writes the journal anew (two renames in its folder) before the first source's.
    constexpr int kStartRenames = 2;
    for (const int renamed : {0, 6}) {
        SCOPED_TRACE(std::to_string(renamed) + " sources renamed");
        HandlerSandbox box;
        const RuleFolders rule = box.AddRule({.operation = "PACK"});
        box.SetRuleString(rule.index, "ArchName", "pack");
        const std::map<std::string, std::string> files = DropSources(rule.in, kFiles);
        const fs::path journals = box.Root() / "state" / "daskel" / "recovery";
        const std::string plan = "rename:" + std::to_string(kStartRenames + renamed + 1) + ":kill";
        ASSERT_TRUE(KilledAt(box, {rule.in, journals}, plan));

        // The kill came at a source's rename; the journal, once written anew by the start, was
        // synced before the first source's rename and not since.
        const std::string trace = ReadBytes(box.Root() / "trace.txt");
        size_t sourceRenames = 0;
        int journalRenames = 0;
        size_t syncsBefore = 0;
        size_t syncsAmong = 0;
        bool killedAtSource = false;
        for (const auto& line : Lines(trace)) {
            const bool source = line.find(" " + rule.in.string() + "/") != std::string::npos;
            if (line.ends_with(" KILL")) {
                killedAtSource = source && line.find(" rename ") != std::string::npos;
                break;
            }
            const bool journal = line.find(" " + journals.string() + "/") != std::string::npos;
            if (line.find(" rename ") != std::string::npos) {
                sourceRenames += source;
                journalRenames += journal;
            } else if (line.find(" sync ") != std::string::npos && journal &&
                       journalRenames >= kStartRenames) {
                ++(sourceRenames == 0 ? syncsBefore : syncsAmong);
            }
        }
        ASSERT_TRUE(killedAtSource) << trace;
        EXPECT_EQ(sourceRenames, static_cast<size_t>(renamed)) << trace;
        EXPECT_GE(syncsBefore, 1u) << trace;
        EXPECT_EQ(syncsAmong, 0u) << "the journal was synced between the renames:\n" << trace;

        ASSERT_NO_FATAL_FAILURE(PackedOnceAfterAStart(box, rule, files));
    }
}

// A file that moves on whole (MOVE, and CHCK without its report) is noted before it has its new
// name, and that name is synced before its record. Killed right after the rename, the next start
// completes the move and records it: the file delivered once, never without a record.
TEST(UnfinishedRunsOfMoving, AKillAfterTheRenameIsCompletedWithARecord) {
    struct MoveCase {
        const char* operation;
        const char* name;
    };
    for (const MoveCase& c : {MoveCase{"MOVE", "a.txt"}, MoveCase{"CHCK", "a.txt.p7s"}}) {
        SCOPED_TRACE(c.operation);
        HandlerSandbox box;
        box.AddCsProfile("Moving RSA", "rsa-both");
        const RuleFolders rule = box.AddRule({.operation = c.operation, .csProfile = "Moving RSA"});
        const std::string data = Pattern(3000, 5);
        WriteBytes(box.Root() / "data", data);
        if (std::string(c.operation) == "CHCK") {
            OpensslSign(box.Root() / "data", rule.in / c.name, "rsa-sign", false, box.Root());
        } else {
            WriteBytes(rule.in / c.name, data);
        }
        const std::string bytes = ReadBytes(rule.in / c.name);
        // The first sync in the output folder is its own, after the rename into it.
        ASSERT_TRUE(KilledAt(box, {rule.out}, "sync:1:kill"));
        ASSERT_EQ(Names(rule.out), std::vector<std::string>{c.name});
        EXPECT_EQ(box.OperationsLog().find("Rule 1."), std::string::npos) << "recorded already";

        box.Start();
        ASSERT_TRUE(box.WaitForCycles(1)) << box.HandlerStderr();
        ASSERT_EQ(box.Stop(), 0);
        EXPECT_EQ(Names(rule.out), std::vector<std::string>{c.name});
        EXPECT_EQ(ReadBytes(rule.out / c.name), bytes);
        EXPECT_TRUE(Names(rule.in).empty());
        EXPECT_TRUE(Names(rule.error).empty());
        EXPECT_NE(box.OperationsLog().find("were completed: '" + (rule.out / c.name).string()),
                  std::string::npos)
            << box.OperationsLog();
    }
}

// A folder of the given depth below root, each level a long name: the paths below it make long
// lines in the journal, so that it grows past the size that sets off its compaction within a
// few hundred files.
fs::path DeepFolder(HandlerSandbox& box, const fs::path& root, int levels, bool drop) {
    fs::path folder = root;
    for (int level = 0; level < levels; ++level) {
        folder /= std::string(220, static_cast<char>('a' + level));
    }
    if (drop) {
        box.MakeDropFolder(folder);
    } else {
        box.MakeHandlerFolder(folder);
    }
    return folder;
}

// Whether the journal was written anew (compacted) while the run went on, before its kill: its
// folder saw a rename after the two of the start.
bool CompactedBeforeKill(const std::string& trace, const fs::path& journals) {
    size_t renames = 0;
    for (const auto& line : Lines(trace)) {
        if (line.ends_with(" KILL")) {
            break;
        }
        renames += line.find(" rename ") != std::string::npos &&
                   line.find(journals.string() + "/") != std::string::npos;
    }
    return renames > 2;
}

// Every line the journal is given survives its compaction, the one that set it off included:
// PACK and UNPK killed after the journal was compacted in the middle of their work leave no
// file under its temporary name and no hidden work file once started again.
TEST(UnfinishedRunsAfterACompaction, PackingLeavesNoTemporaryName) {
    HandlerSandbox box;
    const fs::path in = DeepFolder(box, box.Root() / "deep-in", 3, true);
    const RuleFolders rule = box.AddRule({.operation = "PACK", .in = in});
    box.SetRuleString(rule.index, "ArchName", "pack");
    constexpr int kFiles = 1400;
    for (int i = 0; i < kFiles; ++i) {
        WriteBytes(in / (std::string(200, 'f') + std::to_string(i)), std::to_string(i));
    }
    const fs::path journals = box.Root() / "state" / "daskel" / "recovery";
    ASSERT_TRUE(KilledAt(box, {in, journals}, "rename:1360:kill"));
    ASSERT_TRUE(CompactedBeforeKill(ReadBytes(box.Root() / "trace.txt"), journals))
        << "the journal was not compacted before the kill";

    box.Start();
    ASSERT_TRUE(WaitUntil([&] { return Names(in).empty(); }, 120s))
        << Names(in).size() << " files left, such as " << Names(in).front();
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_EQ(Names(rule.out), std::vector<std::string>{"pack.zip"});
    EXPECT_EQ(Unzipped(rule.out / "pack.zip", box.Root()).size(), static_cast<size_t>(kFiles));
}

TEST(UnfinishedRunsAfterACompaction, UnpackingLeavesNoHiddenWorkFile) {
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "UNPK"});
    const fs::path out = DeepFolder(box, box.Root() / "deep-out", 5, false);
    box.SetRuleString(rule.index, "Path Out", out.string());
    const fs::path entries = box.Root() / "entries";
    constexpr int kEntries = 1300;
    fs::create_directories(entries);
    for (int i = 0; i < kEntries; ++i) {
        WriteBytes(entries / (std::string(200, 'e') + std::to_string(i)), std::to_string(i));
    }
    ZipFolder(entries, rule.in / "entries.zip");
    const fs::path journals = box.Root() / "state" / "daskel" / "recovery";
    ASSERT_TRUE(KilledAt(box, {out, journals}, "create:1280:kill"));
    ASSERT_TRUE(CompactedBeforeKill(ReadBytes(box.Root() / "trace.txt"), journals))
        << "the journal was not compacted before the kill";

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog();
    ASSERT_EQ(box.Stop(), 0);
    const std::vector<std::string> left = Tree(out);
    EXPECT_EQ(left.size(), static_cast<size_t>(kEntries));
    for (const auto& name : left) {
        EXPECT_EQ(name.find("daskel-part"), std::string::npos) << name;
    }
    EXPECT_TRUE(Names(rule.in).empty());
}

// Two profiles of one account may share output folders. Profile A's UNPK is stopped in the
// middle of staging an archive's 400 entries under hidden names; profile B, whose MOVE rule
// writes into the same folder, starts, works and stops; A goes on: nothing of A's was taken.
// (What a start leaves of a running profile's private temporary files is told by the
// engine's tests.)
TEST_P(UnfinishedRuns, AStartRemovesNothingOfAProfileThatWorks) {
    HandlerSandbox a("a", GetParam());
    const RuleFolders unpack = a.AddRule({.operation = "UNPK"});
    HandlerSandbox b(a, "b");
    const RuleFolders move = b.AddRule({.operation = "MOVE"});
    b.SetRuleString(move.index, "Path Out", unpack.out.string());

    const fs::path staging = a.Root() / "staging";
    fs::create_directories(staging);
    std::vector<std::string> expected = {"moved.txt"};
    for (int i = 0; i < 400; ++i) {
        const std::string name = "e" + std::to_string(i) + ".txt";
        WriteBytes(staging / name, Pattern(512, static_cast<uint32_t>(i)));
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    ZipFolder(staging, a.Root() / "many.zip");
    Drop(unpack.in / "many.zip", ReadBytes(a.Root() / "many.zip"));

    StartWithFault(a, {unpack.out}, "create:200:stop");
    ASSERT_TRUE(a.WaitUntilStopped(120s)) << ReadBytes(a.Root() / "trace.txt");
    Drop(move.in / "moved.txt", "B's file");
    b.Start();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(unpack.out / "moved.txt"); }, 60s))
        << b.OperationsLog() << b.HandlerStderr();
    ASSERT_EQ(b.Stop(), 0);

    a.Continue();
    ASSERT_TRUE(WaitUntil([&] { return Names(unpack.in).empty(); }, 60s))
        << a.OperationsLog() << a.HandlerStderr();
    ASSERT_EQ(a.Stop(), 0);
    const std::vector<std::string> found = Tree(unpack.out);
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                        std::back_inserter(missing));
    std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    EXPECT_EQ(missing, std::vector<std::string>{}) << a.ErrorsLog() << b.ErrorsLog();
    EXPECT_EQ(extra, std::vector<std::string>{});
    for (int i = 0; i < 400; i += 57) {
        const std::string name = "e" + std::to_string(i) + ".txt";
        EXPECT_EQ(ReadBytes(unpack.out / name), ReadBytes(staging / name)) << name;
    }
    EXPECT_TRUE(Names(unpack.error).empty()) << a.ErrorsLog();
    EXPECT_NE(a.OperationsLog().find("| Success | Rule 1"), std::string::npos) << a.OperationsLog();
}

constexpr const char* kBatchIdentity = "rsa-both";

// An ENCR rule whose files are encrypted for the identity that can decrypt them again.
RuleFolders AddBatchEncryption(HandlerSandbox& box) {
    box.AddCsProfile("Batch RSA", kBatchIdentity);
    return box.AddRule(
        {.operation = "ENCR",
         .csProfile = "Batch RSA",
         .recipients = {zorp1test::TestPki::Get().Identity(kBatchIdentity).subject}});
}

// The outputs of several files share one sync of their folder, and only after it are the
// inputs deleted and their records written; each file's output is noted with its input before
// the names are given. Killed at the first deletion (right after that sync) and at a later one
// (some records written, some not), then started again: the start deletes the inputs whose
// outputs were delivered instead of handling them again (no conflict, nothing in the error
// folder), and each output decrypts to its file; no hidden or temporary name is left.
TEST_P(UnfinishedRuns, AKillBetweenABatchsNamesAndItsDeletionsCompletesTheBatch) {
    constexpr int kFiles = 6;
    const auto content = [](int i) {
        return Pattern(4096 + static_cast<size_t>(i), static_cast<uint32_t>(40 + i));
    };
    for (const std::string plan : {"unlink:1:kill", "unlink:3:kill"}) {
        SCOPED_TRACE(plan);
        HandlerSandbox box("e2e", GetParam());
        const RuleFolders rule = AddBatchEncryption(box);
        for (int i = 0; i < kFiles; ++i) {
            Drop(rule.in / ("f" + std::to_string(i) + ".txt"), content(i));
        }
        ASSERT_TRUE(KilledAt(box, {rule.in, rule.out}, plan));
        EXPECT_TRUE(FolderSyncedBeforeKill(ReadBytes(box.Root() / "trace.txt"), rule.out))
            << ReadBytes(box.Root() / "trace.txt");

        box.Start();
        ASSERT_TRUE(WaitUntil([&] { return Names(rule.in).empty(); }, 60s))
            << box.OperationsLog() << box.HandlerStderr();
        ASSERT_EQ(box.Stop(), 0);
        EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
        EXPECT_EQ(box.ErrorsLog().find("Error 0x50"), std::string::npos) << box.ErrorsLog();
        EXPECT_EQ(Names(rule.out).size(), static_cast<size_t>(kFiles)) << box.OperationsLog();
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            EXPECT_EQ(OpensslDecrypt(rule.out / (name + ".p7e"), kBatchIdentity, box.Root()),
                      content(i))
                << name;
        }
    }
}

// The outputs of a batch are made durable together before any of them is named. Killed at the
// first sync in the output folder, the handler has named nothing there yet; started again, it
// delivers every file.
TEST_P(UnfinishedRuns, AKillBeforeTheOutputsAreDurableHasNamedNone) {
    constexpr int kFiles = 4;
    HandlerSandbox box("e2e", GetParam());
    const RuleFolders rule = AddBatchEncryption(box);
    for (int i = 0; i < kFiles; ++i) {
        Drop(rule.in / ("f" + std::to_string(i) + ".txt"), Pattern(3000, 60 + i));
    }
    ASSERT_TRUE(KilledAt(box, {rule.out}, "sync:1:kill"));
    for (const auto& name : Names(rule.out)) {
        EXPECT_NE(name.find("daskel-part"), std::string::npos) << "named before it was durable";
    }

    box.Start();
    ASSERT_TRUE(WaitUntil([&] { return Names(rule.in).empty(); }, 60s))
        << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_EQ(Names(rule.out).size(), static_cast<size_t>(kFiles)) << box.OperationsLog();
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        EXPECT_EQ(OpensslDecrypt(rule.out / (name + ".p7e"), kBatchIdentity, box.Root()),
                  Pattern(3000, 60 + i))
            << name;
    }
    EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
}

// The journal is the condition of renaming. Where it cannot be written (its file system full;
// a service account without a home, as `useradd -r` makes one, and no XDG_STATE_HOME) no file
// takes its temporary name: each stays under its own with a record naming the journal, or the
// profile does not start and says where and what to set. A kill then strands nothing, and once
// the journal can be written every file is handled.
enum class JournalTrouble { FullFileSystem, NoHome };
void PrintTo(JournalTrouble trouble, std::ostream* os) {
    *os << (trouble == JournalTrouble::FullFileSystem ? "its file system full" : "no home");
}

class UnwritableJournals : public ::testing::TestWithParam<JournalTrouble> {
  protected:
    void SetUp() override {
        if (const auto why = WhyNoServiceAccounts()) {
            GTEST_SKIP() << *why;
        }
    }
};

// Writes until the file system is full.
void Fill(const fs::path& file) {
    const std::string block(4096, 'f');
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 100000 && out.write(block.data(), block.size()) && out.flush(); ++i) {
    }
}

TEST_P(UnwritableJournals, NothingIsStrandedByAKill) {
    const bool full = GetParam() == JournalTrouble::FullFileSystem;
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    const RuleFolders rule = AddBatchEncryption(box);
    std::vector<std::string> trouble = {"XDG_STATE_HOME=", "HOME=/nonexistent"};
    fs::path journals = "/nonexistent/.local/state/daskel/recovery";
    fs::path filler;
    if (full) {
        std::string why;
        const auto state = box.MountSecondFileSystem("small-state", &why, "64k");
        if (!state) {
            GTEST_SKIP() << why;
        }
        trouble = {"XDG_STATE_HOME=" + state->string()};
        journals = *state / "daskel" / "recovery";
        // Started once, the profile's journal is made; then its file system fills up.
        box.SetStartEnvironment(trouble);
        box.Start();
        ASSERT_TRUE(box.WaitForStartRecord(1)) << box.HandlerStderr();
        ASSERT_EQ(box.Stop(), 0);
        filler = *state / "filler";
        Fill(filler);
    }
    const auto content = [](int i) { return Pattern(5000, static_cast<uint32_t>(80 + i)); };
    for (int i = 0; i < 2; ++i) {
        WriteAsWriter(rule.in / ("f" + std::to_string(i) + ".txt"), content(i), 0644, 0);
    }
    // Killed at the second rename below the rule's folders, should a file take its temporary
    // name (the rename of its output comes next); else ended once each file was told.
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + rule.in.string() + ":" + rule.out.string(),
                        "DASKEL_FAULT_TRACE=" + (box.Root() / "trace.txt").string(),
                        "DASKEL_FAULT_PLAN=rename:2:kill"});
    environment.insert(environment.end(), trouble.begin(), trouble.end());
    box.SetStartEnvironment(environment);
    box.Start();
    const std::string told = "Recovery journal '" + journals.string();
    const auto toldOfBoth = [&] {
        const std::string errors = box.ErrorsLog();
        const size_t first = errors.find(told);
        return first != std::string::npos && errors.find(told, first + 1) != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] { return box.WaitForExit(0ms) || toldOfBoth(); }, 60s))
        << box.ErrorsLog();
    if (box.Running()) {
        box.Kill();
    }
    EXPECT_EQ(Names(rule.in), (std::vector<std::string>{"f0.txt", "f1.txt"})) << box.ErrorsLog();
    EXPECT_TRUE(Names(rule.out).empty());
    const std::string errors = box.ErrorsLog();
    if (full) {
        EXPECT_NE(errors.find("| Error 0x70 - There is not enough space on the disk. Rule 1. "
                              "Rename file '" +
                              (rule.in / "f0.txt").string() +
                              "' (size: 5000) to temporate "
                              "format '" +
                              (rule.in / "f0.txt.xtp").string() + "'. " + told),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("cannot be written. File remains in Input directory with name '" +
                              (rule.in / "f1.txt").string() + "'"),
                  std::string::npos)
            << errors;
    } else {
        const std::string refusal = "Recovery journal cannot be kept in folder '" +
                                    journals.string() +
                                    "': set XDG_STATE_HOME to a folder that the handler's "
                                    "account may write (StateDirectory= in a systemd unit)";
        EXPECT_NE(errors.find(refusal), std::string::npos) << errors;
        EXPECT_NE(box.HandlerStderr().find(refusal), std::string::npos) << box.HandlerStderr();
    }

    if (full) {
        fs::remove(filler);
        box.SetStartEnvironment(trouble);
    } else {
        box.SetStartEnvironment({});
    }
    box.Start();
    ASSERT_TRUE(WaitUntil([&] { return Names(rule.in).empty(); }, 60s))
        << box.ErrorsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
    EXPECT_EQ(Names(rule.out), (std::vector<std::string>{"f0.txt.p7e", "f1.txt.p7e"}));
    for (int i = 0; i < 2; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        EXPECT_EQ(OpensslDecrypt(rule.out / (name + ".p7e"), kBatchIdentity, box.Root()),
                  content(i))
            << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Troubles, UnwritableJournals,
                         ::testing::Values(JournalTrouble::FullFileSystem, JournalTrouble::NoHome),
                         [](const ::testing::TestParamInfo<JournalTrouble>& info) {
                             return std::string(info.param == JournalTrouble::FullFileSystem
                                                    ? "FullFileSystem"
                                                    : "NoHome");
                         });

// The outputs of a batch are made durable each by its own data sync: one that fails fails
// its file alone, which goes to the error folder with the error, while the others appear, each
// only after its own sync.
TEST(BatchSyncs, AnOutputsFailedSyncFailsItsFileAlone) {
    constexpr int kFiles = 4;
    HandlerSandbox box;
    const RuleFolders rule = AddBatchEncryption(box);
    for (int i = 0; i < kFiles; ++i) {
        WriteBytes(rule.in / ("f" + std::to_string(i) + ".txt"), Pattern(3000, 70 + i));
    }
    StartWithFault(box, {rule.out}, "sync:1:EIO");
    ASSERT_TRUE(box.WaitForRecords(kFiles)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    const std::string trace = ReadBytes(box.Root() / "trace.txt");
    const size_t failed = trace.find(" FAILED ");
    ASSERT_NE(failed, std::string::npos) << trace;
    // The syncs run side by side: the failed one is whichever came first, a hidden name
    // ".f<i>.txt.p7e.<random>.daskel-part".
    const size_t hiddenAt = trace.rfind("/.f", failed);
    ASSERT_NE(hiddenAt, std::string::npos) << trace;
    const std::string failedName = trace.substr(hiddenAt + 2, 6);
    EXPECT_EQ(Names(rule.error), std::vector<std::string>{failedName}) << trace;
    EXPECT_NE(box.ErrorsLog().find("Error 0x45D - "), std::string::npos) << box.ErrorsLog();
    std::vector<std::string> delivered;
    for (int i = 0; i < kFiles; ++i) {
        if (const std::string name = "f" + std::to_string(i) + ".txt"; name != failedName) {
            delivered.push_back(name);
        }
    }
    ASSERT_EQ(delivered.size(), kFiles - 1u) << failedName;
    EXPECT_EQ(Names(rule.out).size(), delivered.size()) << trace;
    for (const auto& name : delivered) {
        EXPECT_EQ(OpensslDecrypt(rule.out / (name + ".p7e"), kBatchIdentity, box.Root()),
                  Pattern(3000, 70 + (name[1] - '0')))
            << name;
        // Its hidden name synced by itself before it was renamed to this one.
        const size_t renamed = trace.find("/" + name + ".p7e");
        const size_t hidden = trace.rfind("/." + name + ".p7e.", renamed);
        ASSERT_NE(renamed, std::string::npos) << trace;
        ASSERT_NE(hidden, std::string::npos) << trace;
        const size_t lineStart = trace.rfind('\n', hidden) + 1;
        const std::string syncLine = trace.substr(lineStart, hidden - lineStart);
        EXPECT_NE(syncLine.find(" sync "), std::string::npos)
            << name << " not synced by itself before its name:\n"
            << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, UnfinishedRuns,
                         ::testing::Values(RunAs::Tester, RunAs::ServiceAccount),
                         [](const ::testing::TestParamInfo<RunAs>& info) {
                             return std::string(info.param == RunAs::Tester ? "Tester"
                                                                            : "ServiceAccount");
                         });

}  // namespace
}  // namespace daskel::e2e
