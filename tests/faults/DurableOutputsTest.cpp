// Outputs made durable as often as they must be and no more, and never taken for durable when
// they are not, through the real handler: the fault injector (LD_PRELOAD) traces every sync,
// link and rename in the output folders, fails one sync of a folder, or leaves the handler no
// thread to sync a batch's data on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FaultedHandler.h"
#include "HandlerSandbox.h"

using namespace std::chrono_literals;

namespace daskel::e2e {
namespace {

constexpr size_t kFiles = 8;

// One traced call: "<n in all> <kind> <n of kind> <function> <path> [<what was done>]".
struct Call {
    std::string kind;
    std::string function;
    fs::path path;
    std::string done;
};

std::vector<Call> ReadTrace(const fs::path& trace) {
    std::vector<Call> calls;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string n, k;
        Call call;
        fields >> n >> call.kind >> k >> call.function;
        std::string rest;
        std::getline(fields, rest);
        rest.erase(0, rest.find_first_not_of(' '));
        for (const char* done : {" FAILED", " STOP", " KILL"}) {
            if (const size_t at = rest.find(done); at != std::string::npos) {
                call.done = rest.substr(at + 1);
                rest.erase(at);
            }
        }
        call.path = rest;
        calls.push_back(call);
    }
    return calls;
}

bool Below(const fs::path& path, const fs::path& folder) {
    return path.parent_path() == folder;
}

// What the outputs of one folder cost: syncs of their data, syncs of the folder, and the
// final names given (hidden work names and temporary names of inputs aside); every folder sync
// serves names given since the one before, and no more data syncs were made for them than names
// given.
struct Costs {
    size_t dataSyncs = 0;
    size_t folderSyncs = 0;
    size_t names = 0;
};

Costs CostsIn(const std::vector<Call>& calls, const fs::path& folder) {
    Costs total;
    size_t dataSince = 0;
    size_t namesSince = 0;
    for (const Call& call : calls) {
        // One sync of the file system (through any file or folder of it) stands for data.
        if (call.kind == "sync" && call.path == folder && call.function != "syncfs") {
            EXPECT_GE(namesSince, 1u) << "a sync of " << folder << " that names nothing";
            EXPECT_LE(dataSince, namesSince) << "more data syncs than outputs in " << folder;
            ++total.folderSyncs;
            dataSince = namesSince = 0;
        } else if (call.kind == "sync" && (Below(call.path, folder) || call.path == folder)) {
            ++total.dataSyncs;
            ++dataSince;
        } else if ((call.kind == "rename" || call.kind == "link") && Below(call.path, folder) &&
                   call.path.filename().string()[0] != '.' &&
                   call.path.extension() != ".xtp") {  // a next rule's input taken up
            ++total.names;
            ++namesSince;
        }
    }
    EXPECT_EQ(dataSince, 0u) << "data synced in " << folder << " after its last folder sync";
    return total;
}

struct Chain {
    const char* what;
    const char* first;  // makes the second's inputs
    const char* second;
    int zipFile;
};

void PrintTo(const Chain& c, std::ostream* os) {
    *os << c.what;
}

class StagedOnce : public ::testing::TestWithParam<Chain> {};

// Small files through each codec of our own and back: one data sync each at most (one sync of
// the file system serves them all where it can) and one sync of the folder for the names a
// batch gave in it; no output is staged twice (a hidden file synced and named inside the
// name the task reserved).
TEST_P(StagedOnce, CodecOutputsCostOneDataSyncEachAndAFolderSyncPerBatch) {
    const Chain& c = GetParam();
    HandlerSandbox box;
    const RuleFolders first = box.AddRule({.operation = c.first, .zipFile = c.zipFile});
    const RuleFolders second =
        box.AddRule({.operation = c.second, .zipFile = c.zipFile, .in = first.out});
    std::vector<std::string> contents;
    for (size_t i = 0; i < kFiles; ++i) {
        contents.push_back(Pattern(3000 + i, static_cast<uint32_t>(i + 1)));
        WriteBytes(first.in / ("f" + std::to_string(i) + ".txt"), contents.back());
    }
    const fs::path trace = box.Root() / "trace.txt";
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + first.out.string() + ":" + second.out.string(),
                        "DASKEL_FAULT_TRACE=" + trace.string()});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(2 * kFiles)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();
    EXPECT_EQ(box.ErrorsLog().find("Rule "), std::string::npos) << box.ErrorsLog();
    ASSERT_EQ(Names(second.out).size(), kFiles) << box.OperationsLog();
    for (size_t i = 0; i < kFiles; ++i) {
        EXPECT_TRUE(ReadBytes(second.out / ("f" + std::to_string(i) + ".txt")) == contents[i]);
    }

    const std::vector<Call> calls = ReadTrace(trace);
    for (const fs::path& folder : {first.out, second.out}) {
        const Costs costs = CostsIn(calls, folder);
        EXPECT_EQ(costs.names, kFiles) << folder;
        EXPECT_LE(costs.dataSyncs, kFiles) << folder;
        EXPECT_LE(costs.folderSyncs, kFiles) << folder;
        std::cout << c.what << " " << folder.filename() << ": " << costs.dataSyncs
                  << " data syncs and " << costs.folderSyncs << " folder syncs for " << kFiles
                  << " files\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, StagedOnce,
                         ::testing::Values(Chain{"Base64 and back", "B64E", "B64D", 0},
                                           Chain{"ZIP and back", "ARCH", "UNAR", 1},
                                           Chain{"gzip and back", "ARCH", "UNAR", 2}));

