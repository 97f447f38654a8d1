// The end-to-end harness: a private configuration store, the test PKI's CS profiles, a
// profile with rules over fresh folders, and the real daskel-handler process started
// headless on them, waited for through its logs and stopped with SIGTERM.
//
//   HandlerSandbox box;
//   box.AddCsProfile("E2E RSA", "rsa-both");
//   const auto folders = box.AddRule({.operation = "ENCR", .csProfile = "E2E RSA", ...});
//   write files into folders.in;
//   box.Start();
//   ASSERT_TRUE(box.WaitForRecords(1));
//   ASSERT_EQ(box.Stop(), 0);
//   check folders.out and box.OperationsLog().
//
// As deployed, the handler runs under an account of its own while another account drops the
// files (needs root, as CI runs):
//
//   if (const auto why = WhyNoServiceAccounts()) GTEST_SKIP() << *why;
//   HandlerSandbox box("e2e", RunAs::ServiceAccount);
//   ... AddRule as above: the input folders are drop folders the writer account may write ...
//   box.Start();
//   ASSERT_TRUE(box.WaitForStartRecord(1));  // the handler watches its input folders now
//   DropWriter writer(folders.in / "a.txt", {{head, 3s}, {tail}}, 0644);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PkiFixture.h"

namespace daskel::e2e {

namespace fs = std::filesystem;

// Who runs the handler.
enum class RunAs {
    Tester,  // this process's own account (root in CI)
    // The handler account "daskel-svc"; files come from the writer account "daskel-drop".
    ServiceAccount,
};

// The accounts of a deployment as the tests play it: the handler's and a producer's, each with
// a group of its own. Made once on a machine (useradd --system, under a lock that every test
// process and every checkout shares) and never removed.
struct ServiceAccounts {
    uid_t handlerUid = 0;
    gid_t handlerGid = 0;
    std::vector<gid_t> handlerGroups;
    uid_t writerUid = 0;
    gid_t writerGid = 0;
    std::vector<gid_t> writerGroups;
    fs::path handlerExe;  // daskel-handler where the handler account may run it
};
// Why the accounts cannot be had (not root, useradd failed, ...), or nothing when they can: a
// test skips with the reason.
std::optional<std::string> WhyNoServiceAccounts();
// The accounts; throws when they cannot be had.
const ServiceAccounts& GetServiceAccounts();

struct RuleSpec {
    std::string operation{};
    std::string csProfile{};
    int zipFile = 0;
    std::vector<std::string> recipients{};  // subjects
    std::string description{};
    std::string mask = "*";
    fs::path in{};  // another rule's output folder, say; default: a folder of its own
};

struct RuleFolders {
    int index = 0;  // the rule's number: the key "rules\\<index>"
    fs::path in;
    fs::path out;
    fs::path error;
};

class HandlerSandbox {
  public:
    // A 0700 folder below the test's temp dir; this process's DASKEL_REGISTRY, XDG_* (the
    // cache folder of temporary files too) and TMPDIR point into it (the registry store refuses
    // folders others may write). With RunAs::ServiceAccount the folders and the configuration
    // store belong to the handler account, the input folders are drop folders that the writer
    // account may write too, and the CS profiles use copies of the test PKI's files that the
    // handler account may read.
    explicit HandlerSandbox(std::string profile = "e2e", RunAs runAs = RunAs::Tester);
    // Another profile in the same store, run by the same account (a handler process of its
    // own, its rules' folders below Root() / profile); both are then started by name.
    HandlerSandbox(HandlerSandbox& shared, std::string profile);
    ~HandlerSandbox();
    HandlerSandbox(const HandlerSandbox&) = delete;
    HandlerSandbox& operator=(const HandlerSandbox&) = delete;

    const fs::path& Root() const { return root_; }
    RunAs Account() const { return runAs_; }
    fs::path Logs() const { return root_ / "logs"; }
    const std::string& Profile() const { return profile_; }

    // A CS profile over the test PKI with identity id's own certificate and key.
    void AddCsProfile(const std::string& name, const std::string& id);
    // A CS profile with these values (another PKI's, say).
    void AddCsProfile(const zorp1test::ProfileSpec& spec);
    // The next rule of the profile, with its own in/out/err folders.
    RuleFolders AddRule(const RuleSpec& spec);
    // A DWORD or string value of the profile key ("Rename conf files", ...) or root key.
    void SetProfileDword(const std::string& name, uint32_t value);
    void SetProfileString(const std::string& name, const std::string& value);
    void SetProfileStrings(const std::string& name, const std::vector<std::string>& values);
    void SetRootString(const std::string& name, const std::string& value);
    void SetRootStrings(const std::string& name, const std::vector<std::string>& values);
    // A value of rule `index`'s key ("Folders", "ArchName", "Signer Num", ...); subKey names a
    // key below it (a signer list), empty for the rule's own key.
    void SetRuleDword(int index, const std::string& name, uint32_t value,
                      const std::string& subKey = {});
    void SetRuleString(int index, const std::string& name, const std::string& value,
                       const std::string& subKey = {});

