// The README's first walk-through, set up "the configuration program way", followed from a
// fresh home as a reader follows it: its shell steps run as they stand, the steps in the
// program go through the menu items and buttons the README names, and the handler, started
// as `make run` starts it, then handles files as the README says it will.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSpinBox>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configuration/gui/CAddProfile.h"
#include "configuration/gui/CConflictDlg.h"
#include "configuration/gui/CLumbraDlg.h"
#include "configuration/gui/ImportRulesDlg.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/config/ProfileLoader.h"
#include "handler/log/LogFile.h"
#include "platform/Registry.h"
#include "tests/configuration/support/GuiTestSupport.h"

namespace daskel::e2e {
namespace {

namespace fs = std::filesystem;
using configuration::ConfigModel;
using configuration::gui::CAddProfile;
using configuration::gui::CConflictDlg;
using configuration::gui::CLumbraDlg;
using configuration::gui::ImportRulesDlg;
using configuration::testing::Child;
using configuration::testing::ScriptedDialogs;
using configuration::testing::ScriptedFiles;
using configuration::testing::Type;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces every occurrence from left to right. The search resumes behind the inserted text, so a
// `to` that itself contains `from` is not expanded again. `from` must not be empty: an empty
// needle matches at each position and the loop would never end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The fenced shell blocks of one section, in order, without the indentation of the list that
// holds them.
std::vector<std::string> ShellBlocks(const std::string& readme, const std::string& heading) {
    const size_t start = readme.find("\n" + heading + "\n");
    // `start` is the newline before the heading, so searching from the next character skips the
    // heading's own "## ". A "### " subheading does not end the section, because the needle wants
    // a space after two marks. In the README's last section `end` is npos and substr runs to the
    // end of the text.
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end - start));
    std::vector<std::string> blocks;
    std::string line;
    std::string block;
    // npos means "outside a block"; inside one it holds the column of the opening fence, so this
    // one variable is both the state and the amount to strip.
    size_t indent = std::string::npos;
    while (std::getline(section, line)) {
        const size_t text = line.find_first_not_of(' ');
        if (indent == std::string::npos) {
            // The rest of the line must be exactly "```sh", so fences of another language, or with
            // trailing spaces, open nothing.
            if (text != std::string::npos && line.compare(text, std::string::npos, "```sh") == 0) {
                indent = text;
                block.clear();
            }
        } else if (text != std::string::npos && line.compare(text, std::string::npos, "```") == 0) {
            blocks.push_back(block);
            indent = std::string::npos;
        } else {
            // With the fence at column 3, "   cd x" becomes "cd x", while indentation beyond the
            // fence's stays. A line no longer than the indent, such as a blank one, becomes an
            // empty line instead of making substr throw.
            block += (line.size() > indent ? line.substr(indent) : std::string()) + "\n";
        }
    }
    return blocks;
}

// The one block that holds `needle`.
std::string BlockWith(const std::vector<std::string>& blocks, const std::string& needle) {
    std::string found;
    int count = 0;
    for (const auto& block : blocks) {
        if (block.find(needle) != std::string::npos) {
            found = block;
            ++count;
        }
    }
    // A non-fatal check: with no match the caller goes on with an empty string, with several it
    // gets the last one, and the test is marked failed either way.
    EXPECT_EQ(count, 1) << "blocks holding " << needle;
    return found;
}

// A block's commands, one a line, continuation lines joined, each with its trailing comment.
struct Command {
    std::string text;
    std::string comment;
};
std::vector<Command> Commands(const std::string& block) {
    std::vector<Command> commands;
    std::istringstream in(block);
    std::string line;
    std::string pending;
    // Two or more blanks before the # mark a trailing comment: "ls sent   # a.txt" splits into "ls
    // sent" and "a.txt". With a single blank the # stays part of the command. The lazy first group
    // leaves the blanks before the # out of the text.
    static const std::regex comment(R"(^(.*?)\s{2,}#\s*(.*)$)");
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\\') {
            // Only the backslash is dropped; the next line is appended with its leading blanks,
            // which separate the words for the shell. A comment is therefore looked for only on
            // the joined line.
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        line = pending + line;
        pending.clear();
        std::smatch match;
        if (std::regex_match(line, match, comment)) {
            commands.push_back({match[1].str(), match[2].str()});
        } else if (!line.empty()) {
            commands.push_back({line, {}});
        }
    }
    return commands;
}

