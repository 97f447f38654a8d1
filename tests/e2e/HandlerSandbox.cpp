/*
 * Runs the handler program inside a throwaway folder tree and lets a test configure it, feed it
 * and read back what it did. A sandbox points the environment at its own folders, writes rules to
 * the configuration store there, starts the handler as a child process and follows it through its
 * logs, its exit status and inotify. It can run the handler as a separate system account, with
 * files dropped by a second account, which needs root and is set up once per process.
 * Configuration is written under the handler account's effective ids, while making and giving away
 * folders needs root, so the two alternate in a fixed order. The helpers for running programs and
 * reading files serve the tests as well.
 */
#include "HandlerSandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "PkiFixture.h"
#include "handler/log/LogFormat.h"
#include "platform/OpenFiles.h"
#include "platform/Registry.h"

// The sandbox constructor changes this environment with setenv. Spawn hands it on as it stands,
// and Start copies it entry by entry with some names replaced.
extern char** environ;

namespace daskel::e2e {

namespace {

constexpr const char* kRootKey = "SOFTWARE\\KORRIND\\zorptray";
// The order matters: the constructor pairs element i with element i of its own list of paths, so a
// name added here needs its path at the same place there.
const char* const kEnvironment[] = {"DASKEL_REGISTRY", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                    "XDG_RUNTIME_DIR", "TMPDIR",          "XDG_CACHE_HOME"};

// Throws instead of using a gtest ASSERT, because ASSERT macros work only in functions returning
// void, and this is called from constructors and from functions that return values.
void Require(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error("e2e harness: " + what);
    }
}

// Used for each write, also to keys made earlier, so the setters need no separate way to open a
// key. In service account mode the caller holds an AsHandlerAccount around it.
platform::RegistryKey CreateKey(const std::string& path) {
    platform::RegistryKey key;
    Require(platform::RegistryKey::Create(path, key) == 0, "registry key " + path);
    return key;
}

// The index counts from 0: profile "a", index 1 and an empty subKey give the root key followed by
// \a\rules\1, while the same rule's folder is called rule2.
std::string RuleKey(const std::string& profile, int index, const std::string& subKey) {
    std::string key = std::string(kRootKey) + "\\" + profile + "\\rules\\" + std::to_string(index);
    return subKey.empty() ? key : key + "\\" + subKey;
}

// Works on text that MaskTimes has already been through, since it looks for the placeholder and
// not for a real time. Searching backwards from position 0 makes rfind a plain prefix test.
bool IsRecordStart(const std::string& line) {
    return line.rfind("<time> | ", 0) == 0;
}

// The accounts' names. Fixed, so that every test process and every checkout on a machine
// shares the same two (made once, never removed while another suite may use them).
constexpr const char* kHandlerAccount = "daskel-svc";
constexpr const char* kWriterAccount = "daskel-drop";
// Taken around the making, since several test processes may find the accounts missing at
// once and useradd refuses to run beside itself: a lock on the program's own file, which every
// test process and every checkout shares and which leaves nothing behind.
constexpr const char* kUseradd = "/usr/sbin/useradd";

// Taken before any sandbox points TMPDIR into itself.
const std::string kTestTempDir = ::testing::TempDir();

// What a child needs to take on the account. The groups come from getgrouplist, which includes the
// primary group, so they can go to setgroups as they are.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

std::optional<Account> LookUp(const char* name) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwnam_r returns 0 also for a name that does not exist and then leaves the result null, so
    // both must be checked. A failed lookup and an absent account both come back as nullopt.
    if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    Account account{entry.pw_uid, entry.pw_gid, {}};
    int count = 32;
    account.groups.resize(static_cast<size_t>(count));
    // With more than 32 groups the call fails and puts the number it needs into count, so the
    // second call has room for them. On success count is the number found, and the last resize
    // trims the list to it.
    if (getgrouplist(name, entry.pw_gid, account.groups.data(), &count) < 0) {
        account.groups.resize(static_cast<size_t>(count));
        getgrouplist(name, entry.pw_gid, account.groups.data(), &count);
    }
    account.groups.resize(static_cast<size_t>(count));
    return account;
}

// The account's credentials, for a child about to run as it: only system calls, since the
// child of a process with threads may do nothing else.
bool BecomeInChild(const std::vector<gid_t>& groups, gid_t gid, uid_t uid) {
    // The user id goes last: once it is given up, the process no longer has the right to change
    // its groups.
    return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// The account's credentials as BecomeInChild gives them, keeping CAP_LEASE across the change
// of account and into the program the child runs next (an ambient capability).
bool BecomeWithLeaseInChild(const std::vector<gid_t>& groups, gid_t gid, uid_t uid) {
    // Without KEEPCAPS the change from root to another user would empty the permitted set, and
    // capset below could not put CAP_LEASE back into the effective set.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || !BecomeInChild(groups, gid, uid)) {
        return false;
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface takes two elements of 32 bits each. CAP_LEASE is below 32, so it
    // belongs in the first, and the zeroed rest drops the other capabilities.
    struct __user_cap_data_struct data[2] = {};
    // The inheritable bit is needed too: the kernel raises an ambient capability only when it is
    // both permitted and inheritable.
    data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_LEASE;
    return syscall(SYS_capset, &header, data) == 0 &&
           prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_LEASE, 0, 0) == 0;
}

