// The service unit as `cmake --install` installs it: systemd's own verifier passes it and rates
// its sandbox, systemd's own reading of it starts every profile name and restarts every end it
// did not ask for, and the installed handler run the way the unit runs it (its account without
// a home, its environment and folders, its capability, umask and signals) handles the files
// another account drops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "HandlerSandbox.h"
#include "InstalledPrefix.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"

namespace daskel::deploy {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The settings of a section ("[Service]", "[Unit]") of a unit file: every value of a key, in
// order.
std::multimap<std::string, std::string> Settings(const fs::path& unit,
                                                 const std::string& wanted = "[Service]") {
    std::multimap<std::string, std::string> settings;
    std::ifstream in(unit);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            section = line;
            continue;
        }
        const size_t equals = line.find('=');
        if (section == wanted && equals != std::string::npos) {
            settings.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return settings;
}

std::string One(const std::multimap<std::string, std::string>& settings, const std::string& key) {
    const auto found = settings.find(key);
    return found == settings.end() ? std::string() : found->second;
}

// A folder of the test's own, removed at its end.
class ScratchFolder {
  public:
    ScratchFolder() : path_(ScratchFile()) {
        fs::remove(path_);
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

std::string WithoutNewline(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Why systemd's own tools cannot be run here, or nothing.
std::optional<std::string> WhyNoSystemd() {
    for (const char* tool : {"/usr/bin/systemd-analyze", "/usr/bin/systemd-escape",
                             "/lib/systemd/systemd", "/usr/bin/systemd-tmpfiles"}) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) + " is not installed (scripts/install-deps installs systemd)";
        }
    }
    return std::nullopt;
}

// systemd's own reading of the installed unit for an instance: its test mode dumps the unit
// as the manager would run it, every specifier filled. It refuses to run as root: it runs as
// the handler account, which may read the prefix.
std::string SystemdDump(const std::string& instance) {
    const ServiceAccounts& accounts = GetServiceAccounts();
    const std::string dump = ProgramOutput(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(accounts.handlerUid),
         "--regid=" + std::to_string(accounts.handlerGid), "--clear-groups", "--", "/usr/bin/env",
         "--ignore-environment", "HOME=/", "LANG=C.UTF-8",
         // The prefix's folder first; the machine's own folders after it (the trailing colon).
         "SYSTEMD_UNIT_PATH=" + InstalledUnit().parent_path().string() + ":",
         "/lib/systemd/systemd", "--test", "--system", "--no-pager", "--unit=" + instance});
    // The unit's own part of the dump, up to the next unit's.
    const std::string head = "-> Unit " + instance + ":\n";
    const size_t start = dump.find(head);
    if (start == std::string::npos) {
        ADD_FAILURE() << "systemd did not load " << instance << ":\n" << dump;
        return {};
    }
    const size_t end = dump.find("-> Unit ", start + head.size());
    return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The value of a setting in a unit's dump ("\tRestart: always").
std::string Dumped(const std::string& dump, const std::string& name) {
    const std::string key = "\t" + name + ": ";
    const size_t at = dump.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + key.size();
    return dump.substr(start, dump.find('\n', start) - start);
}

// ExecStart's words in a unit's dump: "Command Line: /x/daskel-handler --profile \"a\\x20b\"",
// double quotes around a word with blanks or backslashes, a backslash written twice.
std::vector<std::string> ExecStartWords(const std::string& dump) {
    const size_t exec = dump.find("-> ExecStart:");
    const std::string key = "Command Line: ";
    const size_t at = dump.find(key, exec == std::string::npos ? 0 : exec);
    if (exec == std::string::npos || at == std::string::npos) {
        ADD_FAILURE() << "no ExecStart in\n" << dump;
        return {};
    }
    const size_t start = at + key.size();
    const std::string line = dump.substr(start, dump.find('\n', start) - start);
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                }
                word += line[i];
            }
            ++i;
        } else {
            for (; i < line.size() && line[i] != ' '; ++i) {
                word += line[i];
            }
        }
        words.push_back(word);
    }
    return words;
}