// Finds the action by the titles a user reads, so a renamed or moved item fails the test.
QAction* MenuItem(CLumbraDlg& window, const QString& menu, const QString& item) {
    for (QAction* popup : window.findChild<QMenuBar*>()->actions()) {
        // As shown: without the mnemonics' marks.
        if (QString(popup->text()).remove(QLatin1Char('&')) != menu) {
            continue;
        }
        for (QAction* action : popup->menu()->actions()) {
            if (QString(action->text()).remove(QLatin1Char('&')) == item) {
                return action;
            }
        }
    }
    ADD_FAILURE() << "no menu item " << menu.toStdString() << " → " << item.toStdString();
    // Callers trigger the result without checking it, so a failed lookup returns an action that is
    // connected to nothing instead of a null pointer.
    static QAction none;
    return &none;
}

// The button a reader sees with that text.
void Press(QWidget& dialog, const QString& text) {
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        // isVisibleTo asks whether the button would show if the dialog did, so it also works on a
        // dialog that is not on screen and still passes over buttons that are hidden within it.
        if (button->isVisibleTo(&dialog) && button->text().remove(QLatin1Char('&')) == text) {
            // click() runs the connected slots before it returns, so callers can read the dialog's
            // result right after. On a disabled button it does nothing, and nothing is reported
            // here.
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString() << " in "
                  << dialog.metaObject()->className();
}

// The profile as the handler takes it from the current store: every setting of each CS
// profile (an entry a list lacks counts as 0, a time-stamp server "0" as none), the profile's
// own values, its rules, and the log settings.
std::string HandlerView(const std::string& name) {
    handler::ProfileSettings profile;
    handler::ProfileLoadFailure failure;
    if (handler::LoadProfileConfiguration(name, profile, failure) != 0) {
        return "not loaded: " + failure.keyPath;
    }
    std::ostringstream view;
    for (size_t i = 0; i < profile.ZCSProfile.size(); ++i) {
        using handler::ListEntry;
        const std::string tsp = ListEntry(profile.ServerTSP, i);
        view << "CS profile " << profile.ZCSProfile[i] << ": NotUseLDAP "
             << ListEntry(profile.NotUseLDAP, i) << ", NotAddCert "
             << ListEntry(profile.NotAddCert, i) << ", NotCopyToLocal "
             << ListEntry(profile.NotCopyToLocal, i) << ", NotLoadCrl "
             << ListEntry(profile.NotLoadCrl, i) << ", CrlUpdatePeriod "
             << ListEntry(profile.CrlUpdatePeriod, i) << ", AutoUseTSP "
             << ListEntry(profile.AutoUseTSP, i) << ", ServerTSP " << (tsp == "0" ? "" : tsp)
             << ", AutoVerifyTSP " << ListEntry(profile.AutoVerifyTSP, i) << ", NoTSPisError "
             << ListEntry(profile.NoTSPisError, i) << ", UseAIA " << ListEntry(profile.UseAIA, i)
             << "\n";
    }
    view << "Handler timeout " << profile.HandlerTimeout << ", Verify " << profile.VerifyFile
         << profile.VerifyXFile << profile.VerifyDetFile << profile.VerifyResignFile
         << ", Rename conf files " << profile.RenameConfFiles << "\n";
    for (const auto& rule : profile.Rules) {
        view << configuration::testing::Persisted(rule);
    }
    std::string logPath;
    // The log settings lie under the root key and not in the profile, so they are read separately.
    // The two reads name no key of their own and must stay between the open and the close.
    handler::OpenConfigKey(handler::schema::kRootKeyPath);
    handler::ReadRegString(handler::schema::kLogPath, logPath, nullptr, {});
    int32_t logSize = 0;
    handler::ReadRegDword(handler::schema::kLogFilesize, logSize, nullptr, 0,
                          static_cast<int32_t>(handler::kDefaultLogFileSize));
    handler::CloseConfigKey();
    view << "LogPath " << logPath << ", Log filesize " << logSize << "\n";
    return view.str();
}

struct Shell {
    // Stays -1 when bash did not finish normally, a value no exit status from 0 to 255 can be
    // confused with.
    int code = -1;
    std::string out;
    std::string err;
};

class ReadmeWalkthrough : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart; the removal below
        // clears what an earlier process with the same id may have left.
        home_ = fs::path(::testing::TempDir()) / ("daskel-readme-" + std::to_string(getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "run");
        // The XDG specification wants the runtime folder to be accessible to its owner alone.
        fs::permissions(home_ / "run", fs::perms::owner_all);
        // A reader's fresh account: nothing of this process's store, display or folders.
        env_ = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DASKEL_REGISTRY", "XDG_CONFIG_HOME",
              "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR"}) {
            env_.remove(name);
        }
        env_.insert("HOME", QString::fromStdString(home_.string()));
        env_.insert("XDG_RUNTIME_DIR", QString::fromStdString((home_ / "run").string()));
        env_.insert("DASKEL_EDITION", "en");
        // The test points this process's own DASKEL_REGISTRY at its stores, so the earlier value
        // is kept here for TearDown to put back.
        const char* registry = getenv("DASKEL_REGISTRY");
        savedRegistry_ = registry ? registry : "";
        // Message boxes are recorded instead of shown, so none can hold up the run, and the test
        // can assert that there were none.
        handler::SetMessageBoxSink(&boxes_);
        handler::SetReportingProgram(configuration::ConfigurationReporting());
        platform::SetEdition(platform::Edition::English);
    }
    void TearDown() override {
        // Still running only when the test ended early, for example at a failed ASSERT. It has to
        // be gone before its home folder is removed below.
        if (handler_.state() != QProcess::NotRunning) {
            handler_.kill();
            handler_.waitForFinished();
        }
        handler::CloseConfigKey();
        handler::SetReportingProgram({});
        // boxes_ is a member of this fixture and dies with it, so the sink must not keep pointing
        // to it.
        handler::SetMessageBoxSink(nullptr);
        if (savedRegistry_.empty()) {
            unsetenv("DASKEL_REGISTRY");
        } else {
            setenv("DASKEL_REGISTRY", savedRegistry_.c_str(), 1);
        }
        fs::remove_all(home_);
    }

    // The README's placeholders for the source folder, made real.
    static std::string Real(const std::string& text) {
        // The longer placeholder goes first. The other way round, "/path/to/daskel/build" would
        // turn into the source folder plus "/build", which need not be where the binaries are.
        return Replace(Replace(text, "/path/to/daskel/build", DASKEL_BINARY_DIR), "/path/to/daskel",
                       DASKEL_SOURCE_DIR);
    }
    // Runs the script in a new bash with env_ as it is at the time of the call. Nothing a script
    // exports or changes with cd survives into the next call, so steps that build on each other go
    // into one script, and lasting variables are put into env_.
    Shell Bash(const std::string& script, const fs::path& folder) {
        QProcess bash;
        bash.setProcessEnvironment(env_);
        bash.setWorkingDirectory(QString::fromStdString(folder.string()));
        bash.start("bash", {"-c", QString::fromStdString(script)});
        Shell shell;
        // Waits up to five minutes. On a timeout, or when bash could not be started, the caller
        // gets the default Shell with code -1 and no output.
        if (!bash.waitForFinished(300000)) {
            bash.kill();
            bash.waitForFinished();
            return shell;
        }
        shell.code = bash.exitStatus() == QProcess::NormalExit ? bash.exitCode() : -1;
        shell.out = bash.readAllStandardOutput().toStdString();
        shell.err = bash.readAllStandardError().toStdString();
        return shell;
    }

    fs::path home_;
    QProcessEnvironment env_;
    std::string savedRegistry_;
    handler::RecordingMessageBoxSink boxes_;
    QProcess handler_;
};

