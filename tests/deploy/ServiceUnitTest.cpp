// The service unit of packaging/systemd: systemd's own verifier passes it, and the installed
// handler run the way the unit runs it (its account without a home, its environment and
// folders, its capability, its stop signal) handles the files another account drops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "HandlerSandbox.h"
#include "InstalledPrefix.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"

namespace daskel::deploy {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

const fs::path kUnit =
    fs::path(DASKEL_SOURCE_DIR) / "packaging" / "systemd" / "daskel-handler@.service";

// The [Service] settings of a unit file: every value of a key, in order.
std::multimap<std::string, std::string> ServiceSettings(const fs::path& unit) {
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
        if (section == "[Service]" && equals != std::string::npos) {
            settings.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return settings;
}

std::string One(const std::multimap<std::string, std::string>& settings, const std::string& key) {
    const auto found = settings.find(key);
    return found == settings.end() ? std::string() : found->second;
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

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The handler's logs in a folder, all files together.
std::string AllLogs(const fs::path& folder) {
    std::string text;
    for (const auto& name : Names(folder)) {
        text += ReadBytes(folder / name);
    }
    return text;
}

// A program started as the service account, with the given environment alone, in "/": what
// systemd does for User=, Environment= and AmbientCapabilities=. setpriv changes the account
// and grants the capabilities; env leaves nothing else of this process's environment.
pid_t StartAsAccount(const ServiceAccounts& accounts, const std::vector<std::string>& ambient,
                     const std::vector<std::string>& program, const std::vector<std::string>& env,
                     const fs::path& outFile) {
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
    argv.insert(argv.end(), {"--", "/usr/bin/env", "--ignore-environment", "--chdir=/"});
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

TEST(ServiceUnit, PassesSystemdVerification) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps installs systemd)";
    }
    // As an administrator installs it: an instance's name, ExecStart in the actual prefix.
    const fs::path folder = ScratchFile();  // its unique name, for a folder
    fs::remove(folder);
    fs::create_directories(folder);
    std::string text = ReadBytes(kUnit);
    const std::string installed = "/usr/local/bin/daskel-handler";
    ASSERT_NE(text.find("ExecStart=" + installed + " "), std::string::npos) << text;
    text.replace(text.find(installed), installed.size(),
                 (InstalledPrefix() / "bin" / "daskel-handler").string());
    const fs::path unit = folder / "daskel-handler@verify.service";
    WriteBytes(unit, text);
    const fs::path out = folder / "verify.txt";
    EXPECT_EQ(RunProgram({"/usr/bin/systemd-analyze", "verify", unit.string()}, out), 0)
        << ReadBytes(out);
    // A misspelt setting is only warned about: a clean unit has nothing to say.
    EXPECT_EQ(ReadBytes(out), "");
    fs::remove_all(folder);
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
    const auto settings = ServiceSettings(kUnit);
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
    Own(exchange / "out", 0700);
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
    ASSERT_EQ(exec[0].rfind("/usr/local/", 0), 0u) << exec[0];
    exec[0] = (InstalledPrefix() / exec[0].substr(std::string("/usr/local/").size())).string();
    std::vector<std::string> ambient = Words(One(settings, "AmbientCapabilities"));
    ASSERT_EQ(ambient, std::vector<std::string>{"CAP_LEASE"});
    const fs::path journal = root_ / "journal.txt";
    const pid_t handler = StartAsAccount(accounts, ambient, exec, env, journal);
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
    // Packing went through the cache folder, and nothing was left there.
    EXPECT_TRUE(fs::exists(unitFolders.cache / "daskel" / "daskel" / "tmp"));
    for (const auto& entry : fs::recursive_directory_iterator(unitFolders.cache)) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
}

}  // namespace
}  // namespace daskel::deploy
