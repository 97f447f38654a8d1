// The built program as an operator runs it: headless, stopped by SIGTERM, one process per
// profile.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "AppTestSupport.h"
#include "platform/Locks.h"

// Runs the built handler as a child process and judges it from outside, by its exit status, its
// output, its logs and its profile lock. Spawn passes on the environment of the test with some
// variables replaced and notes the process id; WaitExit polls for the end and strikes the id off,
// and TearDown kills what is left. Nothing can be read from the handler's memory, so the tests
// that send a signal first wait for a log record or an output line showing that the handler is up.
extern char** environ;

namespace daskel::handler::app::testing {
namespace {

class HandlerProcessTest : public HandlerAppTest {
  protected:
    void TearDown() override {
        // Runs before the base class tears down, so that no handler goes on using the test's
        // folders. SIGKILL cannot be caught, and waitpid then collects the ended process.
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        HandlerAppTest::TearDown();
    }

    // Starts the handler (or what argv names) with the test's store, folders and no
    // display; its standard error goes to errFile (standard output too, with outFile).
    // Without chooseOffscreen no QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY is passed.
    pid_t Spawn(const fs::path& errFile, std::vector<std::string> args = {DASKEL_HANDLER_EXE},
                bool chooseOffscreen = true, const fs::path& outFile = "/dev/null",
                const std::string& edition = "en") {
        std::vector<std::string> env;
        // The display variables are taken out so that the result does not depend on whether the
        // tests run inside a desktop session.
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0 &&
                entry.rfind("WAYLAND_DISPLAY=", 0) != 0) {
                env.emplace_back(*e);
            }
        }
        if (chooseOffscreen) {
            env.emplace_back("QT_QPA_PLATFORM=offscreen");
        }
        if (!runtimeDir_.empty()) {
            // The inherited entry goes first; with two entries of one name it would be open which
            // of them the handler reads.
            std::erase_if(env,
                          [](const std::string& e) { return e.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
            env.emplace_back("XDG_RUNTIME_DIR=" + runtimeDir_.string());
        }
        env.emplace_back("DASKEL_EDITION=" + edition);
        // Holds pointers into the strings of env, so env must not change from here until the
        // spawn. The null pointer marks the end of the list.
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // O_TRUNC empties the file at each start, so a test that uses one file name over several
        // passes does not find the text of the pass before.
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Points into args, which is taken by value because posix_spawn wants writable strings.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so the first argument has to be a path to the program.
        // It returns the error number itself instead of setting errno.
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        children_.push_back(pid);
        return pid;
    }

    // The exit status, or nullopt when the process still runs after the limit.
    std::optional<int> WaitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // The steady clock keeps the limit right even when the system time is changed during the
        // wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // With WNOHANG waitpid returns 0 while the child still runs, and its id once it has
            // ended and been collected.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // A collected id may be given to another process, so TearDown must not find it in
                // the list and kill it.
                std::erase(children_, pid);
                // The raw status, not the exit code: callers test WIFEXITED first and then take
                // WEXITSTATUS.
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The process stays in children_, so TearDown still ends it.
        return std::nullopt;
    }

