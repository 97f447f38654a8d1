// The publishing service where the system refuses or fails its calls: a driver program runs
// one use of it under the campaigns' fault injector, and each case checks the codes it got,
// what is left in the folder, and the calls it made, in their order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"

extern char** environ;

namespace daskel::platform {
namespace {

namespace fs = std::filesystem;
using daskel::testing::TempFolder;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One line of the injector's trace: "<n> <kind> <k> <function> <path> [<what was done>]".
struct Call {
    std::string kind;
    std::string function;
    std::string name;  // of the path, in the folder
    bool failed = false;
};

struct DriverRun {
    int exit = -1;
    std::map<std::string, uint32_t> codes;  // "<call> <code>" lines
    std::vector<Call> calls;
    std::string trace;
};

DriverRun RunDriver(const fs::path& work, const std::vector<std::string>& args,
                    const std::string& plan, bool noNoReplace) {
    const fs::path folder = work / "folder";
    fs::create_directory(folder);
    const fs::path out = work / "out.txt", trace = work / "trace.txt";
    std::vector<std::string> env = {
        "LD_PRELOAD=" DASKEL_FAULT_INJECTOR, "DASKEL_FAULT_ROOTS=" + folder.string(),
        "DASKEL_FAULT_TRACE=" + trace.string(), "DASKEL_FAULT_PLAN=" + plan};
    if (noNoReplace) {
        env.push_back("DASKEL_FAULT_NO_NOREPLACE=1");
    }
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        envp.push_back(*e);
    }
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> words = {DASKEL_PUBLISHING_DRIVER, args.at(0), folder.string()};
    words.insert(words.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    DriverRun run;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exit = WEXITSTATUS(status);
    }
    std::istringstream lines(ReadAll(out));
    for (std::string call; lines >> call;) {
        lines >> run.codes[call];
    }
    run.trace = ReadAll(trace);
    std::istringstream traced(run.trace);
    for (std::string line; std::getline(traced, line);) {
        std::istringstream fields(line);
        std::string n, k, path;
        Call call;
        fields >> n >> call.kind >> k >> call.function >> path;
        call.name = fs::path(path).filename().string();
        call.failed = line.find(" FAILED ") != std::string::npos;
        run.calls.push_back(call);
    }
    return run;
}

// What is in the folder: "name=content" for each file, "name/" for each folder.
std::vector<std::string> Contents(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& name : TempFolder::Names(folder)) {
        found.push_back(fs::is_directory(folder / name) ? name + "/"
                                                        : name + "=" + ReadAll(folder / name));
    }
    return found;
}

struct PublishingCase {
    const char* what;
    std::vector<std::string> args;  // the driver's use and arguments after the folder
    const char* plan;
    bool noNoReplace;
    std::map<std::string, uint32_t> codes;
    std::vector<std::string> left;   // Contents() of the folder afterwards
    std::vector<std::string> calls;  // "<function> <name>" of calls that must come in this order
};

// A case's test name: the letters and digits of what it checks.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += *p;
        }
    }
    return name;
}

void PrintTo(const PublishingCase& c, std::ostream* os) {
    *os << c.what;
}

class PublishingFaults : public ::testing::TestWithParam<PublishingCase> {};