// Whether the account may run the program: every folder on its way must let it pass.
bool MayExecute(const Account& account, const fs::path& program) {
    // Asked in a child, because setuid cannot be undone by the process that calls it. access()
    // judges by the real user id, which setuid called by root changes along with the effective
    // one. _exit keeps the child from running this process's exit handlers.
    const pid_t child = fork();
    if (child == 0) {
        _exit(BecomeInChild(account.groups, account.gid, account.uid) &&
                      access(program.c_str(), X_OK) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A copy of the handler in a folder that everyone may pass, for a build folder that the
// handler account cannot reach (a checkout below a private home, say). Removed at exit.
fs::path PublicCopyOfHandler() {
    // Static, because the exit handler below captures nothing and must still find the path. It is
    // constructed before that handler is registered, so it is destroyed after the handler has run.
    static fs::path folder;
    std::string pattern = kTestTempDir + "daskel-e2e-handler-XXXXXX";
    Require(mkdtemp(pattern.data()) != nullptr, "folder for a copy of the handler");
    folder = pattern;
    // mkdtemp makes the folder with mode 0700, which would shut the handler account out of it.
    chmod(folder.c_str(), 0755);
    const fs::path copy = folder / "daskel-handler";
    fs::copy_file(DASKEL_HANDLER_EXE, copy);
    chmod(copy.c_str(), 0755);
    // The crypto library it loads from the build folder goes beside it (found there through
    // LD_LIBRARY_PATH, see ForPublicCopy).
    const fs::path library = folder / fs::path(DASKEL_ZORP1_LIBRARY).filename();
    fs::copy_file(DASKEL_ZORP1_LIBRARY, library);
    chmod(library.c_str(), 0755);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    });
    return copy;
}

// The environment of a public copy of the handler: its folder searched for its library first,
// and a preloaded library of the build folder copied there too.
void ForPublicCopy(const fs::path& handlerExe, std::vector<std::string>& env) {
    const fs::path folder = handlerExe.parent_path();
    const std::string preload = "LD_PRELOAD=";
    for (auto& entry : env) {
        if (entry.rfind(preload, 0) == 0) {
            // The whole rest of the entry is taken as one path, which is how PreloadEnvironment
            // writes it. A later start copies to the same name again, hence the overwriting.
            const fs::path library = entry.substr(preload.size());
            const fs::path copy = folder / library.filename();
            std::error_code ec;
            fs::copy_file(library, copy, fs::copy_options::overwrite_existing, ec);
            chmod(copy.c_str(), 0755);
            entry = preload + copy.string();
        }
    }
    env.push_back("LD_LIBRARY_PATH=" + folder.string());
}

// Either the accounts are set, or whyNot says in words why they are not; MakeServiceAccounts fills
// in one of the two on each of its returns.
struct AccountsOutcome {
    std::optional<ServiceAccounts> accounts;
    std::string whyNot;
};

// Works in stages, each with its own reason for giving up: root rights, the lock, the two
// accounts, and last a handler program that the account can run. Lack of root or of useradd is
// reported as a reason and not thrown, so that a caller can decide what to do about it.
AccountsOutcome MakeServiceAccounts() {
    if (geteuid() != 0) {
        return {std::nullopt,
                "needs root to make the handler's and a writer's accounts and to run the handler "
                "as one of them (CI runs as root)"};
    }
    const int lock = open(kUseradd, O_RDONLY | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        return {std::nullopt, std::string("cannot lock ") + kUseradd + ": " + strerror(errno)};
    }
    std::string whyNot;
    // The lookup is made under the lock, so a process that had to wait finds the accounts the
    // previous holder made and skips useradd. A failure is only noted here; the lookups after the
    // lock decide whether the accounts are usable.
    for (const char* name : {kHandlerAccount, kWriterAccount}) {
        if (!LookUp(name) &&
            RunProgram({kUseradd, "--system", "--user-group", "--no-create-home", "--home-dir",
                        "/nonexistent", "--shell", "/usr/sbin/nologin", name}) != 0) {
            whyNot = std::string("useradd could not make the account ") + name;
        }
    }
    close(lock);  // the accounts stay: other suites may be using them right now
    const auto handler = LookUp(kHandlerAccount);
    const auto writer = LookUp(kWriterAccount);
    if (!handler || !writer) {
        return {std::nullopt, whyNot.empty() ? "the test accounts cannot be found" : whyNot};
    }
    ServiceAccounts accounts{handler->uid, handler->gid,   handler->groups,   writer->uid,
                             writer->gid,  writer->groups, DASKEL_HANDLER_EXE};
    // The built program is preferred. The copy is made only when the account cannot reach that
    // one, and is tried the same way, since the temporary folder may be closed to the account too.
    if (!MayExecute(*handler, accounts.handlerExe)) {
        accounts.handlerExe = PublicCopyOfHandler();
        if (!MayExecute(*handler, accounts.handlerExe)) {
            return {std::nullopt, "the handler account cannot run " + accounts.handlerExe.string()};
        }
    }
    return {accounts, {}};
}

// The static local makes the accounts at the first request and keeps the outcome for the life of
// the process. A failure is kept as well, so later callers get the same reason without another
// try.
const AccountsOutcome& Accounts() {
    static const AccountsOutcome outcome = MakeServiceAccounts();
    return outcome;
}

void Own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
    Require(chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0,
            "giving " + path.string() + " to the handler account");
}

// The whole tree to the account, as it would have made it.
void OwnTree(const fs::path& top, uid_t uid, gid_t gid) {
    Require(chown(top.c_str(), uid, gid) == 0, "giving " + top.string() + " away");
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        // lchown gives away a symbolic link itself; chown would follow it and change the owner of
        // its target, which may lie outside the tree.
        Require(lchown(entry.path().c_str(), uid, gid) == 0,
                "giving " + entry.path().string() + " away");
    }
}

// The configuration store is written as the handler account: the store accepts only a
// database of the account that uses it. Effective ids only, given back at the end.
class AsHandlerAccount {
  public:
    explicit AsHandlerAccount(RunAs runAs) : active_(runAs == RunAs::ServiceAccount) {
        if (active_) {
            const ServiceAccounts& accounts = GetServiceAccounts();
            // The group is changed first, because a process whose effective user is no longer root
            // may not take an arbitrary group. The destructor goes the other way round for the
            // same reason: the user id first, which restores the right to set the group.
            Require(setegid(accounts.handlerGid) == 0 && seteuid(accounts.handlerUid) == 0,
                    "taking the handler account's ids");
        }
    }
    ~AsHandlerAccount() {
        if (active_ && (seteuid(0) != 0 || setegid(0) != 0)) {
            std::abort();  // the rest of the test would run with the wrong rights
        }
    }
    // A copy would give root's ids back when it ended, while the first guard was still counting on
    // the handler's.
    AsHandlerAccount(const AsHandlerAccount&) = delete;
    AsHandlerAccount& operator=(const AsHandlerAccount&) = delete;