// A time span in seconds as systemd reads it ("10s", "2min", "1min 30s").
double Seconds(const std::string& span) {
    const std::string text = ProgramOutput({"/usr/bin/systemd-analyze", "timespan", span});
    const std::string key = "\u03bcs: ";
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        ADD_FAILURE() << span << ": " << text;
        return 0;
    }
    return std::stod(text.substr(at + key.size())) / 1e6;
}

// The folders systemd gives a system service, here below a test's own root.
struct UnitFolders {
    fs::path state;    // %S, /var/lib
    fs::path cache;    // %C, /var/cache
    fs::path logs;     // %L, /var/log
    fs::path runtime;  // %t, /run
};

// A value with the specifiers the unit uses filled in, as systemd fills them.
std::string Expand(const std::string& value, const UnitFolders& folders,
                   const std::string& instance) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 'S':
                out += folders.state.string();
                break;
            case 'C':
                out += folders.cache.string();
                break;
            case 'L':
                out += folders.logs.string();
                break;
            case 't':
                out += folders.runtime.string();
                break;
            case 'i':
            case 'I':
                out += instance;
                break;
            case '%':
                out += '%';
                break;
            default:
                ADD_FAILURE() << "a specifier the test does not know: " << value;
        }
    }
    return out;
}

// The handler's logs in a folder, all files together.
std::string AllLogs(const fs::path& folder) {
    std::string text;
    for (const auto& name : Names(folder)) {
        text += ReadBytes(folder / name);
    }
    return text;
}

// A program started as the service account, with the given environment alone, in "/", under
// the umask: what systemd does for User=, Environment=, AmbientCapabilities= and UMask=.
// setpriv changes the account and grants the capabilities, the shell sets the umask, env leaves
// nothing else of this process's environment.
pid_t StartAsAccount(const ServiceAccounts& accounts, const std::vector<std::string>& ambient,
                     const std::vector<std::string>& program, const std::vector<std::string>& env,
                     const fs::path& outFile, const std::string& umask = "0022") {
    std::vector<std::string> argv = {
        "/usr/bin/setpriv", "--reuid=" + std::to_string(accounts.handlerUid),
        "--regid=" + std::to_string(accounts.handlerGid), "--init-groups"};
    std::string caps;
    for (const std::string& cap : ambient) {
        std::string name = cap.substr(cap.rfind("CAP_", 0) == 0 ? 4 : 0);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        caps += (caps.empty() ? "+" : ",+") + name;
    }
    if (!caps.empty()) {
        argv.push_back("--inh-caps=" + caps);
        argv.push_back("--ambient-caps=" + caps);
    }
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", "umask \"$0\" && exec \"$@\"", umask,
                             "/usr/bin/env", "--ignore-environment", "--chdir=/"});
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), program.begin(), program.end());
    return StartProgram(argv, outFile);
}

// The exit status, or -1 after a signal or when it did not end within the limit (then killed).
int WaitForEnd(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceUnit, PassesSystemdVerificationAndItsSandboxRatesBelowFive) {
    if (const auto why = WhyNoSystemd()) {
        GTEST_SKIP() << *why;
    }
    // As an administrator has it: the installed file, an instance of it.
    ScratchFolder folder;
    const fs::path unit = folder.Path() / "daskel-handler@verify.service";
    fs::copy_file(InstalledUnit(), unit);
    int status = -1;
    // A misspelt setting is only warned about: a clean unit has nothing to say.
    EXPECT_EQ(ProgramOutput({"/usr/bin/systemd-analyze", "verify", unit.string()}, &status), "");
    EXPECT_EQ(status, 0);
    const std::string rating = ProgramOutput(
        {"/usr/bin/systemd-analyze", "security", "--offline=true", "--no-pager", unit.string()});
    const std::string key = "Overall exposure level for daskel-handler@verify.service: ";
    const size_t at = rating.find(key);
    ASSERT_NE(at, std::string::npos) << rating;
    EXPECT_LT(std::stod(rating.substr(at + key.size())), 5.0) << rating;
}

