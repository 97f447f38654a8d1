// The built program as a user starts it: its command line, its single-instance lock and its
// start without a display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>

#include "platform/Locks.h"
#include "tests/configuration/support/ConfigTestSupport.h"

namespace daskel::configuration {
namespace {

namespace fs = std::filesystem;

// The code stays -1 when the program did not start, crashed or ran out of time. The tests expect
// 0, 1 or 2, so such a run cannot pass for a proper end.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Each test gets its own lock folder below the store's test directory, so a copy of the program
// that runs on the machine does not hold the lock these tests take.
class ProgramProcessTest : public testing::ConfigStoreTest {
  protected:
    void SetUp() override {
        ConfigStoreTest::SetUp();
        runtime_ = Dir() / "run";
        fs::create_directories(runtime_);
        // The XDG base directory convention asks for a runtime folder with mode 0700, whatever the
        // umask left.
        fs::permissions(runtime_, fs::perms::owner_all);
        // An unset variable is kept as an empty string, and TearDown then unsets it again.
        savedRuntime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
        // The test process needs the folder too, not just the program: one test takes the lock
        // here and the program must find it in the same place.
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        if (savedRuntime_.empty()) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
        }
        ConfigStoreTest::TearDown();
    }

    // Runs the program with this test's store and lock folder and without a display.
    Outcome Run(const QStringList& arguments, const QString& edition = "en",
                const std::vector<std::pair<QString, QString>>& extra = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The order of the steps matters. The display variables of the developer's session go
        // first, then a test may put some back through extra, and the store, lock folder and
        // edition come last, so that extra cannot change them.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(name);
        }
        for (const auto& [name, value] : extra) {
            env.insert(name, value);
        }
        env.insert("DASKEL_REGISTRY", getenv("DASKEL_REGISTRY"));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.string()));
        env.insert("DASKEL_EDITION", edition);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(DASKEL_CONFIGURATION_EXE, arguments);
        Outcome outcome;
        // waitForFinished gives false after two minutes and also when the program could not start.
        // The second wait lets the killed process end before QProcess is destroyed, and the caller
        // gets code -1 with empty texts.
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            return outcome;
        }
        // exitCode() has a meaning just after a normal exit, so a crash is mapped to -1.
        outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.out = process.readAllStandardOutput().toStdString();
        outcome.err = process.readAllStandardError().toStdString();
        return outcome;
    }

    fs::path runtime_;
    std::string savedRuntime_;
};

TEST_F(ProgramProcessTest, HelpAndVersionPrintAndEnd) {
    Outcome version = Run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "daskel-configuration (x64) Version 1.0.0453.0\n");
    EXPECT_EQ(Run({"--version"}, "ru").out, "daskel-configuration (x64) Версия 1.0.0453.0\n");
    Outcome help = Run({"--help"});
    EXPECT_EQ(help.code, 0);
    // rfind with position 0 can match at the start alone, so this reads as "begins with" and
    // leaves the rest of the help text open.
    EXPECT_EQ(help.out.rfind("Usage: daskel-configuration [--help | --version]\n", 0), 0u);
    Outcome bad = Run({"--profile", "x"});
    // A wrong command line ends with 2, apart from the 1 of a failed load or a second copy.
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err.rfind("daskel-configuration: unknown option '--profile'\n", 0), 0u);
    EXPECT_EQ(testing::DumpStore().find("zorptray\\default"), std::string::npos)
        << "the command line is read before anything is loaded";
}

TEST_F(ProgramProcessTest, WithoutADisplayItLoadsTheConfigurationAndEnds) {
    RemoveRootKey();
    AddCsProfileKey("k", "Local");
    Outcome outcome = Run({});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("No display to edit the configuration on"), std::string::npos)
        << outcome.err;
    platform::RegistryKey profile;
    EXPECT_EQ(platform::RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray\\default", profile), 0u)
        << "the first run wrote the profile \"default\"";

    // A start that cannot load ends with the report and a failure status.
    platform::RegistryKey zorp;
    ASSERT_EQ(platform::RegistryKey::Open("SOFTWARE\\KORRIND\\zorp", zorp), 0u);
    // The program starts from an existing store here, with just the key it has to open taken away.
    ASSERT_EQ(zorp.DeleteSubKeyTree("Profiles"), 0u);
    outcome = Run({});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("daskel-configuration: Create (open) register key "
                               "HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorp\\Profiles"),
              std::string::npos)
        << outcome.err;
}

TEST_F(ProgramProcessTest, ASecondCopyEndsWithoutTouchingTheStore) {
    RemoveRootKey();
    AddCsProfileKey("k", "Local");
    const std::string before = testing::DumpStore();
    platform::ProfileLock running;
    // The test process plays the first copy: it holds the lock under the program's own name while
    // the program starts.
    ASSERT_EQ(running.Acquire("daskel-configuration"), 0u);
    Outcome outcome = Run({});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("daskel-configuration: daskel-configuration allready started"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(testing::DumpStore(), before);
    running.Release();
    EXPECT_EQ(Run({}).code, 0) << "the lock goes with its holder";
}

// Why there is no display is said as it is: no display variable, or Qt's platform chosen
// by QT_QPA_PLATFORM although a display is there.
TEST_F(ProgramProcessTest, WithoutADisplayItSaysWhy) {
    AddCsProfileKey("k", "Local");
    Outcome none = Run({});
    EXPECT_NE(none.err.find("neither DISPLAY nor WAYLAND_DISPLAY is set"), std::string::npos)
        << none.err;
    // The offscreen platform connects to no display server, so none has to run at :99. The
    // variable has to be set, nothing more.
    Outcome chosen = Run({}, "en", {{"DISPLAY", ":99"}, {"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(chosen.code, 0) << chosen.err;
    EXPECT_EQ(chosen.err.find("neither DISPLAY nor WAYLAND_DISPLAY"), std::string::npos)
        << chosen.err;
    EXPECT_NE(chosen.err.find("QT_QPA_PLATFORM selects Qt's \"offscreen\" platform"),
              std::string::npos)
        << chosen.err;
    Outcome russian =
        Run({}, "ru", {{"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_NE(russian.err.find("QT_QPA_PLATFORM выбирает платформу Qt \"offscreen\""),
              std::string::npos)
        << russian.err;
}

// A store that others may write is refused, and the report says so, as the handler's does.
TEST_F(ProgramProcessTest, ARefusedStoreSaysWhy) {
    AddCsProfileKey("k", "Local");
    const std::string database = getenv("DASKEL_REGISTRY");
    // 0660 adds write permission for the group, which is enough to have the store turned down.
    ASSERT_EQ(chmod(database.c_str(), 0660), 0);
    Outcome outcome = Run({});
    // The mode goes back before the checks, so that the clean-up finds the usual store whatever
    // they report.
    chmod(database.c_str(), 0600);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("Error 0x5 - Access is denied."), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("registry.db is writable by group or others"), std::string::npos)
        << outcome.err;
}

}  // namespace
}  // namespace daskel::configuration
