#include "HandlerSandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "PkiFixture.h"
#include "handler/log/LogFormat.h"
#include "platform/Registry.h"

extern char** environ;

namespace daskel::e2e {

namespace {

constexpr const char* kRootKey = "SOFTWARE\\KORRIND\\zorptray";
const char* const kEnvironment[] = {"DASKEL_REGISTRY", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                    "XDG_RUNTIME_DIR", "TMPDIR",          "XDG_CACHE_HOME"};

void Require(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error("e2e harness: " + what);
    }
}

platform::RegistryKey CreateKey(const std::string& path) {
    platform::RegistryKey key;
    Require(platform::RegistryKey::Create(path, key) == 0, "registry key " + path);
    return key;
}

std::string RuleKey(const std::string& profile, int index, const std::string& subKey) {
    std::string key = std::string(kRootKey) + "\\" + profile + "\\rules\\" + std::to_string(index);
    return subKey.empty() ? key : key + "\\" + subKey;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool IsRecordStart(const std::string& line) {
    return line.rfind("<time> | ", 0) == 0;
}

}  // namespace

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
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string MaskTimes(const std::string& text) {
    static const std::regex stamp(R"(\d\d:\d\d:\d\d \d\d/\d\d/\d\d\d\d)");
    return std::regex_replace(text, stamp, "<time>");
}

ProgramRun RunProgramTimed(const std::vector<std::string>& argv, const fs::path& outFile) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    int status = 0;
    struct rusage usage {};
    if (rc != 0 || wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKib = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

int RunProgram(const std::vector<std::string>& argv, const fs::path& outFile) {
    return RunProgramTimed(argv, outFile).status;
}

HandlerSandbox::HandlerSandbox(std::string profile) : profile_(std::move(profile)) {
    // The PKI outlives every sandbox: made before TMPDIR points into this one.
    zorp1test::TestPki::Get();
    std::string pattern = ::testing::TempDir() + "daskel-e2e-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    root_ = pattern;
    ::chmod(root_.c_str(), 0700);
    for (const char* sub : {"config", "state", "run", "tmp", "logs", "cache"}) {
        fs::create_directories(root_ / sub);
        ::chmod((root_ / sub).c_str(), 0700);
    }
    const std::string values[] = {(root_ / "config" / "registry.db").string(),
                                  (root_ / "config").string(),
                                  (root_ / "state").string(),
                                  (root_ / "run").string(),
                                  (root_ / "tmp").string(),
                                  (root_ / "cache").string()};
    for (size_t i = 0; i < std::size(kEnvironment); ++i) {
        const char* old = std::getenv(kEnvironment[i]);
        savedEnv_.emplace_back(kEnvironment[i], old != nullptr ? old : std::string("\x01"));
        ::setenv(kEnvironment[i], values[i].c_str(), 1);
    }
    CreateKey(kRootKey).SetString("LogPath", Logs().string());
    CreateKey(std::string(kRootKey) + "\\" + profile_ + "\\rules");
    SetProfileDword("Handler timeout", 1);
}

HandlerSandbox::~HandlerSandbox() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (const auto& [name, value] : savedEnv_) {
        if (value == "\x01") {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void HandlerSandbox::AddCsProfile(const std::string& name, const std::string& id) {
    zorp1test::RegisterProfile("cs" + std::to_string(csProfiles_.size()),
                               zorp1test::TestPki::Get().Spec(name, id));
    csProfiles_.push_back(name);
    CreateKey(std::string(kRootKey) + "\\" + profile_).SetMultiString("ZCSProfile", csProfiles_);
}

RuleFolders HandlerSandbox::AddRule(const RuleSpec& spec) {
    const int number = rules_++;
    const fs::path base = root_ / ("rule" + std::to_string(number + 1));
    RuleFolders folders{number, spec.in.empty() ? base / "in" : spec.in, base / "out",
                        base / "err"};
    for (const auto& folder : {folders.in, folders.out, folders.error}) {
        fs::create_directories(folder);
    }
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
    key.SetDword("Ext num", static_cast<uint32_t>(spec.recipients.size()));
    for (size_t i = 0; i < spec.recipients.size(); ++i) {
        key.SetString("C" + std::to_string(i), spec.recipients[i]);
    }
    return folders;
}

void HandlerSandbox::SetProfileDword(const std::string& name, uint32_t value) {
    CreateKey(std::string(kRootKey) + "\\" + profile_).SetDword(name, value);
}

void HandlerSandbox::SetProfileString(const std::string& name, const std::string& value) {
    CreateKey(std::string(kRootKey) + "\\" + profile_).SetString(name, value);
}

void HandlerSandbox::SetProfileStrings(const std::string& name,
                                       const std::vector<std::string>& values) {
    CreateKey(std::string(kRootKey) + "\\" + profile_).SetMultiString(name, values);
}

void HandlerSandbox::SetRootString(const std::string& name, const std::string& value) {
    CreateKey(kRootKey).SetString(name, value);
}

void HandlerSandbox::SetRuleDword(int index, const std::string& name, uint32_t value,
                                  const std::string& subKey) {
    CreateKey(RuleKey(profile_, index, subKey)).SetDword(name, value);
}

void HandlerSandbox::SetRuleString(int index, const std::string& name, const std::string& value,
                                   const std::string& subKey) {
    CreateKey(RuleKey(profile_, index, subKey)).SetString(name, value);
}

void HandlerSandbox::SetRootStrings(const std::string& name,
                                    const std::vector<std::string>& values) {
    CreateKey(kRootKey).SetMultiString(name, values);
}

void HandlerSandbox::Start(const std::string& edition) {
    std::vector<std::string> replaced = {"QT_QPA_PLATFORM=", "DASKEL_EDITION="};
    for (const auto& entry : startEnv_) {
        replaced.push_back(entry.substr(0, entry.find('=') + 1));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (std::none_of(replaced.begin(), replaced.end(),
                         [&](const std::string& name) { return entry.rfind(name, 0) == 0; })) {
            env.emplace_back(entry);
        }
    }
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    env.emplace_back("DASKEL_EDITION=" + edition);
    env.insert(env.end(), startEnv_.begin(), startEnv_.end());
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string exe = DASKEL_HANDLER_EXE;
    char* argv[] = {exe.data(), nullptr};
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
    if (fileSizeLimit_ != 0) {
        const struct rlimit limited = {fileSizeLimit_, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attributes, argv, envp.data());
    setrlimit(RLIMIT_FSIZE, &saved);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    Require(rc == 0, "starting " + exe);
}

size_t HandlerSandbox::CountRecords() const {
    // Cheap enough to poll while the handler works: no parsing, no masking.
    size_t count = 0;
    for (const auto& name : Names(Logs())) {
        if (name.find(" - errors.txt") != std::string::npos) {
            continue;
        }
        const std::string text = ReadBytes(Logs() / name);
        for (const char* prefix : {" | Rule ", " | Правило "}) {
            for (size_t at = text.find(prefix); at != std::string::npos;
                 at = text.find(prefix, at + 1)) {
                ++count;
            }
        }
    }
    return count;
}

bool HandlerSandbox::WaitForRecords(size_t count, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (CountRecords() >= count) {
            return true;
        }
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // ended on its own: nothing more will come
            return CountRecords() >= count;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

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

std::string HandlerSandbox::HandlerStderr() const {
    return ReadBytes(root_ / "stderr.txt");
}

std::string HandlerSandbox::RawLog(bool errors) const {
    std::string all;
    for (const auto& name : Names(Logs())) {
        if ((name.find(" - errors.txt") != std::string::npos) == errors) {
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

std::vector<std::string> PreloadEnvironment(const fs::path& library) {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string asan =
        inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
    return {"LD_PRELOAD=" + library.string(), "ASAN_OPTIONS=" + asan + "verify_asan_link_order=0"};
}

}  // namespace daskel::e2e