// The instance is the profile's name as an administrator types it (systemctl escapes what a
// unit name may not hold), or as systemd-escape --template writes it: either way the handler
// that ExecStart starts runs that profile, hyphens, blanks and Cyrillic letters included.
TEST(ServiceUnit, EveryProfileNameReachesTheHandlerThatExecStartStarts) {
    if (const auto why = WhyNoSystemd()) {
        GTEST_SKIP() << *why;
    }
    if (const auto why = WhyNoServiceAccounts()) {
        GTEST_SKIP() << *why;  // systemd's test mode needs an account other than root
    }
    HandlerSandbox box;
    const fs::path handler = InstalledPrefix() / "bin" / "daskel-handler";
    for (const std::string name : {"night-batch", "night batch", "ночная партия-2"}) {
        HandlerSandbox profile(box, name);
        const std::string typed = WithoutNewline(
            ProgramOutput({"/usr/bin/systemd-escape", "--mangle", "daskel-handler@" + name}));
        const std::string escaped = WithoutNewline(ProgramOutput(
            {"/usr/bin/systemd-escape", "--template", "daskel-handler@.service", name}));
        size_t starts = 0;
        for (const std::string& instance : {typed, escaped}) {
            SCOPED_TRACE(instance);
            const std::vector<std::string> exec = ExecStartWords(SystemdDump(instance));
            ASSERT_EQ(exec.size(), 3u);
            EXPECT_EQ(exec[0], handler.string());
            EXPECT_EQ(exec[1], "--profile");

            const fs::path out = ScratchFile();
            std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
            argv.insert(argv.end(), exec.begin(), exec.end());
            const pid_t pid = StartProgram(argv, out);
            ASSERT_GT(pid, 0);
            ++starts;
            EXPECT_TRUE(WaitUntil([&] { return profile.StartRecords() == starts; }, 60s))
                << ReadBytes(out);
            EXPECT_NE(ReadBytes(out).find("daskel-handler: profile '" + name + "'"),
                      std::string::npos)
                << ReadBytes(out);
            ::kill(pid, SIGTERM);
            EXPECT_EQ(WaitForEnd(pid, 60s), 0) << ReadBytes(out);
            fs::remove(out);
        }
    }
}

// Under the unit a handler that ends on its own is started again, whether it failed or stopped
// on a signal systemd did not send (SIGHUP, which it takes like SIGTERM, ends it with status
// 0); a start that fails at once keeps failing within the start limit and is given up.
TEST(ServiceUnit, RestartsEveryEndItDidNotAskForAndGivesUpOnAStartThatKeepsFailing) {
    if (const auto why = WhyNoSystemd()) {
        GTEST_SKIP() << *why;
    }
    if (const auto why = WhyNoServiceAccounts()) {
        GTEST_SKIP() << *why;
    }
    const std::string dump = SystemdDump("daskel-handler@restarts.service");
    EXPECT_EQ(Dumped(dump, "Restart"), "always") << dump;
    const double restartSec = Seconds(Dumped(dump, "RestartSec"));
    // The start limit, as the [Unit] section sets it (the dump does not show it).
    const auto unit = Settings(InstalledUnit(), "[Unit]");
    const std::string burst = One(unit, "StartLimitBurst");
    const std::string interval = One(unit, "StartLimitIntervalSec");
    ASSERT_FALSE(burst.empty() || interval.empty());
    // A start that fails within a second: `burst` starts, restartSec apart, fall within the
    // interval, so the next one is refused.
    EXPECT_LT(std::stoi(burst) * (restartSec + 1.0), Seconds(interval));
    EXPECT_LE(std::stoi(burst), 5);
}