TEST_F(ReadmeWalkthrough, TheConfigurationProgramWayStartsDemo) {
    const auto blocks = ShellBlocks(ReadText(fs::path(DASKEL_SOURCE_DIR) / "README.md"),
                                    "## Encrypt and decrypt your first files");
    const std::string step1 = BlockWith(blocks, "export DASKEL_REGISTRY");
    std::string setup = BlockWith(blocks, "daskel-reg import demo-cs.reg");
    const std::string program = "/path/to/daskel/build/configuration/daskel-configuration\n";
    // The program's line must be the very end of the block, since the resize below cuts it off by
    // length alone. The strict size comparison also demands that some set-up comes before it.
    ASSERT_TRUE(setup.size() > program.size() &&
                setup.compare(setup.size() - program.size(), program.size(), program) == 0)
        << "the set-up ends by starting the program:\n"
        << setup;
    setup.resize(setup.size() - program.size());

    // Steps 1 and 2 in one shell, as a reader types them; the program is started in here.
    const Shell shell =
        Bash("set -e\n" + Real(step1) + Real(setup) + "echo \"DASKEL_REGISTRY=$DASKEL_REGISTRY\"\n",
             home_);
    // "set -e" stops the script at the first failing step; without it the status would be that of
    // the closing echo, and a broken step would go unseen.
    ASSERT_EQ(shell.code, 0) << shell.err;
    // The script's last output line carries the variable out of the shell. rfind takes the last
    // occurrence, in case a step printed the same text, and 16 is the length of
    // "DASKEL_REGISTRY=". For "DASKEL_REGISTRY=/h/x.db" with the newline at 23, the length is 23 -
    // 0 - 16 = 7, giving "/h/x.db".
    const size_t at = shell.out.rfind("DASKEL_REGISTRY=");
    ASSERT_NE(at, std::string::npos) << shell.out;
    const std::string registry = shell.out.substr(at + 16, shell.out.find('\n', at) - at - 16);
    const fs::path demo = home_ / "daskel-demo";
    ASSERT_EQ(registry, (demo / "config" / "registry.db").string());
    // Both environments need the path: this process's for the window and HandlerView, env_ for the
    // shells and the handler started later.
    setenv("DASKEL_REGISTRY", registry.c_str(), 1);
    env_.insert("DASKEL_REGISTRY", QString::fromStdString(registry));

    {
        // The block ends the life of the window and its model before the store is read back, so
        // the checks after it see what was saved and not what is held in memory.
        ConfigModel model;
        CLumbraDlg window(model);
        ASSERT_TRUE(window.OnInitDialog());
        window.show();
        // The first start's profile "default", with the one CS profile, open.
        auto* profiles = Child<QTreeWidget>(window, "listProfiles");
        ASSERT_EQ(profiles->topLevelItemCount(), 1);
        EXPECT_EQ(profiles->topLevelItem(0)->text(0), "default");
        EXPECT_EQ(window.OpenProfileName(), "default");
        EXPECT_EQ(model.ProfileTable[0].ZCSProfile, (std::vector<std::string>{"Demo"}));

        ScriptedFiles files;
        ScriptedDialogs dialogs;
        // 1. File → Log path: choose ~/daskel-demo/logs and press OK.
        files.answers = {QString::fromStdString((demo / "logs").string())};
        // The dialog's script is registered before the menu item is triggered, because trigger()
        // runs the connected slot before it returns. The steps below keep the same order, and each
        // script returns the result its last button gave the dialog.
        dialogs.Expect<CConflictDlg>([](CConflictDlg& dialog) {
            Press(dialog, "Log path");
            Press(dialog, "OK");
            return dialog.result();
        });
        MenuItem(window, "File", "Log path")->trigger();
        // 2. Profiles → Edit profile: the name demo and the handler timeout 2, OK.
        dialogs.Expect<CAddProfile>([](CAddProfile& editor) {
            Type(Child<QLineEdit>(editor, "editName"), "demo");
            // A spin box takes typed text through its inner line edit, so the digits go in there
            // as they would from the keyboard.
            Type(Child<QSpinBox>(editor, "spinTimeout")->findChild<QLineEdit*>(), "2");
            Press(editor, "OK");
            return editor.result();
        });
        MenuItem(window, "Profiles", "Edit profile")->trigger();
        // 3. Profiles → Import profile rules: demo.prx; the two rules listed; Import.
        files.answers = {QString::fromStdString((demo / "demo.prx").string())};
        dialogs.Expect<ImportRulesDlg>([](ImportRulesDlg& summary) {
            EXPECT_TRUE(summary.Summary().contains("Rule 1: Encrypt (ENCR)"))
                << summary.Summary().toStdString();
            EXPECT_TRUE(summary.Summary().contains("Rule 2: Decrypt (DECR)"));
            Press(summary, "Import");
            return summary.result();
        });
        MenuItem(window, "Profiles", "Import profile rules")->trigger();
        // 4. "Save and exit".
        Press(window, "Save and exit");
        EXPECT_EQ(window.result(), QDialog::Accepted) << "the window closed";
        // The streamed message is evaluated only when the check fails, so front() is reached only
        // if there is a box.
        EXPECT_TRUE(boxes_.Boxes().empty()) << boxes_.Boxes().front().text;
    }
    platform::RegistryKey root;
    ASSERT_EQ(platform::RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray", root), 0u);
    std::vector<std::string> stored;
    ASSERT_EQ(root.SubKeyNames(stored), 0u);
    // Exactly one name shows that the edit renamed "default" and did not add a second profile
    // beside it.
    EXPECT_EQ(stored, (std::vector<std::string>{"demo"})) << "the one profile \"demo\"";
    root.Close();
    handler::CloseConfigKey();

    // "as after the import above": the import, into a store of its own in the same folder,
    // gives the handler the same profile.
    const std::string byProgram = HandlerView("demo");
    const std::string imported = (demo / "config" / "imported.db").string();
    // The export inside the script overrides env_ for this one shell only, so env_ still names the
    // program's store when the handler is started from it.
    const Shell import = Bash("set -e\nexport DASKEL_REGISTRY='" + imported + "'\n" +
                                  Real(BlockWith(blocks, "daskel-reg import demo.reg")),
                              demo);
    ASSERT_EQ(import.code, 0) << import.err;
    // HandlerView reads the store named by this process's environment, which is switched for this
    // one call and then set back.
    setenv("DASKEL_REGISTRY", imported.c_str(), 1);
    const std::string byImport = HandlerView("demo");
    setenv("DASKEL_REGISTRY", registry.c_str(), 1);
    EXPECT_EQ(byProgram, byImport);

    // 3. `make run` (after its build): the handler from the source folder, in the same shell.
    EXPECT_EQ(BlockWith(blocks, "make run"), "cd /path/to/daskel && make run\n");
    handler_.setProcessEnvironment(env_);
    handler_.setWorkingDirectory(DASKEL_SOURCE_DIR);
    handler_.start(DASKEL_SOURCE_DIR "/scripts/run-handler", {DASKEL_BINARY_DIR});
    ASSERT_TRUE(handler_.waitForStarted());

    // 4. Dropping files, each command with what its comment says it shows.
    const auto commands = Commands(BlockWith(blocks, "echo \"hello\" > outgoing/report.txt"));
    ASSERT_FALSE(commands.empty());
    // The cd is checked but not run, as it would have no effect on later shells. Each command is
    // given `demo` as its working folder instead, the same place because HOME is home_, and the
    // loop starts at 1.
    EXPECT_EQ(commands[0].text, "cd ~/daskel-demo");
    for (size_t i = 1; i < commands.size(); ++i) {
        std::string command = commands[i].text;
        const std::string& comment = commands[i].comment;
        SCOPED_TRACE(command);
        // "sleep 5; ls sent": the handler's cycle, however loaded the machine, is waited for.
        static const std::regex sleep(R"(^sleep [0-9]+; (.*)$)");
        std::smatch match;
        // "sleep 5; ls sent" becomes "ls sent", and the fixed pause is replaced by repeating the
        // command until its output holds the comment's text.
        const bool waits = std::regex_match(command, match, sleep);
        if (waits) {
            command = match[1].str();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        Shell run;
        for (;;) {
            run = Bash(command, demo);
            // A command without a sleep counts as done on its exit status alone and runs exactly
            // once, so one with side effects is not repeated. A waiting one must also print its
            // comment; a non-zero status, perhaps from a file not there yet, only leads to another
            // try.
            const bool shown =
                run.code == 0 && (!waits || run.out.find(comment) != std::string::npos);
            // The deadline is looked at after a run, so the command runs at least once, and the
            // last result is kept for the checks below.
            if (shown || !waits || std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        // Fatal, because later commands work on what the earlier ones left behind; the handler's
        // error output is added since the cause may lie there.
        ASSERT_EQ(run.code, 0) << run.out << run.err
                               << handler_.readAllStandardError().toStdString();
        if (waits) {
            ASSERT_NE(run.out.find(comment), std::string::npos)
                << run.out << handler_.readAllStandardError().toStdString();
        }
        if (comment.find("\"Success\" record per file") != std::string::npos) {
            size_t successes = 0;
            // Counts the log records by the text around their status field, stepping one character
            // past each match. Exactly two are expected, so a missing record fails as well as a
            // surplus one.
            for (size_t at = run.out.find("| Success | Rule "); at != std::string::npos;
                 at = run.out.find("| Success | Rule ", at + 1)) {
                ++successes;
            }
            EXPECT_EQ(successes, 2u) << run.out;
        }
    }
    // "hello" plus the newline echo adds, so the content came back unchanged, byte for byte.
    EXPECT_EQ(ReadText(demo / "received" / "report.txt"), "hello\n");
    EXPECT_TRUE(fs::exists(demo / "check.zip")) << "openssl decrypted the file";

    // The handler ran "demo" at once (its log is named after it) and stops as it should.
    handler_.terminate();
    ASSERT_TRUE(handler_.waitForFinished(60000));
    EXPECT_EQ(handler_.exitCode(), 0) << handler_.readAllStandardError().toStdString();
    bool demoLog = false;
    for (const auto& entry : fs::directory_iterator(demo / "logs")) {
        const std::string name = entry.path().filename().string();
        // " demo.txt" has 9 characters and the name must be longer, so something has to precede
        // it: "x demo.txt" has 10, and the comparison starts at 1. Finding it in this folder also
        // shows that the log path chosen in the window reached the handler.
        demoLog =
            demoLog || (name.size() > 9 && name.compare(name.size() - 9, 9, " demo.txt") == 0);
    }
    EXPECT_TRUE(demoLog);
}

}  // namespace
}  // namespace daskel::e2e
