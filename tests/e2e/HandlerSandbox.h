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
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace daskel::e2e {

namespace fs = std::filesystem;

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
    // folders others may write).
    explicit HandlerSandbox(std::string profile = "e2e");
    ~HandlerSandbox();
    HandlerSandbox(const HandlerSandbox&) = delete;
    HandlerSandbox& operator=(const HandlerSandbox&) = delete;

    const fs::path& Root() const { return root_; }
    fs::path Logs() const { return root_ / "logs"; }
    const std::string& Profile() const { return profile_; }

    // A CS profile over the test PKI with identity id's own certificate and key.
    void AddCsProfile(const std::string& name, const std::string& id);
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

    // Starts daskel-handler (QT_QPA_PLATFORM=offscreen) in the English edition, or the
    // Russian one with edition "ru".
    void Start(const std::string& edition = "en");
    // "NAME=value" entries that every later Start() puts into the handler's environment in
    // place of inherited ones of the same name (the fault injector's LD_PRELOAD and plan, say);
    // empty to add none again.
    void SetStartEnvironment(std::vector<std::string> entries) { startEnv_ = std::move(entries); }
    // A file-size limit (ulimit -f) for the handlers started from now on; 0 for none.
    void SetFileSizeLimit(uint64_t bytes) { fileSizeLimit_ = bytes; }
    // Polls the operations log until it holds `count` records of the rules (either edition).
    bool WaitForRecords(size_t count, std::chrono::seconds limit = std::chrono::seconds(120));
    // SIGTERM (or signo) and the exit status (-1 when it did not end in time or was killed).
    int Stop(int signo = 15);
    // SIGKILL, as a crash or a power cut ends it, and the end waited for.
    void Kill();
    // True once the process has ended on its own (its status in *status: the exit code, or
    // -1 after a signal); false while it still runs after `limit`.
    bool WaitForExit(std::chrono::milliseconds limit, int* status = nullptr);
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    std::string HandlerStderr() const;

    // The logs with "HH:MM:SS DD/MM/YYYY" written as "<time>".
    std::string OperationsLog() const;
    std::string ErrorsLog() const;
    // The rules' records of the operations log, in order.
    std::vector<std::string> Records() const;
    // The failure records of the errors log, in order, each with its continuation lines
    // (times masked), told from the start and stop records as the monitor tells them.
    std::vector<std::string> FailureRecords() const;

  private:
    std::string RawLog(bool errors) const;
    std::string Log(bool errors) const;
    size_t CountRecords() const;

    fs::path root_;
    std::string profile_;
    std::vector<std::string> csProfiles_;
    int rules_ = 0;
    pid_t pid_ = -1;
    uint64_t fileSizeLimit_ = 0;
    std::vector<std::pair<std::string, std::string>> savedEnv_;
    std::vector<std::string> startEnv_;
};

// A program's run: its exit status (-1 when it did not start or did not exit), its time and
// its own resident peak (ru_maxrss).
struct ProgramRun {
    int status = -1;
    double seconds = 0;
    long peakKib = 0;
};
// Runs a program (no shell) and waits. Output and errors go to outFile.
ProgramRun RunProgramTimed(const std::vector<std::string>& argv,
                           const fs::path& outFile = "/dev/null");
// The same, its exit status only.
int RunProgram(const std::vector<std::string>& argv, const fs::path& outFile = "/dev/null");

std::string ReadBytes(const fs::path& path);
// Deterministic bytes of every value.
std::string Pattern(size_t size, uint32_t seed);
void WriteBytes(const fs::path& path, const std::string& bytes);
std::vector<std::string> Names(const fs::path& folder);
std::string MaskTimes(const std::string& text);
// The entries that preload `library` into the handler: LD_PRELOAD, and the inherited
// ASAN_OPTIONS with the runtime's link-order check off, since a sanitized handler otherwise
// refuses to start behind a library preloaded ahead of its runtime.
std::vector<std::string> PreloadEnvironment(const fs::path& library);

}  // namespace daskel::e2e