// A SIGHUP in the first moments of a run stops the handler with its stop record, as it does
// later, never by the signal's default: one already waiting when main() begins (sent while the
// process had it blocked, from exec on), and one that comes while Qt starts (the handler held
// by the fault injector at its first look at Qt's platform plugins, before any window exists).
TEST(ServiceUnit, ASighupInTheFirstMomentsStopsTheHandlerWithItsStopRecord) {
    enum class Moment { FromExec, WhileQtStarts };
    for (const Moment moment : {Moment::FromExec, Moment::WhileQtStarts}) {
        SCOPED_TRACE(moment == Moment::FromExec ? "from exec" : "while Qt starts");
        HandlerSandbox box;
        box.SetExecutable(InstalledPrefix() / "bin" / "daskel-handler");
        if (moment == Moment::FromExec) {
            sigset_t hangup;
            sigset_t before;
            sigemptyset(&hangup);
            sigaddset(&hangup, SIGHUP);
            ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &hangup, &before), 0);
            box.Start();  // inherits the blocked SIGHUP through exec
            const int sent = ::kill(box.Pid(), SIGHUP);
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            ASSERT_EQ(sent, 0);
        } else {
            std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
            environment.insert(environment.end(), {"DASKEL_FAULT_ROOTS=" DASKEL_QT_PLATFORMS,
                                                   "DASKEL_FAULT_PLAN=open:1:stop"});
            box.SetStartEnvironment(std::move(environment));
            box.Start();
            ASSERT_TRUE(box.WaitUntilStopped(60s)) << box.HandlerStderr();
            ASSERT_EQ(::kill(box.Pid(), SIGHUP), 0);
            box.Continue();
        }
        int status = -1;
        ASSERT_TRUE(box.WaitForExit(60s, &status)) << box.HandlerStderr();
        EXPECT_EQ(status, 0) << box.HandlerStderr();
        const std::string log = box.OperationsLog();
        EXPECT_EQ(box.StartRecords(), 1u) << log;
        EXPECT_NE(log.find("Ostrel AC Daskel Uninitialization"), std::string::npos) << log;
    }
}

// The README's retention line for systemd-tmpfiles removes the logs whose last change is older
// than it says, also when something read them lately, and keeps the others.
TEST(ServiceUnit, TheReadmesLogRetentionRemovesOldLogsOnly) {
    if (const auto why = WhyNoSystemd()) {
        GTEST_SKIP() << *why;
    }
    const std::string readme =
        ReadBytes(InstalledPrefix() / "share" / "doc" / "daskel" / "README.md");
    const std::string begin = "echo '";
    const std::string end = "' > /etc/tmpfiles.d/daskel.conf";
    const size_t stop = readme.find(end);
    ASSERT_NE(stop, std::string::npos);
    const size_t start = readme.rfind(begin, stop) + begin.size();
    std::string line = readme.substr(start, stop - start);
    ScratchFolder folder;
    const fs::path logs = folder.Path() / "log" / "daskel";
    fs::create_directories(logs);
    const std::string standard = "/var/log/daskel";
    ASSERT_NE(line.find(standard), std::string::npos) << line;
    line.replace(line.find(standard), standard.size(), logs.string());
    WriteBytes(folder.Path() / "daskel.conf", line + "\n");

    const fs::path old = logs / "2024.01.02 exchange - errors.txt";
    const fs::path recent = logs / "2024.04.01 exchange.txt";
    WriteBytes(old, "old\r\n");
    WriteBytes(recent, "recent\r\n");
    // Changed 400 days ago, read a moment ago (a monitor).
    const timespec times[2] = {{::time(nullptr), 0}, {::time(nullptr) - 400 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    int status = -1;
    const std::string told = ProgramOutput(
        {"/usr/bin/systemd-tmpfiles", "--clean", (folder.Path() / "daskel.conf").string()},
        &status);
    EXPECT_EQ(status, 0) << told;
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
}

class ServiceUnitRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = WhyNoServiceAccounts()) {
            GTEST_SKIP() << *why;
        }
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        }
        std::string pattern = TestTempDir() + "daskel-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::chmod(root_.c_str(), 0711);
    }
    void TearDown() override {
        if (!root_.empty()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // A folder of the service account's.
    void Own(const fs::path& folder, mode_t mode, gid_t group = static_cast<gid_t>(-1)) const {
        const ServiceAccounts& accounts = GetServiceAccounts();
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), accounts.handlerUid,
                          group == static_cast<gid_t>(-1) ? accounts.handlerGid : group),
                  0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    }

    fs::path root_;
};