  private:
    bool active_;
};

}  // namespace

// The first call may create the accounts. It returns nullopt when they are ready, so a test can
// ask before it builds a sandbox that would throw.
std::optional<std::string> WhyNoServiceAccounts() {
    const AccountsOutcome& outcome = Accounts();
    if (outcome.accounts) {
        return std::nullopt;
    }
    return outcome.whyNot;
}

const ServiceAccounts& GetServiceAccounts() {
    const AccountsOutcome& outcome = Accounts();
    Require(outcome.accounts.has_value(), outcome.whyNot);
    return *outcome.accounts;
}

// The same size and seed give the same bytes, so a test can produce its expected content again
// instead of storing it. The bytes come from a xorshift generator, whose state must not be zero
// since it would stay zero. The + 1 keeps seed 0 off that state: x starts at 1, becomes 0x42021
// after the three shifts, and the first byte is 0x21.
std::string Pattern(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// The folder and the archive are passed as $0 and $1, so spaces or quotes in them are not read as
// shell syntax. The cd makes the stored names relative to the folder, and also means that a
// relative archive path would be taken from there. A failure is recorded in the running test and
// does not end the caller.
void ZipFolder(const fs::path& folder, const fs::path& archive) {
    ASSERT_EQ(RunProgram({"sh", "-c", "cd \"$0\" && zip -q -r \"$1\" .", folder.string(),
                          archive.string()}),
              0);
}

// A final line feed adds no empty line: "a\nb\n" gives "a" and "b". A carriage return stays at the
// end of its line, which FailureRecords has to allow for.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

const std::string& TestTempDir() {
    return kTestTempDir;
}

// The condition is tested before the clock, so it gets at least one try even with a limit of zero,
// and one more after the last sleep.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A file that cannot be opened reads as an empty string. The waiting loops rely on this, because
// they look at logs and output before the handler has made them.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code given, a folder that does not exist yields an empty list instead of an
    // exception. Directory order is arbitrary, so the names are sorted for comparison.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Lists what is not a folder, by its path below the given one, so an empty subfolder leaves no
// trace in the result. A missing folder gives an empty list.
std::vector<std::string> Tree(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (!entry.is_directory()) {
            names.push_back(fs::relative(entry.path(), folder).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Makes log text comparable between runs: "09:15:00 05/03/2024 | x" becomes "<time> | x". Stamps
// in the middle of a line are replaced too.
std::string MaskTimes(const std::string& text) {
    static const std::regex stamp(R"(\d\d:\d\d:\d\d \d\d/\d\d/\d\d\d\d)");
    return std::regex_replace(text, stamp, "<time>");
}

namespace {

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& outFile, int outFlags) {
    // The argument list wants writable char pointers, so the strings are copied. The pointers lead
    // into this copy, which must not be changed until the spawn is done.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | outFlags,
                                     0600);
    // The actions run in the order they were added: descriptor 1 is already the output file here,
    // so standard error shares it and its position, and the two streams do not overwrite each
    // other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Looks a bare name such as "zip" up in PATH. A failed start is reported as -1 in place of a
    // process id.
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

// Appends, so several programs started with one output file keep each other's text. The caller
// gets the process id and has to wait for the process itself.
pid_t StartProgram(const std::vector<std::string>& argv, const fs::path& outFile) {
    return Spawn(argv, outFile, O_APPEND);
}

ProgramRun RunProgramTimed(const std::vector<std::string>& argv, const fs::path& outFile) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = Spawn(argv, outFile, O_TRUNC);
    ProgramRun run;
    int status = 0;
    struct rusage usage {};
    // wait4 gives the usage of this one child, where getrusage would add up the children waited
    // for so far. If the start or the wait fails, the result keeps its initial values.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // User and system time together: 1 s and 200000 µs of user time with 300000 µs of system time
    // make 1.5. On Linux ru_maxrss below is already in KiB.
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakKib = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

int RunProgram(const std::vector<std::string>& argv, const fs::path& outFile) {
    return RunProgramTimed(argv, outFile).status;
}

// Adds a second profile to an existing sandbox. It shares the root folder, the environment and the
// store, and has its own base folder for rules and output. It does not own the root, so it
// restores and removes nothing at its end and must not outlive the first sandbox.
HandlerSandbox::HandlerSandbox(HandlerSandbox& shared, std::string profile)
    : root_(shared.root_),
      base_(shared.root_ / profile),
      owner_(false),
      named_(true),
      profile_(std::move(profile)),
      runAs_(shared.runAs_) {
    // From here on the first handler has to be told its profile as well, so this sandbox must be
    // made before the first one's Start.
    shared.named_ = true;
    MakeHandlerFolder(base_);
    if (runAs_ == RunAs::ServiceAccount) {
        ::chmod(base_.c_str(), 0711);  // on the writer's way to the drop folders
    }
    {
        // The guard is confined to this block because SetProfileDword takes its own: an inner
        // guard gives root's ids back when it ends, while the outer one would still be expected to
        // hold the handler's.
        const AsHandlerAccount as(runAs_);
        CreateKey(std::string(kRootKey) + "\\" + profile_ + "\\rules");
    }
    SetProfileDword("Handler timeout", 1);
}

HandlerSandbox::HandlerSandbox(std::string profile, RunAs runAs)
    : profile_(std::move(profile)), runAs_(runAs) {
    // The PKI outlives every sandbox: made before TMPDIR points into this one.
    zorp1test::TestPki::Get();
    std::string pattern = kTestTempDir + "daskel-e2e-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    root_ = pattern;
    base_ = root_;
    ::chmod(root_.c_str(), 0700);
    if (runAs_ == RunAs::ServiceAccount) {
        // The handler's; others (the writer) may pass on to the drop folders.
        const ServiceAccounts& accounts = GetServiceAccounts();
        Own(root_, accounts.handlerUid, accounts.handlerGid, 0711);
    }
    for (const char* sub : {"config", "state", "run", "tmp", "logs", "cache", "home"}) {
        MakeHandlerFolder(root_ / sub);
    }
    const std::string values[] = {(root_ / "config" / "registry.db").string(),
                                  (root_ / "config").string(),
                                  (root_ / "state").string(),
                                  (root_ / "run").string(),
                                  (root_ / "tmp").string(),
                                  (root_ / "cache").string()};
    for (size_t i = 0; i < std::size(kEnvironment); ++i) {
        const char* old = std::getenv(kEnvironment[i]);
        // The byte \x01 marks a variable that was not set, so that the destructor can tell it from
        // one that was set to an empty string and unset it again.
        savedEnv_.emplace_back(kEnvironment[i], old != nullptr ? old : std::string("\x01"));
        ::setenv(kEnvironment[i], values[i].c_str(), 1);
    }
    {
        // The keys are written after the environment has been changed, since DASKEL_REGISTRY now
        // names the database in this sandbox's config folder.
        const AsHandlerAccount as(runAs_);
        CreateKey(kRootKey).SetString("LogPath", Logs().string());
        CreateKey(std::string(kRootKey) + "\\" + profile_ + "\\rules");
    }
    SetProfileDword("Handler timeout", 1);
}

// The order counts: the handler is ended and reaped first, because it may still be writing below
// the root. Then the environment is restored, the mounts are detached and the tree is removed. A
// sandbox that shares another's root stops after ending its handler.
HandlerSandbox::~HandlerSandbox() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!owner_) {
        return;
    }
    for (const auto& [name, value] : savedEnv_) {
        if (value == "\x01") {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // A folder that something is mounted on cannot be removed, so this comes before remove_all.
    // MNT_DETACH takes the mount out of the tree even while it is in use.
    for (const auto& mount : mounts_) {
        ::umount2(mount.c_str(), MNT_DETACH);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// An existing folder is accepted, but its mode is set back to 0700. A caller that wants the writer
// to pass through must therefore widen the mode after this call.
void HandlerSandbox::MakeHandlerFolder(const fs::path& folder) const {
    fs::create_directories(folder);
    if (runAs_ == RunAs::ServiceAccount) {
        const ServiceAccounts& accounts = GetServiceAccounts();
        Own(folder, accounts.handlerUid, accounts.handlerGid, 0700);
    } else {
        ::chmod(folder.c_str(), 0700);
    }
}

// The handler owns the folder and the writer comes in through the group: with 0770 both can create
// and remove files in it. Without the service account the folder keeps the mode it was created
// with.
void HandlerSandbox::MakeDropFolder(const fs::path& folder) const {
    fs::create_directories(folder);
    if (runAs_ == RunAs::ServiceAccount) {
        const ServiceAccounts& accounts = GetServiceAccounts();
        Own(folder, accounts.handlerUid, accounts.writerGid, 0770);
    }
}

std::optional<fs::path> HandlerSandbox::MountSecondFileSystem(const std::string& name,
                                                              std::string* whyNot,
                                                              const std::string& size) {
    if (geteuid() != 0) {
        *whyNot = "needs root to mount a second file system";
        return std::nullopt;
    }
    // Once per test process, from the thread that starts the handler and the writers: they
    // are born into it, and the mounts go with the process.
    static const int namespaceError = [] {
        return unshare(CLONE_NEWNS) == 0 &&
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                   ? 0
                   : errno;
    }();
    if (namespaceError != 0) {
        *whyNot = std::string("no mount namespace here: ") + strerror(namespaceError);
        return std::nullopt;
    }
    const fs::path folder = root_ / name;
    fs::create_directories(folder);
    const std::string options = "size=" + size + ",mode=0700";
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        *whyNot = std::string("cannot mount a tmpfs: ") + strerror(errno);
        return std::nullopt;
    }
    // Noted straight after the mount, so that the destructor detaches it even if a later step
    // throws.
    mounts_.push_back(folder);
    // Repeated although the folder was just created: the mounted file system brings its own top
    // folder, which belongs to root and hides the one beneath it.
    MakeHandlerFolder(folder);
    ::chmod(folder.c_str(), 0711);  // on the writer's way to drop folders in it
    return folder;
}

void HandlerSandbox::AddCsProfile(const std::string& name, const std::string& id) {
    AddCsProfile(zorp1test::TestPki::Get().Spec(name, id));
}

// Takes a copy of the given description, since in service account mode its five paths are turned
// to copies the handler account may read. A profile "a" with one CS profile already added puts the
// next one's files in pki/a1.
void HandlerSandbox::AddCsProfile(const zorp1test::ProfileSpec& given) {
    zorp1test::ProfileSpec spec = given;
    if (runAs_ == RunAs::ServiceAccount) {
        // The test PKI is this process's own: the handler account gets copies.
        const fs::path pki = root_ / "pki" / (profile_ + std::to_string(csProfiles_.size()));
        fs::create_directories(pki);
        for (fs::path* item : {&spec.certificate, &spec.privateKey, &spec.trustedFolder,
                               &spec.storeFolder, &spec.crlFolder}) {
            const fs::path copy = pki / item->filename();
            fs::copy(*item, copy, fs::copy_options::recursive);
            *item = copy;
        }
        const ServiceAccounts& accounts = GetServiceAccounts();
        OwnTree(root_ / "pki", accounts.handlerUid, accounts.handlerGid);
        ::chmod((root_ / "pki").c_str(), 0700);
    }
    // Taken only now, because giving the copied files away above needs root.
    const AsHandlerAccount as(runAs_);
    // A second profile's CS profiles are keyed apart from the first's.
    const std::string key = owner_ ? "cs" : profile_ + "-cs";
    zorp1test::RegisterProfile(key + std::to_string(csProfiles_.size()), spec);
    // Added after the registration, which uses the present count as the key's number: cs0, then
    // cs1, or b-cs0 for a second profile "b". The whole list is written again each time, so the
    // earlier names stay in the value.
    csProfiles_.push_back(spec.profileName);
    CreateKey(std::string(kRootKey) + "\\" + profile_).SetMultiString("ZCSProfile", csProfiles_);
}

// Makes the rule's folders and writes its key, and returns the paths together with the index that
// the SetRule methods take. Numbers run from 0 in the store and from 1 in folder names, so the
// first rule has key 0 and folder rule1.
RuleFolders HandlerSandbox::AddRule(const RuleSpec& spec) {
    const int number = rules_++;
    const fs::path base = base_ / ("rule" + std::to_string(number + 1));
    RuleFolders folders{number, spec.in.empty() ? base / "in" : spec.in, base / "out",
                        base / "err"};
    // WaitForCycles watches this folder, which is therefore that of the rule added last.
    lastInput_ = folders.in;
    MakeHandlerFolder(base);
    if (runAs_ == RunAs::ServiceAccount) {
        ::chmod(base.c_str(), 0711);  // on the writer's way to the drop folder
    }
    // A given input folder is normally another rule's output, as when one rule feeds the next. It
    // is left as it is and not handed to the writer's group.
    if (spec.in.empty()) {
        MakeDropFolder(folders.in);
    }
    MakeHandlerFolder(folders.out);
    MakeHandlerFolder(folders.error);
    // From here on the handler's ids are in force, so the folders, whose owner only root can set,
    // had to be made before.
    const AsHandlerAccount as(runAs_);
    platform::RegistryKey key =
        CreateKey(std::string(kRootKey) + "\\" + profile_ + "\\rules\\" + std::to_string(number));
    key.SetString("Operation", spec.operation);
    key.SetDword("Is on", 1);
    key.SetString("ZCSProfile", spec.csProfile);
    key.SetString("Path In", folders.in.string());
    key.SetString("Path Out", folders.out.string());
    key.SetString("Path Error", folders.error.string());
    key.SetString("Descryption", spec.description);
    key.SetDword("Mask num", 1);
    key.SetString("M0", spec.mask);
    key.SetDword("ZipFile", static_cast<uint32_t>(spec.zipFile));
    // The count and the numbered values belong together: two recipients give the number 2 with C0
    // and C1, and none gives 0 with no C values.
    key.SetDword("Ext num", static_cast<uint32_t>(spec.recipients.size()));
    for (size_t i = 0; i < spec.recipients.size(); ++i) {
        key.SetString("C" + std::to_string(i), spec.recipients[i]);
    }
    return folders;
}

void HandlerSandbox::SetProfileDword(const std::string& name, uint32_t value) {
    const AsHandlerAccount as(runAs_);
    CreateKey(std::string(kRootKey) + "\\" + profile_).SetDword(name, value);
}

void HandlerSandbox::SetProfileString(const std::string& name, const std::string& value) {
    const AsHandlerAccount as(runAs_);
    CreateKey(std::string(kRootKey) + "\\" + profile_).SetString(name, value);
}

void HandlerSandbox::SetProfileStrings(const std::string& name,
                                       const std::vector<std::string>& values) {
    const AsHandlerAccount as(runAs_);
    CreateKey(std::string(kRootKey) + "\\" + profile_).SetMultiString(name, values);
}

// Values at the root key are shared by the profiles in this store, unlike those of the profile
// setters.
void HandlerSandbox::SetRootString(const std::string& name, const std::string& value) {
    const AsHandlerAccount as(runAs_);
    CreateKey(kRootKey).SetString(name, value);
}

// With an empty subKey the value goes into the rule's own key, otherwise into a key below it,
// which is created if need be.
void HandlerSandbox::SetRuleDword(int index, const std::string& name, uint32_t value,
                                  const std::string& subKey) {
    const AsHandlerAccount as(runAs_);
    CreateKey(RuleKey(profile_, index, subKey)).SetDword(name, value);
}

void HandlerSandbox::SetRuleString(int index, const std::string& name, const std::string& value,
                                   const std::string& subKey) {
    const AsHandlerAccount as(runAs_);
    CreateKey(RuleKey(profile_, index, subKey)).SetString(name, value);
}

void HandlerSandbox::SetRootStrings(const std::string& name,
                                    const std::vector<std::string>& values) {
    const AsHandlerAccount as(runAs_);
    CreateKey(kRootKey).SetMultiString(name, values);
}

// Builds the handler's environment from this process's own, the harness's settings and the test's,
// in that order of growing precedence, then starts it in one of two ways: posix_spawn under the
// current account, or a fork that changes to the handler account.
void HandlerSandbox::Start(const std::string& edition) {
    std::vector<std::string> replaced = {"QT_QPA_PLATFORM=", "DASKEL_EDITION="};
    std::vector<std::string> added = {"QT_QPA_PLATFORM=offscreen", "DASKEL_EDITION=" + edition};
    if (runAs_ == RunAs::ServiceAccount) {
        replaced.insert(replaced.end(), {"HOME=", "USER=", "LOGNAME="});
        added.insert(added.end(),
                     {"HOME=" + (root_ / "home").string(), std::string("USER=") + kHandlerAccount,
                      std::string("LOGNAME=") + kHandlerAccount});
    }
    for (const auto& entry : startEnv_) {
        // The name keeps its "=", so that "HOME=" does not also match a longer name beginning with
        // HOME. A setting of the test removes both the inherited entry and the harness's default,
        // so the variable appears once and the result does not depend on which duplicate a program
        // would read.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        replaced.push_back(name);
        std::erase_if(added, [&](const std::string& own) { return own.rfind(name, 0) == 0; });
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (std::none_of(replaced.begin(), replaced.end(),
                         [&](const std::string& name) { return entry.rfind(name, 0) == 0; })) {
            env.emplace_back(entry);
        }
    }
    env.insert(env.end(), added.begin(), added.end());
    env.insert(env.end(), startEnv_.begin(), startEnv_.end());
    if (runAs_ == RunAs::ServiceAccount) {
        const fs::path& exe = GetServiceAccounts().handlerExe;
        if (exe != fs::path(DASKEL_HANDLER_EXE)) {
            ForPublicCopy(exe, env);
        }
        pid_ = SpawnAsHandlerAccount(exe, std::move(env));
        return;
    }
    // The pointers lead into the strings of env, which must stay unchanged until the spawn.
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier starts, so HandlerStderr returns the text of all runs
    // of this sandbox together.
    posix_spawn_file_actions_addopen(&actions, 1, (base_ / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (base_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string exe = exe_.empty() ? std::string(DASKEL_HANDLER_EXE) : exe_.string();
    std::string option = "--profile";
    std::string name = profile_;
    // Without a named profile the null in second place ends the list early, and the handler starts
    // with no arguments at all.
    char* argv[] = {exe.data(), named_ ? option.data() : nullptr, name.data(), nullptr};
    // The child starts with SIGXFSZ's default action, whatever this process does with it,
    // and with the file-size limit when one is set (inherited at the spawn).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // posix_spawn has no setting for resource limits, so this process takes the limit on itself
    // for the moment of the spawn. The hard limit stays as it was, which is what allows the soft
    // one to be raised again. Zero means that no limit was asked for.
    if (fileSizeLimit_ != 0) {
        const struct rlimit limited = {fileSizeLimit_, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attributes, argv, envp.data());
    setrlimit(RLIMIT_FSIZE, &saved);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // Checked after the old limit is back and the spawn's objects are released, so that a failed
    // start throws without leaving the test under the file-size limit.
    Require(rc == 0, "starting " + exe);
}

// posix_spawn cannot change the account: fork, and in the child only system calls up to the
// exec (this process may have threads). The same standard streams, SIGXFSZ and file-size
// limit as a spawn of the tester's own.
pid_t HandlerSandbox::SpawnAsHandlerAccount(const std::string& exe,
                                            std::vector<std::string> env) const {
    // The strings, pointer lists and descriptors are prepared before the fork, because the child
    // may not allocate memory.
    const ServiceAccounts& accounts = GetServiceAccounts();
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = exe;
    std::string option = "--profile";
    std::string name = profile_;
    char* argv[] = {program.data(), named_ ? option.data() : nullptr, name.data(), nullptr};
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out =
        open((base_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int err =
        open((base_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Tells a failed start from a good one. Both ends close on exec, so a successful execve closes
    // the child's write end and the parent reads end of file; on failure the child sends its errno
    // first.
    int report[2] = {-1, -1};
    Require(in >= 0 && out >= 0 && err >= 0 && pipe2(report, O_CLOEXEC) == 0,
            "the handler's standard streams");
    struct rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    if (fileSizeLimit_ != 0) {
        limit.rlim_cur = fileSizeLimit_;
    }
    const std::string workingFolder = root_.string();
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        int error = 0;
        // The descriptors made by dup2 do not inherit close-on-exec, so 0, 1 and 2 stay open in
        // the handler while the originals close. The output files were opened by the parent, with
        // its rights. The account changes after the limit is set, and chdir comes last, made with
        // the handler's own rights.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            sigaction(SIGXFSZ, &defaultAction, nullptr) != 0 ||
            setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
            !(leaseCapability_ ? BecomeWithLeaseInChild : BecomeInChild)(
                accounts.handlerGroups, accounts.handlerGid, accounts.handlerUid) ||
            chdir(workingFolder.c_str()) != 0) {
            error = errno;
        } else {
            execve(program.c_str(), argv, envp.data());
            error = errno;
        }
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    // The parent must give up its own write end before reading, or the read would never see end of
    // file and would hang after a successful start.
    close(report[1]);
    int error = 0;
    const bool failed = pid > 0 && read(report[0], &error, sizeof error) == sizeof error;
    for (int fd : {report[0], in, out, err}) {
        close(fd);
    }
    if (failed) {
        // The child has already exited with 127; this collects it, so that no zombie is left when
        // Require throws.
        waitpid(pid, nullptr, 0);
    }
    Require(pid > 0 && !failed,
            "starting " + exe + " as " + kHandlerAccount + ": " + std::string(strerror(error)));
    return pid;
}

size_t HandlerSandbox::CountRecords() const {
    // Cheap enough to poll while the handler works: no parsing, no masking.
    size_t count = 0;
    for (const auto& name : Names(Logs())) {
        if (name.find(" - errors.txt") != std::string::npos || !OfThisProfile(name)) {
            continue;
        }
        const std::string text = ReadBytes(Logs() / name);
        for (const char* prefix : {" | Rule ", " | Правило "}) {
            // Counts each appearance of the prefix, in the English and the Russian form, so text
            // inside a record that contained it would count too. The search goes on one character
            // further each time.
            for (size_t at = text.find(prefix); at != std::string::npos;
                 at = text.find(prefix, at + 1)) {
                ++count;
            }
        }
    }
    return count;
}

size_t HandlerSandbox::StartRecords() const {
    size_t count = 0;
    for (const auto& line : Lines(RawLog(false))) {
        if (line.find(" | Ostrel AC Daskel Initialization") != std::string::npos ||
            line.find(" | Запуск АК Ostrel Daskel") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Also returns true when the handler has ended, since no more start records can come then. A
// caller that needs a running handler asks WaitForExit afterwards, as the true result alone does
// not tell the two cases apart.
bool HandlerSandbox::WaitForStartRecord(size_t count, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (StartRecords() >= count || WaitForExit(std::chrono::milliseconds(0))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool HandlerSandbox::WaitForRecords(size_t count, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (CountRecords() >= count) {
            return true;
        }
        // waitpid collects the exit here, so pid_ is cleared and a later Stop returns -1. The
        // records are counted once more, because the handler may have written the last ones
        // between the count above and its end.
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // ended on its own: nothing more will come
            return CountRecords() >= count;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool HandlerSandbox::WaitForCycles(size_t cycles, std::chrono::seconds limit) {
    // The folder is listed before its files are handled, at the end of a pass: the pass of the
    // first listing seen may have begun before the call; each later one began after it, and
    // has ended once the next listing comes.
    const size_t listings = cycles + 2;
    platform::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch || lastInput_.empty() ||
        inotify_add_watch(watch.Get(), lastInput_.c_str(),
                          IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE | IN_ONLYDIR) < 0) {
        ADD_FAILURE() << "cannot watch " << lastInput_ << ": " << strerror(errno);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t seen = 0;
    bool read = false;  // the folder's entries were read since it was last opened
    alignas(inotify_event) char buffer[4096];
    while (seen < listings && std::chrono::steady_clock::now() < end) {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // ended on its own: no pass will come
            return false;
        }
        pollfd ready{watch.Get(), POLLIN, 0};
        // Waits 100 ms at most, so that the handler's end and the time limit are looked at
        // regularly even when the folder is quiet.
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t got = ::read(watch.Get(), buffer, sizeof(buffer));
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events vary in length: each header is followed by len bytes of name, and the next
            // event begins after those.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len != 0) {
                continue;  // a file in the folder, not the folder
            }
            // A listing shows as open, read, close on the folder itself. An open and close with no
            // read between them is not counted, as it listed nothing.
            if ((event->mask & IN_OPEN) != 0) {
                read = false;
            } else if ((event->mask & IN_ACCESS) != 0) {
                read = true;
            } else if ((event->mask & IN_CLOSE_NOWRITE) != 0 && read) {
                ++seen;
                read = false;
            }
        }
    }
    return seen >= listings;
}

// Sends the signal and waits up to 60 seconds for the end. The result is the exit status, or -1
// when no handler was running, when a signal ended it or when it is still running. In that last
// case pid_ is kept, so the destructor can still kill it.
int HandlerSandbox::Stop(int signo) {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, signo);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void HandlerSandbox::Kill() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool HandlerSandbox::WaitForExit(std::chrono::milliseconds limit, int* status) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        int raw = 0;
        // With no child left the answer is "exited" with status -1, so asking again after an exit
        // is harmless. The loop tests before it looks at the clock, which makes a limit of zero a
        // single check, followed by one short sleep if the handler is still running.
        if (pid_ <= 0 || ::waitpid(pid_, &raw, WNOHANG) == pid_) {
            if (status != nullptr) {
                *status = pid_ > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            pid_ = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool HandlerSandbox::WaitUntilStopped(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        // WUNTRACED makes waitpid report a child that was stopped by a signal, and not only one
        // that ended.
        const pid_t got = pid_ > 0 ? ::waitpid(pid_, &status, WNOHANG | WUNTRACED) : -1;
        if (got == pid_ && WIFSTOPPED(status)) {
            return true;
        }
        if (got == pid_ || got < 0) {
            // An exit has been collected by this call and cannot be waited for again, so the
            // process id is forgotten.
            pid_ = got == pid_ ? -1 : pid_;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

void HandlerSandbox::Continue() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
    }
}

// Looks below the root and not the profile's base, because XDG_CACHE_HOME is one folder for both
// profiles of a shared sandbox.
std::vector<std::string> HandlerSandbox::TemporaryFiles() const {
    return Tree(root_ / "cache" / "daskel" / "tmp");
}

std::string HandlerSandbox::HandlerStderr() const {
    return ReadBytes(base_ / "stderr.txt");
}

// Two profiles can log into the same folder, so the name is parsed and its base compared whole. A
// plain prefix test would take the logs of "ab" for those of "a".
bool HandlerSandbox::OfThisProfile(const std::string& logName) const {
    const auto parts = handler::ParseAnyLogFileName(logName);
    return parts && (parts->base == profile_ || parts->base == profile_ + " - errors");
}

// Joins the profile's log files in the order of their sorted names. The flag chooses between the
// errors logs and the operations logs, which are not mixed.
std::string HandlerSandbox::RawLog(bool errors) const {
    std::string all;
    for (const auto& name : Names(Logs())) {
        if (OfThisProfile(name) && (name.find(" - errors.txt") != std::string::npos) == errors) {
            all += ReadBytes(Logs() / name);
        }
    }
    return all;
}

std::string HandlerSandbox::Log(bool errors) const {
    return MaskTimes(RawLog(errors));
}

std::string HandlerSandbox::OperationsLog() const {
    return Log(false);
}

std::string HandlerSandbox::ErrorsLog() const {
    return Log(true);
}

std::vector<std::string> HandlerSandbox::Records() const {
    std::vector<std::string> records;
    for (const auto& line : Lines(OperationsLog())) {
        // A record may span several lines: a line without a time stamp belongs to the record
        // before it. Lines ahead of the first stamp have no record to join and are dropped.
        if (IsRecordStart(line)) {
            records.push_back(line + "\n");
        } else if (!records.empty()) {
            records.back() += line + "\n";
        }
    }
    // Only the rules' records: not the start and stop records nor the contexts' openings.
    std::erase_if(records, [](const std::string& r) {
        return r.find(" | Rule ") == std::string::npos &&
               r.find(" | Правило ") == std::string::npos;
    });
    return records;
}

std::vector<std::string> HandlerSandbox::FailureRecords() const {
    std::vector<std::string> failures;
    bool inFailure = false;
    for (std::string line : Lines(RawLog(true))) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The raw line is parsed and the time masked only afterwards. A record whose text does not
        // begin with a code switches inFailure off, so its continuation lines are skipped along
        // with it.
        if (const auto start = handler::ParseErrorsRecordStart(line)) {
            inFailure = handler::BeginsWithCodeText(start->text);
            if (inFailure) {
                failures.push_back(MaskTimes(line) + "\n");
            }
        } else if (inFailure) {
            failures.back() += MaskTimes(line) + "\n";
        }
    }
    return failures;
}

// Forks a child that creates the file as the writer account and writes it in steps, keeping it
// open through the pauses. After each step one byte goes down the pipe, which WaitForStep counts.
// The exit status names the stage that failed, from 100 for the account to 104 for the close.
DropWriter::DropWriter(const fs::path& path, std::vector<WriteStep> steps, mode_t mode,
                       mode_t umask)
    : steps_(steps.size()) {
    const ServiceAccounts& accounts = GetServiceAccounts();
    int progress[2];
    Require(pipe2(progress, O_CLOEXEC) == 0, "writer's pipe");
    const std::string file = path.string();
    pid_ = fork();
    if (pid_ == 0) {
        if (!BecomeInChild(accounts.writerGroups, accounts.writerGid, accounts.writerUid)) {
            _exit(100);
        }
        ::umask(umask);
        // O_EXCL makes an existing file of that name an error, so the writer cannot add to or
        // replace a file that is already there.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            _exit(101);
        }
        for (const WriteStep& step : steps) {
            // write may take fewer bytes than it was given: of 10 bytes with 4 taken, the next
            // call starts at the fifth and offers 6. An interrupted call leaves done as it was and
            // is repeated.
            for (size_t done = 0; done < step.bytes.size();) {
                const ssize_t n = write(fd, step.bytes.data() + done, step.bytes.size() - done);
                if (n < 0 && errno != EINTR) {
                    _exit(102);
                }
                done += n > 0 ? static_cast<size_t>(n) : 0;
            }
            // Sent before the pause, so the test can act while the file stands open with just this
            // step's bytes added.
            if (write(progress[1], "s", 1) != 1) {
                _exit(103);
            }
            // tv_nsec must stay below a thousand million, so the pause is split: 1.5 s becomes 1 s
            // and 500000000 ns. If a signal interrupts the sleep, nanosleep leaves the remaining
            // time in the same variable for the next try.
            const auto seconds = std::chrono::floor<std::chrono::seconds>(step.pause);
            struct timespec pause = {
                static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::nanoseconds(step.pause - seconds).count())};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
        _exit(close(fd) == 0 ? 0 : 104);
    }
    // With the parent's copy closed the writer holds the last one, so its end shows up in
    // WaitForStep as end of file instead of a wait until the limit.
    close(progress[1]);
    progress_ = progress[0];
    Require(pid_ > 0, "starting a writer");
}

// Runs a shell script as the writer account with its own small environment: PATH and the given
// entries, nothing inherited. The script reports progress on descriptor 9, where each byte it
// writes, as with "printf s >&9", counts as one step.
DropWriter::DropWriter(const std::string& script, const std::vector<std::string>& env) {
    const ServiceAccounts& accounts = GetServiceAccounts();
    std::vector<std::string> entries = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string shell = "/bin/sh";
    std::string option = "-c";
    std::string text = script;
    char* argv[] = {shell.data(), option.data(), text.data(), nullptr};
    int progress[2];
    Require(pipe2(progress, O_CLOEXEC) == 0, "writer's pipe");
    pid_ = fork();
    if (pid_ == 0) {
        ::umask(022);
        // dup2 gives descriptor 9 without close-on-exec, except when the pipe's end already is
        // number 9: then it changes nothing and the flag would stay. Clearing it with fcntl covers
        // that case, so the shell inherits the descriptor.
        if (!BecomeInChild(accounts.writerGroups, accounts.writerGid, accounts.writerUid) ||
            chdir("/") != 0 || dup2(progress[1], 9) != 9 || fcntl(9, F_SETFD, 0) != 0) {
            _exit(100);
        }
        execve(shell.c_str(), argv, envp.data());
        _exit(101);
    }
    close(progress[1]);
    progress_ = progress[0];
    Require(pid_ > 0, "starting a writer");
}

DropWriter::~DropWriter() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close(progress_);
}

// The count is kept between calls, so steps is the total since the writer began: waiting for 1 and
// then for 2 waits for one more step.
bool DropWriter::WaitForStep(size_t steps, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (written_ < steps) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        struct pollfd ready = {progress_, POLLIN, 0};
        // Once the limit has passed the remaining time is negative, which poll would take as
        // waiting for ever. Raised to 0, it becomes a look without waiting.
        if (poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
            return false;
        }
        char mark[64];
        const ssize_t n = read(progress_, mark, sizeof mark);
        if (n <= 0) {
            return false;  // the writer has ended short of that step
        }
        // One read can bring the marks of several steps at once; three bytes count as three steps.
        written_ += static_cast<size_t>(n);
    }
    return true;
}

// Waits for the marks of the known steps and then for the exit, which follows the last step's
// pause. The result is true only for exit status 0, so a failed close of the file counts as
// failure too. Clearing pid_ keeps the destructor from signalling a process already collected.
bool DropWriter::Finish(std::chrono::seconds limit) {
    if (!WaitForStep(steps_, limit) || pid_ <= 0) {
        return false;
    }
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void WriteAsWriter(const fs::path& path, const std::string& bytes, mode_t mode, mode_t umask) {
    // A single step with the whole content. Finish returns after the writer has closed the file,
    // so the file is complete when the caller goes on.
    DropWriter writer(path, {{bytes}}, mode, umask);
    Require(writer.Finish(), "the writer account writing " + path.string());
}

std::vector<std::string> PreloadEnvironment(const fs::path& library) {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    // Options already set are kept, and the added one follows after a colon: "detect_leaks=0"
    // becomes "detect_leaks=0:verify_asan_link_order=0". Without it a program built with
    // AddressSanitizer refuses to start when another library is loaded ahead of its runtime.
    std::string asan =
        inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
    return {"LD_PRELOAD=" + library.string(), "ASAN_OPTIONS=" + asan + "verify_asan_link_order=0"};
}

}  // namespace daskel::e2e