    // A folder (made when missing) for the handler alone: its own, 0700. Nothing changes for
    // RunAs::Tester but the making.
    void MakeHandlerFolder(const fs::path& folder) const;
    // A drop folder (made when missing): the handler's, and writable by the writer's group.
    void MakeDropFolder(const fs::path& folder) const;
    // A fresh tmpfs at Root()/name: a second file system for the handler and the writers this
    // process starts (mounted in a mount namespace of this process's own, so nothing outside
    // the test sees it). Nothing, with the reason in *whyNot, when it cannot be had (not root,
    // no namespace). The folder is the handler's, and others may pass (0711). size: as tmpfs
    // takes it ("256m", "64k").
    std::optional<fs::path> MountSecondFileSystem(const std::string& name, std::string* whyNot,
                                                  const std::string& size = "256m");

    // Starts daskel-handler (QT_QPA_PLATFORM=offscreen) in the English edition, or the
    // Russian one with edition "ru"; under the handler account with RunAs::ServiceAccount
    // (its own groups, HOME and XDG_* in the sandbox, the sandbox as working folder).
    void Start(const std::string& edition = "en");
    // "NAME=value" entries that every later Start() puts into the handler's environment in
    // place of inherited ones, and of the sandbox's own, of the same name (the fault injector's
    // LD_PRELOAD and plan, say); empty to add none again.
    void SetStartEnvironment(std::vector<std::string> entries) { startEnv_ = std::move(entries); }
    // Another daskel-handler program for the handlers started from now on (a build of another
    // version, for comparisons); empty for the one built with these tests.
    void SetExecutable(fs::path exe) { exe_ = std::move(exe); }
    // A file-size limit (ulimit -f) for the handlers started from now on; 0 for none.
    void SetFileSizeLimit(uint64_t bytes) { fileSizeLimit_ = bytes; }
    // With RunAs::ServiceAccount: the handlers started from now on hold CAP_LEASE (an ambient
    // capability, as a service unit's AmbientCapabilities= grants it), or not.
    void GrantLeaseCapability(bool granted) { leaseCapability_ = granted; }
    // How many times the handler has started its profile (its start records, either edition).
    size_t StartRecords() const;
    // Waits until the handler has written start record number `count`: it then watches its
    // input folders and handles its stop signal. True too when it has ended; false when
    // neither came within `limit`.
    bool WaitForStartRecord(size_t count, std::chrono::seconds limit = std::chrono::seconds(60));
    // Polls the operations log until it holds `count` records of the rules (either edition).
    bool WaitForRecords(size_t count, std::chrono::seconds limit = std::chrono::seconds(120));
    // Waits until `cycles` passes over the rules that began after the call have ended; false when
    // time ran out or the handler ended. A pass is seen where the handler lists the input
    // folder of the last rule added (it does so once a pass): the test must not list that
    // folder meanwhile.
    bool WaitForCycles(size_t cycles = 1, std::chrono::seconds limit = std::chrono::seconds(60));
    // SIGTERM (or signo) and the exit status (-1 when it did not end in time or was killed).
    int Stop(int signo = 15);
    // SIGKILL, as a crash or a power cut ends it, and the end waited for.
    void Kill();
    // True once the process has ended on its own (its status in *status: the exit code, or
    // -1 after a signal); false while it still runs after `limit`.
    bool WaitForExit(std::chrono::milliseconds limit, int* status = nullptr);
    // True once the process has stopped (SIGSTOP, as the fault injector's "stop" does);
    // Continue() lets it go on.
    bool WaitUntilStopped(std::chrono::milliseconds limit);
    void Continue();
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    std::string HandlerStderr() const;

    // The files (at any depth) of the handler's private temporary folder, below the cache
    // folder: what a run left there (each profile's files are in a folder of their own).
    std::vector<std::string> TemporaryFiles() const;

    // The logs with "HH:MM:SS DD/MM/YYYY" written as "<time>".
    std::string OperationsLog() const;
    std::string ErrorsLog() const;
    // The rules' records of the operations log, in order.
    std::vector<std::string> Records() const;
    // The failure records of the errors log, in order, each with its continuation lines
    // (times masked), told from the start and stop records as the monitor tells them.
    std::vector<std::string> FailureRecords() const;