    // Reads the logs anew every 10 ms for up to 30 seconds, since the handler writes them from
    // another process.
    bool WaitForLog(const std::string& text, const fs::path& folder) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (Logs(folder).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool WaitForLog(const std::string& text) { return WaitForLog(text, logs_); }

    // For conditions that nothing signals to this process, such as a number of records in the
    // logs. Gives false after 30 seconds.
    static bool WaitUntilTrue(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A file that cannot be opened gives an empty string, so a polling test may call this before
    // the handler has written anything.
    static std::string Read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // How many times text is in the logs.
    size_t CountInLogs(const std::string& text) {
        const std::string logs = Logs();
        size_t count = 0;
        // Goes on one character after each hit, so overlapping hits count too: "aa" is found twice
        // in "aaa".
        for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // Handlers started and not yet collected: Spawn adds them, WaitExit removes those that have
    // ended.
    std::vector<pid_t> children_;
    fs::path runtimeDir_;  // the XDG_RUNTIME_DIR of the handlers spawned, when set
};

TEST_F(HandlerProcessTest, SigtermStopsARunningHandlerWithItsStopRecord) {
    MakeRoot();
    MakeProfile("alpha");
    const pid_t pid = Spawn(dir_ / "stderr.txt");
    // A SIGTERM sent too early could meet a handler that does not catch it yet and would simply be
    // killed. The record shows that the worker is running.
    ASSERT_TRUE(WaitForLog("Ostrel AC Daskel Initialization")) << Read(dir_ / "stderr.txt");
    platform::ProfileLock probe;
    EXPECT_EQ(probe.Acquire("zorptray - alpha"), 183u);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto status = WaitExit(pid);
    ASSERT_TRUE(status.has_value());
    // True when the program returned by itself; death by the signal would fail here, which tells
    // an orderly stop from a kill.
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << Read(dir_ / "stderr.txt");
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Ostrel AC Daskel Uninitialization"), std::string::npos) << logs;
    // The same probe that was refused before now gets the lock, so a refusal leaves it usable and
    // the ended process holds nothing.
    EXPECT_EQ(probe.Acquire("zorptray - alpha"), 0u);
}

TEST_F(HandlerProcessTest, SecondHandlerOnTheSameProfileIsRefused) {
    MakeRoot();
    MakeProfile("alpha");
    const pid_t first = Spawn(dir_ / "first.txt");
    ASSERT_TRUE(WaitForLog("Ostrel AC Daskel Initialization")) << Read(dir_ / "first.txt");

    // Names no profile, so it goes for alpha, the one there is, and finds it taken. Without a
    // display the warning is looked for on standard error.
    const pid_t second = Spawn(dir_ / "second.txt");
    const auto status = WaitExit(second);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(Read(dir_ / "second.txt").find("Profile 'alpha' is allready opened."),
              std::string::npos)
        << Read(dir_ / "second.txt");

    // The first one was not disturbed and still stops cleanly.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
    // SIGINT, as Ctrl+C sends it, must lead to the same orderly end as SIGTERM.
    ASSERT_EQ(kill(first, SIGINT), 0);
    const auto firstStatus = WaitExit(first);
    ASSERT_TRUE(firstStatus.has_value());
    EXPECT_TRUE(WIFEXITED(*firstStatus) && WEXITSTATUS(*firstStatus) == 0);
}

// A profile runs once per account and store, whatever runtime folder each start sees: a
// service's (/run/daskel) and a start by hand's differ. The second start, in either order, is
// refused at once with exit 1 and writes nothing into the running profile's logs; SIGTERM then
// ends the first.
TEST_F(HandlerProcessTest, SecondStartSeeingAnotherRuntimeFolderIsRefusedAtOnce) {
    MakeRoot();
    MakeProfile("alpha");
    const fs::path service = dir_ / "run-service";
    const fs::path byHand = dir_ / "run-by-hand";
    for (const auto& folder : {service, byHand}) {
        fs::create_directories(folder);
        // A runtime folder has to belong to its user alone, as the XDG base directory
        // specification asks.
        fs::permissions(folder, fs::perms::owner_all);
    }
    const std::string start = "Ostrel AC Daskel Initialization";
    for (const bool serviceFirst : {true, false}) {
        SCOPED_TRACE(serviceFirst ? "the service first" : "the start by hand first");
        // The logs are kept between the passes, so the counts are relative: the first pass goes
        // from 0 to 2 and the second from 2 to 4.
        const size_t starts = CountInLogs(start);
        runtimeDir_ = serviceFirst ? service : byHand;
        const pid_t first = Spawn(dir_ / "first.txt");
        // Its start record is in both logs.
        ASSERT_TRUE(WaitUntilTrue([&] { return CountInLogs(start) == starts + 2; }))
            << Read(dir_ / "first.txt");

        // The two starts see different runtime folders, so a lock kept just in that folder would
        // let both of them run.
        runtimeDir_ = serviceFirst ? byHand : service;
        const pid_t second = Spawn(dir_ / "second.txt");
        const auto status = WaitExit(second);
        ASSERT_TRUE(status.has_value()) << "the second start hangs";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_NE(Read(dir_ / "second.txt").find("Profile 'alpha' is allready opened."),
                  std::string::npos)
            << Read(dir_ / "second.txt");
        // Still two more than at the beginning of the pass: the refused start added no record to
        // either log.
        EXPECT_EQ(CountInLogs(start), starts + 2);

        ASSERT_EQ(kill(first, SIGTERM), 0);
        const auto firstStatus = WaitExit(first);
        ASSERT_TRUE(firstStatus.has_value()) << "SIGTERM did not end the first";
        EXPECT_TRUE(WIFEXITED(*firstStatus) && WEXITSTATUS(*firstStatus) == 0)
            << Read(dir_ / "first.txt");
    }
}

TEST_F(HandlerProcessTest, MakeRunStartsTheFirstRunProfileOnAFreshStore) {
    // Nothing at all in the store: the run script gives it the bare key, the handler
    // creates "default" with the library's CS profile, logs into the default folder.
    const pid_t pid =
        Spawn(dir_ / "stderr.txt", {DASKEL_SOURCE_DIR "/scripts/run-handler", DASKEL_BINARY_DIR});
    const fs::path defaultLogs = dir_ / "state" / "KORRIND" / "zorptray";
    ASSERT_TRUE(
        WaitForLog("Profile: default | Success | Ostrel AC Daskel Initialization", defaultLogs))
        << Read(dir_ / "stderr.txt");
    platform::RegistryValue zcs;
    platform::RegistryKey key;
    // Opened after the log record has appeared, when the handler has already created the profile.
    ASSERT_EQ(platform::RegistryKey::Open(std::string(kRootKey) + "\\default", key), 0u);
    ASSERT_EQ(key.QueryValue("ZCSProfile", zcs), 0u);
    // The name is stored as a list with one entry, like the other list settings of a new profile.
    EXPECT_EQ(zcs.data, platform::EncodeRegMultiString({"Local"}));

    // The id is that of the script that was spawned. The stop record and the exit code 0 below
    // show that the signal reaches the handler all the same.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto status = WaitExit(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Read(dir_ / "stderr.txt");
    EXPECT_NE(Logs(defaultLogs).find("Ostrel AC Daskel Uninitialization"), std::string::npos);
}

// What every program answers: --help and --version print and end without starting anything
// (no store, no display needed); an unknown argument is refused with the usage.
TEST_F(HandlerProcessTest, HelpAndVersionPrintAndEndWithoutStarting) {
    // Cases that leave out the edition run in English. A wrong command line ends with 2, apart
    // from the 1 of a handler that was refused its start.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
        const char* edition = "en";
    } cases[] = {
        {{"--help"}, 0, "Usage: daskel-handler [--profile NAME]", ""},
        {{"--profile", "x", "-h"}, 0, "--profile NAME", ""},
        {{"--version"}, 0, "daskel-handler (x64) Version 1.0.0453.0\n", ""},
        {{"--verbose"}, 2, "", "daskel-handler: unknown argument '--verbose'"},
        {{"--profile"}, 2, "", "daskel-handler: --profile needs a profile name"},
        {{"--help"}, 0, "Использование: daskel-handler [--profile ИМЯ]", "", "ru"},
        {{"--version"}, 0, "daskel-handler (x64) Версия 1.0.0453.0\n", "", "ru"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.edition);
        std::vector<std::string> argv = {DASKEL_HANDLER_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // No platform is chosen for it and no display is passed, so these answers must not depend
        // on either.
        const pid_t pid = Spawn(dir_ / "err.txt", argv, false, dir_ / "out.txt", c.edition);
        const auto status = WaitExit(pid);
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << Read(dir_ / "err.txt");
        EXPECT_NE(Read(dir_ / "out.txt").find(c.out), std::string::npos) << Read(dir_ / "out.txt");
        EXPECT_NE(Read(dir_ / "err.txt").find(c.err), std::string::npos) << Read(dir_ / "err.txt");
    }
    EXPECT_TRUE(Logs().empty());
    // MakeRoot was not called, so a store found here would have been made by one of these runs.
    EXPECT_FALSE(fs::exists(dir_ / "config" / "registry.db"));
}

// Without DISPLAY or WAYLAND_DISPLAY the handler picks the offscreen platform itself, and
// --profile starts one of several profiles, which nobody could choose without a display.
TEST_F(HandlerProcessTest, ProfileNamedOnTheCommandLineStartsWithoutADisplay) {
    MakeRoot();
    MakeProfile("alpha");
    MakeProfile("beta");
    // Written with a capital on purpose: the name is matched without regard to case, and the log
    // shows the spelling of the store, "beta".
    const pid_t pid = Spawn(dir_ / "stderr.txt", {DASKEL_HANDLER_EXE, "--profile", "Beta"}, false);
    ASSERT_TRUE(WaitForLog("Profile: beta | Success | Ostrel AC Daskel Initialization"))
        << Read(dir_ / "stderr.txt");
    ASSERT_EQ(kill(pid, SIGHUP), 0);  // a closed terminal stops it like SIGTERM
    const auto status = WaitExit(pid);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << Read(dir_ / "stderr.txt");
    EXPECT_NE(Logs().find("Profile: beta | Success | Ostrel AC Daskel Uninitialization"),
              std::string::npos);
    // The profile that was not named must not leave a trace in the logs.
    EXPECT_EQ(Logs().find("alpha"), std::string::npos);

    // An unknown name is refused with the list of those that exist, and is not replaced by one of
    // them.
    const pid_t unknown = Spawn(dir_ / "unknown.txt", {DASKEL_HANDLER_EXE, "--profile", "gamma"});
    const auto refused = WaitExit(unknown);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(WIFEXITED(*refused) && WEXITSTATUS(*refused) == 1);
    EXPECT_NE(Read(dir_ / "unknown.txt")
                  .find("Profile 'gamma' was not found. Profiles: alpha, beta. Handler shut down"),
              std::string::npos)
        << Read(dir_ / "unknown.txt");
}

// The first run on a store with the handler's key and nothing else: without a CS profile it
// ends naming the store and what to do; with one it makes the profile "default", says so and
// what comes next, and tells which profile, store and log folder it runs with, in the edition.
TEST_F(HandlerProcessTest, AFirstRunSaysWhatItMadeAndWhereItRuns) {
    MakeRoot();
    const std::string store = (dir_ / "config" / "registry.db").string();
    const struct {
        const char* edition;
        std::string noCsProfile;
        std::string made;
        std::string running;
    } cases[] = {
        {"en",
         "QCERT error 0xE0700003 - CS profile not found.\r\nThe configuration store " + store +
             " holds no CS profile of the crypto library. Import one with daskel-reg import",
         "daskel-handler: the store held no profile, so the profile 'default' was created with "
         "no rules. Add its rules with daskel-configuration, then restart the handler\n",
         "daskel-handler: profile 'default', configuration store " + store + ", log folder " +
             logs_.string() + "\n"},
        {"ru",
         "В хранилище настроек " + store +
             " нет профилей справочника криптобиблиотеки. Импортируйте профиль командой "
             "daskel-reg import",
         "daskel-handler: в хранилище не было профилей, поэтому создан профиль 'default' без "
         "правил. Добавьте правила программой daskel-configuration и перезапустите обработчик\n",
         "daskel-handler: профиль 'default', хранилище настроек " + store + ", каталог журналов " +
             logs_.string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        platform::RegistryKey root;
        ASSERT_EQ(platform::RegistryKey::Open(kRootKey, root), 0u);
        // Takes away the profile made in the pass before. The results of both deletions are not
        // checked, as the first pass may have nothing to delete.
        root.DeleteSubKeyTree("default");
        platform::RegistryKey zorp;
        // Create also opens a key that is already there, so the same call serves both passes.
        ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\KORRIND\\zorp", zorp), 0u);
        zorp.DeleteSubKeyTree("Profiles");

        const pid_t refused =
            Spawn(dir_ / "refused.txt", {DASKEL_HANDLER_EXE}, true, "/dev/null", c.edition);
        const auto status = WaitExit(refused);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
        EXPECT_NE(Read(dir_ / "refused.txt").find(c.noCsProfile), std::string::npos)
            << Read(dir_ / "refused.txt");

        platform::RegistryKey cs;
        ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\KORRIND\\zorp\\Profiles\\L", cs), 0u);
        // The profile is known by this value and not by the name of its key, which is just "L"
        // here.
        ASSERT_EQ(cs.SetString("ProfileName", "Local"), 0u);
        const pid_t pid =
            Spawn(dir_ / "stderr.txt", {DASKEL_HANDLER_EXE}, true, "/dev/null", c.edition);
        // The line that tells where the handler runs is the sign that it is up and may be sent the
        // signal.
        ASSERT_TRUE(WaitUntil([&] {
            return Read(dir_ / "stderr.txt").find(c.running) != std::string::npos;
        })) << Read(dir_ / "stderr.txt");
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        const auto stopped = WaitExit(pid);
        ASSERT_TRUE(stopped.has_value());
        EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
        // Searched for as one text: the notice about the new profile must come directly before the
        // line that tells where it runs.
        EXPECT_NE(Read(dir_ / "stderr.txt").find(c.made + c.running), std::string::npos)
            << Read(dir_ / "stderr.txt");
    }
}

// A configuration store that others may write is refused, and the refusal says why.
TEST_F(HandlerProcessTest, ARefusedStoreSaysWhy) {
    MakeRoot();
    MakeProfile("alpha");
    // Gives the group write access. The store holds a usable profile, so its permissions are the
    // reason for the refusal.
    ASSERT_EQ(chmod((dir_ / "config" / "registry.db").c_str(), 0660), 0);
    const pid_t pid = Spawn(dir_ / "stderr.txt");
    const auto status = WaitExit(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    const std::string text = Read(dir_ / "stderr.txt");
    // The message has two parts, the key that could not be opened and the reason found in the
    // file's permissions. Both are needed to act on it.
    EXPECT_NE(
        text.find("Create (open) register key HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("registry.db is writable by group or others"), std::string::npos) << text;
}

}  // namespace
}  // namespace daskel::handler::app::testing