// The archive of tree unpacked by the handler (UNPK) with the fault injector tracing its output
// folder; calls is the trace.
void UnpackTraced(HandlerSandbox& box, const RuleFolders& rule, const fs::path& tree,
                  std::vector<Call>& calls) {
    ZipFolder(tree, box.Root() / "tree.zip");
    WriteBytes(rule.in / "tree.zip", ReadBytes(box.Root() / "tree.zip"));
    const fs::path trace = box.Root() / "trace.txt";
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(), {"DASKEL_FAULT_ROOTS=" + rule.out.string(),
                                           "DASKEL_FAULT_TRACE=" + trace.string()});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();
    ASSERT_EQ(box.ErrorsLog().find("Rule "), std::string::npos) << box.ErrorsLog();
    calls = ReadTrace(trace);
}

// An archive of small files unpacked: one data sync each at most (one sync of the file system
// serves them all where it can) and one sync of the folder for all their names.
TEST(UnpackedOnce, SmallEntriesCostOneDataSyncEachAndOneFolderSync) {
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "UNPK"});
    const fs::path tree = box.Root() / "tree";
    fs::create_directories(tree);
    std::vector<std::string> contents;
    for (size_t i = 0; i < kFiles; ++i) {
        contents.push_back(Pattern(3000 + i, static_cast<uint32_t>(i + 1)));
        WriteBytes(tree / ("f" + std::to_string(i) + ".txt"), contents.back());
    }
    std::vector<Call> calls;
    ASSERT_NO_FATAL_FAILURE(UnpackTraced(box, rule, tree, calls));
    ASSERT_EQ(Names(rule.out).size(), kFiles) << box.OperationsLog();
    for (size_t i = 0; i < kFiles; ++i) {
        EXPECT_TRUE(ReadBytes(rule.out / ("f" + std::to_string(i) + ".txt")) == contents[i]);
    }

    const Costs costs = CostsIn(calls, rule.out);
    EXPECT_EQ(costs.names, kFiles);
    EXPECT_LE(costs.dataSyncs, kFiles);
    EXPECT_EQ(costs.folderSyncs, 1u);
    std::cout << "UNPK: " << costs.dataSyncs << " data syncs and " << costs.folderSyncs
              << " folder syncs for " << kFiles << " files\n";
}

// The folders an archive's entries needed are new names in their own parent folders: those are
// synced too, after the last name given below them, or a power cut may take the folder and
// every file in it.
TEST(UnpackedOnce, FoldersItCreatedAreSyncedInTheirParents) {
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "UNPK"});
    const fs::path tree = box.Root() / "tree";
    fs::create_directories(tree / "deep" / "er");
    WriteBytes(tree / "deep" / "er" / "b.txt", Pattern(300, 7));
    std::vector<Call> calls;
    ASSERT_NO_FATAL_FAILURE(UnpackTraced(box, rule, tree, calls));
    ASSERT_TRUE(ReadBytes(rule.out / "deep" / "er" / "b.txt") == Pattern(300, 7));

    const auto named = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
        return call.kind == "rename" && call.path == rule.out / "deep" / "er" / "b.txt";
    });
    ASSERT_NE(named, calls.end());
    for (const fs::path& folder : {rule.out, rule.out / "deep", rule.out / "deep" / "er"}) {
        EXPECT_TRUE(std::any_of(
            named, calls.end(),
            [&](const Call& call) { return call.function == "fsync" && call.path == folder; }))
            << folder << " not synced after the name was given";
    }
}