TEST_F(ServiceUnitRun, InstalledHandlerRunsAsTheUnitSaysAndStopsOnItsSignal) {
    const ServiceAccounts& accounts = GetServiceAccounts();
    const auto settings = Settings(InstalledUnit());
    const std::string profile = "svc";

    // What systemd makes before the start: the account's own state, cache, logs and runtime
    // folders below folders of root's.
    const UnitFolders unitFolders{root_ / "var-lib", root_ / "var-cache", root_ / "var-log",
                                  root_ / "run"};
    const std::pair<const char*, fs::path> made[] = {{"State", unitFolders.state},
                                                     {"Cache", unitFolders.cache},
                                                     {"Logs", unitFolders.logs},
                                                     {"Runtime", unitFolders.runtime}};
    for (const auto& [kind, base] : made) {
        fs::create_directories(base);
        ::chmod(base.c_str(), 0755);
        const std::string name = One(settings, std::string(kind) + "Directory");
        ASSERT_FALSE(name.empty()) << kind << "Directory=";
        const std::string mode = One(settings, std::string(kind) + "DirectoryMode");
        Own(base / name, mode.empty() ? 0755 : static_cast<mode_t>(std::stoul(mode, nullptr, 8)));
    }
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
                                    "HOME=/nonexistent",
                                    "USER=daskel-svc",
                                    "LOGNAME=daskel-svc",
                                    "SHELL=/usr/sbin/nologin",
                                    "LANG=C.UTF-8"};
    for (auto [at, end] = settings.equal_range("Environment"); at != end; ++at) {
        env.push_back(Expand(at->second, unitFolders, profile));
    }
    const fs::path store = unitFolders.state / "daskel" / "registry.db";
    ASSERT_NE(std::find(env.begin(), env.end(), "DASKEL_REGISTRY=" + store.string()), env.end());
    const fs::path logs = unitFolders.logs / One(settings, "LogsDirectory");

    // The administrator's part: the CS profile's files for the account, the exchange folders
    // (the writer account drops into "in"), and the configuration imported with daskel-reg as
    // the account.
    const zorp1test::ProfileSpec pki = zorp1test::TestPki::Get().Spec("Svc", "rsa-both");
    const fs::path keys = root_ / "pki";
    Own(keys, 0700);
    for (const fs::path& item :
         {pki.certificate, pki.privateKey, pki.trustedFolder, pki.storeFolder, pki.crlFolder}) {
        fs::copy(item, keys / item.filename(), fs::copy_options::recursive);
    }
    ASSERT_EQ(
        RunProgram({"chown", "-R",
                    std::to_string(accounts.handlerUid) + ":" + std::to_string(accounts.handlerGid),
                    keys.string()}),
        0);
    const fs::path exchange = root_ / "exchange";
    Own(exchange, 0711);
    Own(exchange / "in", 0770, accounts.writerGid);
    // The outputs are for the writer's account: the folder gives them its group.
    Own(exchange / "out", 02750, accounts.writerGid);
    Own(exchange / "err", 0700);
    const std::string recipient = zorp1test::TestPki::Get().Identity("rsa-encrypt").subject;
    std::ostringstream reg;
    reg << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorp\\Profiles\\svc]\r\n"
        << "\"ProfileName\"=\"Svc\"\r\n"
        << "\"Certificate\"=\"" << (keys / pki.certificate.filename()).string() << "\"\r\n"
        << "\"PrivateKey\"=\"" << (keys / pki.privateKey.filename()).string() << "\"\r\n"
        << "\"TrustedCertificates\"=\"" << (keys / pki.trustedFolder.filename()).string()
        << "\"\r\n"
        << "\"CertificateStore\"=\"" << (keys / pki.storeFolder.filename()).string() << "\"\r\n"
        << "\"CrlFolder\"=\"" << (keys / pki.crlFolder.filename()).string() << "\"\r\n\r\n"
        << "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray]\r\n"
        << "\"LogPath\"=\"" << logs.string() << "\"\r\n\r\n"
        << "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\" << profile << "]\r\n"
        << "\"ZCSProfile\"=\"Svc\"\r\n"
        << "\"Handler timeout\"=dword:00000001\r\n\r\n"
        << "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\" << profile << "\\rules\\0]\r\n"
        << "\"Operation\"=\"ENCR\"\r\n"
        << "\"Is on\"=dword:00000001\r\n"
        << "\"ZCSProfile\"=\"Svc\"\r\n"
        << "\"Path In\"=\"" << (exchange / "in").string() << "\"\r\n"
        << "\"Path Out\"=\"" << (exchange / "out").string() << "\"\r\n"
        << "\"Path Error\"=\"" << (exchange / "err").string() << "\"\r\n"
        << "\"Mask num\"=dword:00000001\r\n"
        << "\"M0\"=\"*\"\r\n"
        << "\"ZipFile\"=dword:00000001\r\n"  // packed in the cache folder first
        << "\"Ext num\"=dword:00000001\r\n"
        << "\"C0\"=\"" << recipient << "\"\r\n";
    const fs::path regFile = root_ / "svc.reg";
    WriteBytes(regFile, reg.str());
    ::chmod(regFile.c_str(), 0644);
    const fs::path bin = InstalledPrefix() / "bin";
    const fs::path importOut = root_ / "import.txt";
    const pid_t import = StartAsAccount(
        accounts, {}, {(bin / "daskel-reg").string(), "import", regFile.string()}, env, importOut);
    ASSERT_GT(import, 0);
    ASSERT_EQ(WaitForEnd(import, 60s), 0) << ReadBytes(importOut);

    // A file the writer account finished before the start.
    const std::string early = Pattern(70000, 1);
    WriteAsWriter(exchange / "in" / "early.bin", early, 0644);

    // ExecStart, from the prefix the test installed into.
    std::vector<std::string> exec = Words(Expand(One(settings, "ExecStart"), unitFolders, profile));
    ASSERT_FALSE(exec.empty());
    ASSERT_EQ(exec[0], (InstalledPrefix() / "bin" / "daskel-handler").string());
    std::vector<std::string> ambient = Words(One(settings, "AmbientCapabilities"));
    ASSERT_EQ(ambient, std::vector<std::string>{"CAP_LEASE"});
    // systemd's own default where the unit sets none.
    const std::string umask = One(settings, "UMask").empty() ? "0022" : One(settings, "UMask");
    const fs::path journal = root_ / "journal.txt";
    const pid_t handler = StartAsAccount(accounts, ambient, exec, env, journal, umask);
    ASSERT_GT(handler, 0);

    ASSERT_TRUE(
        WaitUntil([&] { return AllLogs(logs).find("Initialization") != std::string::npos; }, 60s))
        << ReadBytes(journal);
    // The capability reached the handler (bit 28, CAP_LEASE, in its effective set).
    const std::string status = ReadBytes("/proc/" + std::to_string(handler) + "/status");
    const size_t eff = status.find("CapEff:\t");
    ASSERT_NE(eff, std::string::npos);
    EXPECT_NE(std::stoull(status.substr(eff + 8, 16), nullptr, 16) & (1ull << 28), 0u) << status;
    // Where it runs is told on standard error: the journal's first line.
    EXPECT_NE(ReadBytes(journal).find("daskel-handler: profile 'svc', configuration store " +
                                      store.string() + ", log folder " + logs.string() + "\n"),
              std::string::npos)
        << ReadBytes(journal);

    // A writer that pauses while the handler cycles: its file is taken only once closed.
    const std::string head = Pattern(20000, 2);
    const std::string tail = Pattern(50000, 3);
    {
        DropWriter writer(exchange / "in" / "paused.bin", {{head, 3s}, {tail}}, 0644);
        ASSERT_TRUE(writer.Finish()) << ReadBytes(journal);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Names(exchange / "in").empty() &&
                   Names(exchange / "out").size() + Names(exchange / "err").size() == 2;
        },
        120s))
        << AllLogs(logs) << ReadBytes(journal);

    // What the running handler loaded besides what its program names (Qt's plugins, the gost
    // engine, ...) comes from a package the README lists, or is what such a library needs.
    if (::access("/usr/bin/dpkg-query", X_OK) == 0) {
        const auto canonical = [](const std::map<std::string, fs::path>& paths) {
            std::set<fs::path> out;
            for (const auto& [soname, path] : paths) {
                out.insert(fs::canonical(path));
            }
            return out;
        };
        std::set<fs::path> covered = canonical(LibraryPaths(exec[0]));
        std::set<fs::path> loaded;
        std::istringstream maps(ReadBytes("/proc/" + std::to_string(handler) + "/maps"));
        for (std::string line; std::getline(maps, line);) {
            const size_t slash = line.find('/');
            if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
                loaded.insert(fs::canonical(line.substr(slash)));
            }
        }
        const std::vector<std::string> listed = ReadmePackages();
        std::map<fs::path, std::string> packages;
        for (const fs::path& library : loaded) {
            if (covered.contains(library)) {
                continue;
            }
            packages[library] = PackageOf(library);
            if (std::find(listed.begin(), listed.end(), packages[library]) != listed.end()) {
                covered.insert(library);
                covered.merge(canonical(LibraryPaths(library)));
            }
        }
        for (const auto& [library, package] : packages) {
            EXPECT_TRUE(covered.contains(library))
                << library << " is loaded from " << package << ", which the README does not list";
        }
    }

    // The unit's stop.
    ASSERT_EQ(One(settings, "KillSignal"), "SIGTERM");
    ASSERT_EQ(::kill(handler, SIGTERM), 0);
    EXPECT_EQ(WaitForEnd(handler, 120s), 0) << ReadBytes(journal);
    const std::string written = AllLogs(logs);
    EXPECT_NE(written.find("Uninitialization"), std::string::npos) << written;

    EXPECT_TRUE(Names(exchange / "in").empty());
    EXPECT_TRUE(Names(exchange / "err").empty()) << written;
    const fs::path work = root_ / "check";
    fs::create_directories(work);
    for (const auto& [name, content] :
         {std::pair<std::string, std::string>{"early.bin", early}, {"paused.bin", head + tail}}) {
        SCOPED_TRACE(name);
        const std::string zip =
            OpensslDecrypt(exchange / "out" / (name + ".zip.p7e"), "rsa-encrypt", work);
        ASSERT_FALSE(zip.empty());
        WriteBytes(work / (name + ".zip"), zip);
        EXPECT_TRUE(OnlyZipEntry(work / (name + ".zip"), work).second == content);
    }
    // Under the unit's umask the outputs are the handler's and their folder's group's to read,
    // and nobody else's; so are the logs.
    for (const std::string& name : Names(exchange / "out")) {
        struct stat st {};
        ASSERT_EQ(::stat((exchange / "out" / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(st.st_gid, accounts.writerGid) << name;
    }
    for (const std::string& name : Names(logs)) {
        struct stat st {};
        ASSERT_EQ(::stat((logs / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
    }
    // Packing went through the cache folder, and nothing was left there.
    EXPECT_TRUE(fs::exists(unitFolders.cache / "daskel" / "daskel" / "tmp"));
    for (const auto& entry : fs::recursive_directory_iterator(unitFolders.cache)) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
}

}  // namespace
}  // namespace daskel::deploy