TEST_P(PublishingFaults, CodesFilesAndCallsAreAsExpected) {
    const PublishingCase& c = GetParam();
    TempFolder work;
    const DriverRun run = RunDriver(work.Path(), c.args, c.plan, c.noNoReplace);
    ASSERT_EQ(run.exit, 0) << run.trace;
    EXPECT_EQ(run.codes, c.codes) << run.trace;
    EXPECT_EQ(Contents(work / "folder"), c.left) << run.trace;
    auto from = run.calls.begin();
    for (const auto& expected : c.calls) {
        from = std::find_if(from, run.calls.end(), [&](const Call& call) {
            return call.function + " " + call.name == expected;
        });
        ASSERT_NE(from, run.calls.end()) << "no " << expected << " where expected in\n"
                                         << run.trace;
        ++from;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Service, PublishingFaults,
    ::testing::Values(
        PublishingCase{"Names are given by renameat2 where the file system has it",
                       {"name"},
                       "",
                       false,
                       {{"path", 0}, {"at", 0}},
                       {"b=A", "d=C"},
                       {"renameat2 b", "renameat2 d"}},
        PublishingCase{
            "Both naming calls link and unlink where renameat2 is refused with EINVAL",
            {"name"},
            "rename:1:EINVAL:2",
            false,
            {{"path", 0}, {"at", 0}},
            {"b=A", "d=C"},
            {"renameat2 b", "linkat b", "unlinkat a", "renameat2 d", "linkat d", "unlinkat c"}},
        PublishingCase{"A file system without RENAME_NOREPLACE names by link and unlink",
                       {"name"},
                       "",
                       true,
                       {{"path", 0}, {"at", 0}},
                       {"b=A", "d=C"},
                       {"linkat b", "unlinkat a", "linkat d", "unlinkat c"}},
        PublishingCase{"The link fallback never replaces a name that is taken",
                       {"taken"},
                       "",
                       true,
                       {{"path", 80}, {"at", 80}},
                       {"a=a", "b=b", "c=c", "d=d"},
                       {"linkat b", "linkat d"}},
        PublishingCase{"A source the link fallback cannot remove keeps its name alone",
                       {"name"},
                       "unlink:1:EACCES",
                       true,
                       {{"path", 5}, {"at", 0}},
                       {"a=A", "d=C"},
                       {"linkat b", "unlinkat a", "unlinkat b", "linkat d"}},
        PublishingCase{"A folder sync refused as such with EINVAL keeps the names",
                       {"folders"},
                       "sync:1:EINVAL:3",
                       false,
                       {{"folder", 0}, {"set", 0}},
                       {"sub/"},
                       {"fsync folder", "fsync folder", "fsync sub"}},
        PublishingCase{"A folder sync refused as such with ENOTSUP keeps the names",
                       {"folders"},
                       "sync:1:ENOTSUP:3",
                       false,
                       {{"folder", 0}, {"set", 0}},
                       {"sub/"},
                       {"fsync folder", "fsync folder", "fsync sub"}},
        PublishingCase{"A folder sync that fails says so, and a set names the folder that failed",
                       {"folders"},
                       "sync:1:EIO:3",
                       false,
                       {{"folder", 1117}, {"set:folder", 1117}, {"set:sub", 1117}, {"set", 0}},
                       {"sub/"},
                       {"fsync folder", "fsync folder", "fsync sub"}},
        PublishingCase{"Names are taken back in reverse order",
                       {"takeback"},
                       "",
                       false,
                       {{"moved", 0}, {"takeback", 0}},
                       {"x=X"},
                       {"renameat2 b", "unlink c", "renameat2 x", "unlink a"}},
        PublishingCase{"A moved file that cannot go back stays where it is",
                       {"takeback"},
                       "rename:2:EACCES",
                       false,
                       {{"moved", 0}, {"takeback", 0}},
                       {"b=X"},
                       {"renameat2 b", "unlink c", "renameat2 x", "unlink a"}}),
    CaseName<PublishingCase>);

// Each file's data sync is its own, made side by side with the others': one that fails is
// that file's failure alone, told with its own error, and never a sync of the whole file
// system.
struct SyncCase {
    const char* what;
    const char* plan;
    uint32_t code;  // of each file whose sync the trace shows failed
    size_t failures;
};

void PrintTo(const SyncCase& c, std::ostream* os) {
    *os << c.what;
}

class SideBySideSyncs : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SideBySideSyncs, EachFileIsSyncedByItselfAndFailsAlone) {
    constexpr int kFiles = 16;
    const SyncCase& c = GetParam();
    TempFolder work;
    const DriverRun run = RunDriver(work.Path(), {"sync", std::to_string(kFiles)}, c.plan, false);
    ASSERT_EQ(run.exit, 0) << run.trace;
    std::map<std::string, uint32_t> expected;
    std::map<std::string, int> syncs;
    for (int i = 0; i < kFiles; ++i) {
        expected["f" + std::to_string(i)] = 0;
    }
    for (const Call& call : run.calls) {
        if (call.kind == "sync") {
            EXPECT_EQ(call.function, "fdatasync") << run.trace;
            ++syncs[call.name];
            if (call.failed) {
                expected[call.name] = c.code;
            }
        }
    }
    EXPECT_EQ(syncs.size(), static_cast<size_t>(kFiles)) << run.trace;
    for (const auto& [name, count] : syncs) {
        EXPECT_EQ(count, 1) << name << " synced more than once:\n" << run.trace;
    }
    EXPECT_EQ(run.codes, expected) << run.trace;
    size_t failed = 0;
    for (const auto& [name, code] : run.codes) {
        failed += code != 0;
    }
    EXPECT_EQ(failed, c.failures) << run.trace;
}

INSTANTIATE_TEST_SUITE_P(Service, SideBySideSyncs,
                         ::testing::Values(SyncCase{"None fails", "", 0, 0},
                                           SyncCase{"One fails with EIO", "sync:5:EIO", 1117, 1},
                                           SyncCase{"One fails with ENOSPC", "sync:1:ENOSPC", 112,
                                                    1},
                                           SyncCase{"Four fail", "sync:3:EIO:4", 1117, 4}),
                         CaseName<SyncCase>);

}  // namespace
}  // namespace daskel::platform