// A sync of an output folder that fails: the names it was to make durable may not survive a
// power cut, so those outputs are none. They are taken back, their inputs go to the error
// folder with the system's error in their records, and no input goes without its output.
TEST(FailedFolderSync, FailsTheOutputsItWasToMakeDurable) {
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "B64E"});
    constexpr size_t kCount = 3;
    for (size_t i = 0; i < kCount; ++i) {
        WriteBytes(rule.in / ("f" + std::to_string(i) + ".txt"), Pattern(100 + i, 3));
    }
    const fs::path trace = box.Root() / "trace.txt";
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    // The first batch's data is synced first (one call for all, or its one file's own), then
    // its folder.
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + rule.out.string(),
                        "DASKEL_FAULT_TRACE=" + trace.string(), "DASKEL_FAULT_PLAN=sync:2:EIO"});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(kCount)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();

    bool failedHere = false;
    for (const Call& call : ReadTrace(trace)) {
        if (!call.done.empty()) {
            EXPECT_EQ(call.path, rule.out) << "the failed sync was not the folder's";
            failedHere = true;
        }
    }
    ASSERT_TRUE(failedHere) << "the planned call never came";

    const std::string operations = box.OperationsLog();
    const std::string errors = box.ErrorsLog();
    size_t failed = 0;
    for (size_t i = 0; i < kCount; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        const fs::path output = rule.out / (name + ".b64");
        SCOPED_TRACE(name);
        if (fs::exists(output)) {
            EXPECT_NE(operations.find(output.string()), std::string::npos);
            EXPECT_FALSE(fs::exists(rule.error / name));
            continue;
        }
        ++failed;
        EXPECT_TRUE(ReadBytes(rule.error / name) == Pattern(100 + i, 3));
        EXPECT_NE(errors.find("Error 0x45D - The request could not be performed because of an "
                              "I/O device error. Rule 1. Create file " +
                              output.string()),
                  std::string::npos)
            << errors;
    }
    EXPECT_GE(failed, 1u) << operations;
    EXPECT_TRUE(Names(rule.in).empty());
}

// MOVE into one folder of its file system renames the file there, and says it moved only once
// that folder is synced: a sync that fails takes the move back, and the file goes to the error
// folder with the sync's error, as after a failed move. Nothing is left in the output folder.
TEST(FailedFolderSync, OfAOneFolderMoveFailsTheMove) {
    for (const char* plan : {"", "sync:1:EIO"}) {
        SCOPED_TRACE(plan);
        HandlerSandbox box;
        const RuleFolders rule = box.AddRule({.operation = "MOVE"});
        WriteBytes(rule.in / "a.txt", Pattern(500, 9));
        const fs::path trace = box.Root() / "trace.txt";
        std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
        environment.insert(environment.end(), {"DASKEL_FAULT_ROOTS=" + rule.out.string(),
                                               "DASKEL_FAULT_TRACE=" + trace.string()});
        if (*plan != '\0') {
            environment.push_back(std::string("DASKEL_FAULT_PLAN=") + plan);
        }
        box.SetStartEnvironment(std::move(environment));
        box.Start();
        ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
        ASSERT_EQ(box.Stop(), 0);
        const std::vector<Call> calls = ReadTrace(trace);
        const auto synced = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
            return call.kind == "sync" && call.path == rule.out;
        });
        ASSERT_NE(synced, calls.end()) << "the output folder was not synced";
        EXPECT_TRUE(std::any_of(calls.begin(), synced, [](const Call& call) {
            return call.kind == "rename";
        })) << "synced before the move";
        EXPECT_TRUE(Names(rule.in).empty());
        if (*plan == '\0') {
            EXPECT_EQ(Names(rule.out), std::vector<std::string>{"a.txt"});
            continue;
        }
        EXPECT_TRUE(Names(rule.out).empty());
        EXPECT_TRUE(ReadBytes(rule.error / "a.txt") == Pattern(500, 9));
        EXPECT_NE(box.ErrorsLog().find("Error 0x45D - "), std::string::npos) << box.ErrorsLog();
    }
}