  private:
    // Whether a file of the log folder is one of this profile's logs.
    bool OfThisProfile(const std::string& logName) const;
    std::string RawLog(bool errors) const;
    std::string Log(bool errors) const;
    size_t CountRecords() const;
    pid_t SpawnAsHandlerAccount(const std::string& exe, std::vector<std::string> env) const;

    fs::path root_;
    fs::path base_;       // where the rules' folders and the process's output go
    bool owner_ = true;   // the store and the environment are this sandbox's
    bool named_ = false;  // started with --profile
    std::string profile_;
    RunAs runAs_;
    std::vector<fs::path> mounts_;
    std::vector<std::string> csProfiles_;
    int rules_ = 0;
    fs::path lastInput_;  // the input folder of the last rule added
    pid_t pid_ = -1;
    uint64_t fileSizeLimit_ = 0;
    bool leaseCapability_ = false;
    fs::path exe_;
    std::vector<std::pair<std::string, std::string>> savedEnv_;
    std::vector<std::string> startEnv_;
};

// A file that the writer account writes the way a producer does: created with `mode` under
// `umask`, each step's bytes written and then its pause kept, the descriptor held open all the
// while, closed after the last step. Runs in a child process of its own; the test goes on.
struct WriteStep {
    std::string bytes;
    std::chrono::milliseconds pause{0};
};
class DropWriter {
  public:
    DropWriter(const fs::path& path, std::vector<WriteStep> steps, mode_t mode = 0666,
               mode_t umask = 022);
    // A writer that does what a shell script says (sh -c script, umask 022, PATH and env added
    // to its environment); each "echo >&9" in it is a step. Finish() waits for its end.
    DropWriter(const std::string& script, const std::vector<std::string>& env);
    ~DropWriter();  // a writer still at work is killed
    DropWriter(const DropWriter&) = delete;
    DropWriter& operator=(const DropWriter&) = delete;

    // Waits until the first `steps` steps are in the file (their pauses not yet over); a
    // limit of 0 only looks.
    bool WaitForStep(size_t steps, std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits for the writer's end: true when every step was written and the file closed.
    bool Finish(std::chrono::seconds limit = std::chrono::seconds(180));

  private:
    pid_t pid_ = -1;
    int progress_ = -1;  // a byte per step written, from the child
    size_t written_ = 0;
    size_t steps_ = 0;
};
// A finished file of the writer account's: created, written whole and closed.
void WriteAsWriter(const fs::path& path, const std::string& bytes, mode_t mode = 0666,
                   mode_t umask = 022);

// A program's run: its exit status (-1 when it did not start or did not exit), its time and
// its own resident peak (ru_maxrss).
struct ProgramRun {
    int status = -1;
    double seconds = 0;
    double cpuSeconds = 0;  // user and system
    long peakKib = 0;
};
// Starts a program (no shell; found through PATH) and does not wait: its process id, or -1.
// Output and errors go to outFile, appended.
pid_t StartProgram(const std::vector<std::string>& argv, const fs::path& outFile = "/dev/null");
// Runs a program (no shell) and waits. Output and errors go to outFile.
ProgramRun RunProgramTimed(const std::vector<std::string>& argv,
                           const fs::path& outFile = "/dev/null");
// The same, its exit status only.
int RunProgram(const std::vector<std::string>& argv, const fs::path& outFile = "/dev/null");

// The temporary folder as this process was started with it (TMPDIR, or /tmp/), with a
// trailing '/': a sandbox points TMPDIR into itself while it lives.
const std::string& TestTempDir();

// Polls every 20 ms until done() holds; false when it did not within `limit`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit);

// A ZIP archive of the files below folder (the zip command, names relative to it).
void ZipFolder(const fs::path& folder, const fs::path& archive);

// The text's lines, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
std::string ReadBytes(const fs::path& path);
// Deterministic bytes of every value.
std::string Pattern(size_t size, uint32_t seed);
void WriteBytes(const fs::path& path, const std::string& bytes);
std::vector<std::string> Names(const fs::path& folder);
// The files below folder at any depth, by their paths relative to it, sorted.
std::vector<std::string> Tree(const fs::path& folder);
std::string MaskTimes(const std::string& text);
// The entries that preload `library` into the handler: LD_PRELOAD, and the inherited
// ASAN_OPTIONS with the runtime's link-order check off, since a sanitized handler otherwise
// refuses to start behind a library preloaded ahead of its runtime.
std::vector<std::string> PreloadEnvironment(const fs::path& library);

}  // namespace daskel::e2e