// The journal written anew at start stands only once the sync of its folder says so: a start
// whose sync fails there runs nothing (the journal may come back as it was), says so, and
// leaves the files in the input folder as they are.
TEST(FailedFolderSync, OfTheJournalAtStartRunsNothing) {
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "B64E"});
    WriteBytes(rule.in / "f.txt", "waits");
    const fs::path journals = box.Root() / "state" / "daskel" / "recovery";
    const fs::path trace = box.Root() / "trace.txt";
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    // The journal's new content is synced first, then its folder.
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + journals.string(),
                        "DASKEL_FAULT_TRACE=" + trace.string(), "DASKEL_FAULT_PLAN=sync:2:EIO"});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
    const auto told = [&] { return box.ErrorsLog().find("cannot be written anew at start"); };
    ASSERT_TRUE(WaitUntil([&] { return told() != std::string::npos; }, 60s))
        << box.ErrorsLog() << box.HandlerStderr() << ReadBytes(trace);
    box.Stop();
    const std::string trail = ReadBytes(trace);
    const size_t failed = trail.find(" FAILED ");
    ASSERT_NE(failed, std::string::npos) << trail;
    EXPECT_NE(trail.rfind(journals.string() + " FAILED"), std::string::npos) << trail;
    EXPECT_NE(box.ErrorsLog().find("Error 0x45D - "), std::string::npos) << box.ErrorsLog();
    EXPECT_EQ(Names(rule.in), std::vector<std::string>{"f.txt"});
    EXPECT_TRUE(Names(rule.out).empty());
}

// A full batch's data is synced on a thread of its own while the next files are worked on; a
// handler that may start no more threads (its account's process limit reached once its first
// output was created) syncs each batch in place: more than two full batches of files dropped
// by another account are all handled, in order, and every output is durable before it is
// named.
TEST(BatchSync, FilesAreHandledWhenNoThreadCanStart) {
    if (const auto why = WhyNoServiceAccounts()) {
        GTEST_SKIP() << *why;
    }
    constexpr size_t kCount = 40;
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    const RuleFolders rule = box.AddRule({.operation = "B64E"});
    const auto name = [](size_t i) {
        return "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt";
    };
    const auto content = [](size_t i) {
        return Pattern(2000 + 37 * i, static_cast<uint32_t>(i + 7));
    };
    // Waiting when the handler starts, all taken in one pass: proved free by a lease, as the
    // service unit grants it.
    for (size_t i = 0; i < kCount; ++i) {
        WriteAsWriter(rule.in / name(i), content(i), 0644);
    }
    box.GrantLeaseCapability(true);
    StartWithFault(box, rule.out, "create:1:nproc");
    ASSERT_TRUE(box.WaitForRecords(kCount)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();
    const std::string trace = ReadBytes(box.Root() / "trace.txt");
    ASSERT_NE(trace.find(" NPROC\n"), std::string::npos) << trace;

    EXPECT_EQ(box.ErrorsLog().find("Rule "), std::string::npos) << box.ErrorsLog();
    const std::vector<std::string> records = box.Records();
    ASSERT_EQ(records.size(), kCount) << box.OperationsLog();
    for (size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(name(i));
        const fs::path output = rule.out / (name(i) + ".b64");
        EXPECT_NE(records[i].find("| Success | Rule 1. Base64 encode file " +
                                  (rule.in / name(i)).string() + " "),
                  std::string::npos)
            << records[i];
        ASSERT_EQ(RunProgram({"base64", "-d", output.string()}, box.Root() / "decoded"), 0);
        EXPECT_TRUE(ReadBytes(box.Root() / "decoded") == content(i));
    }
    EXPECT_EQ(Names(rule.out).size(), kCount);
    EXPECT_TRUE(Names(rule.in).empty());
    EXPECT_EQ(CostsIn(ReadTrace(box.Root() / "trace.txt"), rule.out).names, kCount);
}

}  // namespace
}  // namespace daskel::e2e
