// Start-up and profile choice, driven through the dialog with the real worker.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "AppTestSupport.h"
#include "handler/app/AboutDialog.h"
#include "handler/app/AppTexts.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/Locks.h"

namespace daskel::handler::app::testing {
namespace {

using Phase = HandlerDialog::Phase;

// Lays out a configuration with MakeRoot and MakeProfile, starts a dialog on it and reads the
// outcome from its phase, the recorded boxes and events, the tray, the logs and the profile lock.
// Start settles the first outcome before it returns: Running with one usable profile, Choosing
// with several, Ended after a failure. What the worker does comes later from its own thread, so
// the tests wait for it. Those that reach Running finish with ExitAndWait, which stops the worker
// and frees the profile. The last two tests need no dialog of this kind and check the tray tip and
// the About texts.
std::vector<uint8_t> DwordBytes(uint32_t v) {
    // Lowest byte first, as REG_DWORD data is stored: 15 becomes 0F 00 00 00.
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Finds out by taking the lock itself; the probe gives it back on return, so repeated calls do not
// disturb each other. Any code but 0 counts as taken.
bool LockIsFree(const std::string& profile) {
    platform::ProfileLock probe;
    return probe.Acquire("zorptray - " + profile) == 0;
}

// Stops a running dialog through the tray's Exit, once its worker waits between cycles,
// and waits for its end.
void ExitAndWait(HandlerDialog& dialog) {
    // Exit on a busy worker would bring up a question for which these tests queue no answer. A
    // failed ASSERT here leaves just this helper, and the calling test goes on.
    ASSERT_TRUE(WaitUntil([&] { return dialog.State().WorkerIdle == 1; }));
    dialog.OnExit();
    ASSERT_TRUE(WaitUntil([&] { return dialog.CurrentPhase() == Phase::Ended; }));
}

TEST_F(HandlerAppTest, FirstRunCreatesTheDefaultProfileAndStartsIt) {
    MakeRoot();
    HandlerDialog& dialog = MakeDialog(Options());
    dialog.Start();

    ASSERT_EQ(dialog.CurrentPhase(), Phase::Running) << ::testing::PrintToString(BoxTexts());
    EXPECT_EQ(dialog.State().ProfileList, std::vector<std::string>{"default"});
    EXPECT_EQ(dialog.State().CurrentProfile, "default");

    // Read back from the store and not from the dialog's state, so that the values are known to
    // have been written.
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Open(std::string(kRootKey) + "\\default", key), 0u);
    // These settings are lists with a single entry, so even the 0 and 1 flags are stored as
    // strings, unlike the numbers further down.
    const std::vector<std::pair<std::string, std::string>> lists = {
        {"AutoUseTSP", "0"}, {"AutoVerifyTSP", "0"},
        {"NotAddCert", "0"}, {"NotCopyToLocal", "0"},
        {"NotLoadCrl", "0"}, {"NoTSPisError", "0"},
        {"NotUseLDAP", "1"}, {"ServerTSP", "0"},
        {"UseAIA", "0"},     {"ZCSProfile", "Test CS profile"},
    };
    for (const auto& [name, entry] : lists) {
        platform::RegistryValue value;
        ASSERT_EQ(key.QueryValue(name, value), 0u) << name;
        EXPECT_EQ(value.type, platform::REG_MULTI_SZ) << name;
        EXPECT_EQ(value.data, platform::EncodeRegMultiString({entry})) << name;
    }
    // True numbers, stored as REG_DWORD. Of these, the time-out of 15 is the one that does not
    // start at 0.
    const std::vector<std::pair<std::string, uint32_t>> dwords = {
        {"Verify File", 0},        {"Verify x file", 0},    {"Verify det file", 0},
        {"Verify resign file", 0}, {"Handler timeout", 15}, {"Rename conf files", 0},
    };
    for (const auto& [name, number] : dwords) {
        platform::RegistryValue value;
        ASSERT_EQ(key.QueryValue(name, value), 0u) << name;
        EXPECT_EQ(value.type, platform::REG_DWORD) << name;
        EXPECT_EQ(value.data, DwordBytes(number)) << name;
    }
    platform::RegistryValue absent;
    // A new profile does not get this value at all, which is different from getting it with 0.
    EXPECT_NE(key.QueryValue("CrlUpdatePeriod", absent), 0u);
    platform::RegistryKey rules;
    // The key for the rules must exist although it is empty: a first profile has no rules yet.
    ASSERT_EQ(key.OpenSubKey("rules", rules), 0u);
    std::vector<std::string> names;
    ASSERT_EQ(rules.SubKeyNames(names), 0u);
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(rules.ValueNames(names), 0u);
    EXPECT_TRUE(names.empty());

    // The worker sets this flag from its own thread. The log is read after it, when the
    // initialization record is expected to be there.
    ASSERT_TRUE(WaitUntil([&] { return dialog.State().WorkerInitialized == 1; }));
    EXPECT_TRUE(tray_->shown);
    EXPECT_EQ(tray_->tip, QStringLiteral("Ostrel AC Daskel - default"));
    // The dialog holding the profile lives in this same process, so the lock must also refuse a
    // second holder within one process.
    EXPECT_FALSE(LockIsFree("default"));
    EXPECT_NE(Logs().find("Ostrel AC Daskel Initialization"), std::string::npos);
    ExitAndWait(dialog);
}

TEST_F(HandlerAppTest, OneProfileStartsAtOnceAndHidesTheDialog) {
    MakeRoot();
    MakeProfile("alpha");
    HandlerDialog& dialog = MakeDialog(Options());
    dialog.Start();

    ASSERT_EQ(dialog.CurrentPhase(), Phase::Running) << ::testing::PrintToString(BoxTexts());
    EXPECT_EQ(dialog.State().CurrentProfile, "alpha");
    // The dialog may still be visible when Start returns, hence the wait. After a choice by hand,
    // the next test expects it hidden at once.
    ASSERT_TRUE(WaitUntil([&] { return !dialog.isVisible(); }));
    ASSERT_TRUE(WaitUntil([&] { return dialog.State().WorkerInitialized == 1; }));
    EXPECT_TRUE(tray_->shown);
    EXPECT_TRUE(BoxTexts().empty());

    // Idle worker: Exit asks nothing, the stop record is written and the lock goes.
    ExitAndWait(dialog);
    EXPECT_EQ(endedWith_, 0);
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_FALSE(tray_->shown);
    EXPECT_FALSE(dialog.WorkerRunning());
    EXPECT_NE(Logs().find("Ostrel AC Daskel Uninitialization"), std::string::npos);
    EXPECT_TRUE(LockIsFree("alpha"));
}

TEST_F(HandlerAppTest, TwoProfilesWaitForTheChoiceAndStartTheChosenOne) {
    MakeRoot();
    MakeProfile("alpha");
    MakeProfile("beta");
    HandlerDialog& dialog = MakeDialog(Options());
    dialog.Start();

    ASSERT_EQ(dialog.CurrentPhase(), Phase::Choosing);
    EXPECT_TRUE(dialog.isVisible());
    auto* combo = dialog.findChild<QComboBox*>("comboProfile");
    auto* ok = dialog.findChild<QPushButton*>("buttonOk");
    auto* cancel = dialog.findChild<QPushButton*>("buttonCancel");
    // findChild returns null for an unknown object name, so this guards the uses below. The object
    // names are therefore something the dialog must keep.
    ASSERT_TRUE(combo && ok && cancel);
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), "alpha");
    EXPECT_EQ(combo->itemText(1), "beta");
    EXPECT_EQ(cancel->text(), "Exit");
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_FALSE(tray_->shown);

    // OK before a choice does nothing.
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dialog.CurrentPhase(), Phase::Choosing);

    combo->setCurrentIndex(1);
    // QComboBox sends activated for a choice by the user, not for setCurrentIndex, so the test
    // sends it itself; OK becomes enabled in response.
    emit combo->activated(1);
    EXPECT_TRUE(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);

    ASSERT_EQ(dialog.CurrentPhase(), Phase::Running);
    EXPECT_EQ(dialog.State().CurrentProfile, "beta");
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(tray_->tip, QStringLiteral("Ostrel AC Daskel - beta"));
    EXPECT_FALSE(LockIsFree("beta"));
    // Offering a profile for choice must not lock it: alpha stays free for another handler.
    EXPECT_TRUE(LockIsFree("alpha"));

    // Esc and the close box do nothing while the profile runs.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.close();
    QTest::mouseClick(dialog.findChild<QPushButton*>("buttonCancel"), Qt::LeftButton);
    EXPECT_EQ(dialog.CurrentPhase(), Phase::Running);
    ExitAndWait(dialog);
}

TEST_F(HandlerAppTest, RussianEditionShowsItsTexts) {
    // The edition belongs to the whole process, not to one dialog, and is set before the dialog
    // builds its texts.
    platform::SetEdition(platform::Edition::Russian);
    MakeRoot();
    MakeProfile("alpha");
    MakeProfile("beta");
    HandlerDialog& dialog = MakeDialog(Options());
    dialog.Start();
    ASSERT_EQ(dialog.CurrentPhase(), Phase::Choosing);
    EXPECT_EQ(dialog.windowTitle(), "daskel-handler");
    EXPECT_EQ(dialog.findChild<QLabel*>("labelChoose")->text(),
              QString::fromUtf8("Выберите профиль"));
    EXPECT_EQ(dialog.findChild<QPushButton*>("buttonCancel")->text(), QString::fromUtf8("Выход"));
    EXPECT_EQ(dialog.findChild<QPushButton*>("buttonAbout")->text(),
              QString::fromUtf8("О программе..."));

    emit dialog.findChild<QComboBox*>("comboProfile")->activated(0);
    // Called directly in place of a click on OK; the choice of index 0 was announced by the signal
    // just before.
    dialog.OnChooseProfile();
    ASSERT_EQ(dialog.CurrentPhase(), Phase::Running);
    EXPECT_EQ(tray_->tip, QString::fromUtf8("АК Ostrel Daskel - alpha"));
    ASSERT_TRUE(WaitUntil([&] { return dialog.State().WorkerInitialized == 1; }));
    ExitAndWait(dialog);
    // Read after the end, when both the start and the stop record have been written.
    EXPECT_NE(Logs().find("Запуск АК Ostrel Daskel"), std::string::npos);
    EXPECT_NE(Logs().find("Остановка АК Ostrel Daskel"), std::string::npos);
}

TEST_F(HandlerAppTest, ExitButtonEscAndStopSignalEndTheChoice) {
    MakeRoot();
    MakeProfile("alpha");
    MakeProfile("beta");
    const std::vector<std::function<void(HandlerDialog&)>> ways = {
        [](HandlerDialog& d) {
            QTest::mouseClick(d.findChild<QPushButton*>("buttonCancel"), Qt::LeftButton);
        },
        [](HandlerDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); },
        [](HandlerDialog& d) { d.OnStopSignal(); },
    };
    for (size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(i);
        // Without this the 0 from the pass before would still be there and the checks below would
        // say nothing about the present way out.
        endedWith_.reset();
        HandlerDialog& dialog = MakeDialog(Options());
        dialog.Start();
        ASSERT_EQ(dialog.CurrentPhase(), Phase::Choosing);
        ways[i](dialog);
        EXPECT_TRUE(Ended());
        EXPECT_EQ(endedWith_, 0);
        EXPECT_FALSE(dialog.WorkerRunning());
        // Each pass ends before a profile is started, so neither lock may be left behind for the
        // next.
        EXPECT_TRUE(LockIsFree("alpha") && LockIsFree("beta"));
    }
}

TEST_F(HandlerAppTest, AutomaticStartOfARunningProfileEndsAfterTheWarning) {
    MakeRoot();
    MakeProfile("alpha");
    platform::ProfileLock other;
    // Plays another handler that runs alpha. The lock is held until the test ends, and its name
    // must match the one the dialog builds: the fixed prefix and the profile name.
    ASSERT_EQ(other.Acquire("zorptray - alpha"), 0u);

    HandlerDialog& dialog = MakeDialog(Options());
    dialog.Start();
    EXPECT_TRUE(Ended());
    // With a single profile there is nothing else to choose, so the program ends with 1 after the
    // warning.
    EXPECT_EQ(endedWith_, 1);
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_EQ(boxes_.Boxes()[0].text, "Profile 'alpha' is allready opened.");
    // The type also carries button and modality bits; the mask leaves the icon alone to be
    // compared.
    EXPECT_EQ(boxes_.Boxes()[0].type & MB_ICON_MASK, MB_ICONWARNING);
    EXPECT_FALSE(tray_->shown);
    EXPECT_FALSE(dialog.WorkerRunning());
    EXPECT_TRUE(Logs().find("Initialization") == std::string::npos);
}

TEST_F(HandlerAppTest, ChosenStartOfARunningProfileKeepsTheChoiceOpen) {
    MakeRoot();
    MakeProfile("alpha");
    MakeProfile("beta");
    platform::ProfileLock other;
    ASSERT_EQ(other.Acquire("zorptray - alpha"), 0u);

    HandlerDialog& dialog = MakeDialog(Options());
    dialog.Start();
    auto* combo = dialog.findChild<QComboBox*>("comboProfile");
    emit combo->activated(0);
    dialog.OnChooseProfile();
    // Unlike the automatic start, a refused choice goes back to the list after the warning, so
    // that another profile can be picked.
    EXPECT_EQ(dialog.CurrentPhase(), Phase::Choosing);
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_EQ(BoxTexts(), std::vector<std::string>{"Profile 'alpha' is allready opened."});

    emit combo->activated(1);
    dialog.OnChooseProfile();
    EXPECT_EQ(dialog.CurrentPhase(), Phase::Running);
    EXPECT_EQ(dialog.State().CurrentProfile, "beta");
    ExitAndWait(dialog);
}

TEST_F(HandlerAppTest, LogSettingsReachTheWorker) {
    struct Case {
        bool defaultFolder;
        std::optional<uint32_t> logFilesize;
        uint32_t limit;
    };
    // Without a value the limit is 4000; 100 is raised to 400, and 5000 is taken as it stands.
    const Case cases[] = {{true, std::nullopt, 4000}, {false, 100, 400}, {false, 5000, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        MakeRoot(c.defaultFolder ? "" : logs_.string());
        MakeProfile("alpha");
        platform::RegistryKey root;
        ASSERT_EQ(platform::RegistryKey::Open(kRootKey, root), 0u);
        // Makes sure that a case without a number finds no value, whatever is there from before.
        // The result is not checked, since there may be nothing to delete.
        root.DeleteValue("Log filesize");
        if (c.logFilesize) {
            ASSERT_EQ(root.SetDword("Log filesize", *c.logFilesize), 0u);
        }

        HandlerDialog& dialog = MakeDialog(Options());
        dialog.Start();
        ASSERT_EQ(dialog.CurrentPhase(), Phase::Running) << ::testing::PrintToString(BoxTexts());
        EXPECT_EQ(LogSizeLimit(), c.limit);
        // The default folder is made, every missing level of it.
        const fs::path folder = c.defaultFolder ? dir_ / "state" / "KORRIND" / "zorptray" : logs_;
        EXPECT_EQ(fs::path(dialog.State().LogFolder), folder);
        ASSERT_TRUE(WaitUntil([&] { return dialog.State().WorkerInitialized == 1; }));
        EXPECT_NE(Logs(folder).find("Ostrel AC Daskel Initialization"), std::string::npos);
        // The next pass starts the same profile again, which needs its lock released and its
        // worker gone.
        ExitAndWait(dialog);
    }
}

TEST_F(HandlerAppTest, UnwritableLogFolderIsReportedAndEndsTheProgram) {
    // A regular file where the folder should be: nobody, root included, can create in it.
    const fs::path notAFolder = dir_ / "not-a-folder";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the dialog starts.
    std::ofstream(notAFolder) << "x";
    MakeRoot(notAFolder.string());
    MakeProfile("alpha");

    HandlerDialog& dialog = MakeDialog(Options());
    dialog.Start();
    EXPECT_TRUE(Ended());
    EXPECT_EQ(endedWith_, 1);
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    const auto box = boxes_.Boxes()[0];
    // The comparison stops at "Error 0x", leaving the code and its description open.
    EXPECT_EQ(box.text.rfind("Write to log path " + notAFolder.string() + ".\r\nError 0x", 0), 0u)
        << box.text;
    EXPECT_NE(box.type & MB_SYSTEMMODAL, 0u);
    EXPECT_EQ(box.type & MB_ICON_MASK, MB_ICONERROR);
    // The failure goes to the event log as well as to the box, since the log folder itself cannot
    // take the record.
    ASSERT_EQ(events_.Records().size(), 1u);
    EXPECT_NE(events_.Records()[0].text.find("Write to log path"), std::string::npos);
    EXPECT_FALSE(tray_->shown);
    EXPECT_TRUE(LockIsFree("alpha"));
}

// No configuration (a first run, or DASKEL_REGISTRY naming another file): the report names
// the store's file and the next step, in the edition, and makes no store.
TEST_F(HandlerAppTest, MissingConfigurationKeyIsReported) {
    // MakeRoot is not called in this test, so nothing has created this file when the first dialog
    // starts.
    const std::string store = (dir_ / "config" / "registry.db").string();
    const struct {
        platform::Edition edition;
        std::string head;
        std::string guidance;
    } cases[] = {
        {platform::Edition::English,
         "Create (open) register key HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray.\r\n"
         "Error 0x2 - ",
         ".\r\nThe configuration store " + store +
             " holds no handler configuration. Create it with daskel-configuration (or import a "
             ".reg file with daskel-reg import), then start the handler again; if this is not "
             "the store you meant, set DASKEL_REGISTRY to yours"},
        {platform::Edition::Russian,
         "Создание (открытие) ключа реестра HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray.\r\n"
         "Ошибка 0x2 - ",
         ".\r\nВ хранилище настроек " + store +
             " нет настроек обработчика. Создайте их программой daskel-configuration"},
    };
    for (const auto& c : cases) {
        platform::SetEdition(c.edition);
        // Boxes and events pile up over both passes. Each pass must add exactly one of each, which
        // lets one count serve for both.
        const size_t before = boxes_.Boxes().size();
        HandlerDialog& dialog = MakeDialog(Options());
        dialog.Start();
        EXPECT_TRUE(Ended());
        ASSERT_EQ(boxes_.Boxes().size(), before + 1);
        const std::string text = boxes_.Boxes().back().text;
        EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
        // Searched for separately from the beginning, because the description of the error stands
        // between the two.
        EXPECT_NE(text.find(c.guidance), std::string::npos) << text;
        ASSERT_EQ(events_.Records().size(), before + 1);
        EXPECT_NE(events_.Records().back().text.find(c.guidance), std::string::npos);
    }
    // The last case leaves the process in Russian; later tests compare English texts.
    platform::SetEdition(platform::Edition::English);
    EXPECT_FALSE(fs::exists(store)) << "a store that is not there is not made";
}

TEST_F(HandlerAppTest, FailedCsProfileQueryCreatesNoProfile) {
    MakeRoot();
    HandlerOptions options = Options();
    // Fails without filling in a profile name, so the first run has no CS profile to write into
    // "default".
    options.csProfileQuery = [](WindowHandle, std::string&) { return 0xE0700003u; };
    HandlerDialog& dialog = MakeDialog(std::move(options));
    dialog.Start();
    EXPECT_TRUE(Ended());
    EXPECT_EQ(endedWith_, 1);
    platform::RegistryKey key;
    // A half-made "default" would count as an existing profile at the next start and be started
    // without its settings.
    EXPECT_NE(platform::RegistryKey::Open(std::string(kRootKey) + "\\default", key), 0u);
}

TEST_F(HandlerAppTest, WithoutADisplaySeveralProfilesEndWithTheirNames) {
    MakeRoot();
    MakeProfile("alpha");
    MakeProfile("beta");
    HandlerOptions options = Options();
    // With nobody to answer, several profiles cannot lead to Choosing; the dialog ends at once and
    // names them with the option that picks one.
    options.interactive = false;
    HandlerDialog& dialog = MakeDialog(std::move(options));
    dialog.Start();
    EXPECT_TRUE(Ended());
    EXPECT_EQ(endedWith_, 1);
    const std::string text =
        "No display to choose a profile on. Profiles: alpha, beta. Start one with --profile "
        "NAME. Handler shut down";
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{text});
    ASSERT_EQ(events_.Records().size(), 1u);
    EXPECT_NE(events_.Records()[0].text.find(text), std::string::npos);
    EXPECT_FALSE(tray_->shown);
}

TEST_F(HandlerAppTest, ProfileNamesThatCannotNameFilesAreRefused) {
    MakeRoot();
    // As part of a path this name would mean the parent folder, so it must be refused before a log
    // is written.
    MakeProfile("..");
    HandlerDialog& dialog = MakeDialog(Options());
    dialog.Start();
    EXPECT_TRUE(Ended());
    EXPECT_EQ(endedWith_, 1);
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_NE(boxes_.Boxes()[0].text.find(".."), std::string::npos);
    EXPECT_FALSE(tray_->shown);
    EXPECT_TRUE(Logs().empty());
}

TEST_F(HandlerAppTest, FailedTrayIconReleasesTheProfile) {
    MakeRoot();
    MakeProfile("alpha");
    HandlerDialog& dialog = MakeDialog(Options());
    // Set after MakeDialog and before Start, which creates the icon. The box shows the 31 in
    // hexadecimal, as 0x1F.
    tray_->failWith = 31;
    dialog.Start();
    EXPECT_TRUE(Ended());
    EXPECT_EQ(endedWith_, 1);
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_EQ(boxes_.Boxes()[0].text.rfind("Create tray icon.\r\nError 0x1F - ", 0), 0u);
    EXPECT_EQ(events_.Records().size(), 1u);
    EXPECT_FALSE(dialog.WorkerRunning());
    // The profile must not stay locked when the start breaks off at the icon.
    EXPECT_TRUE(LockIsFree("alpha"));
}

TEST(TrayTipTest, IsCutTo127Characters) {
    const QString prefix = QStringLiteral("Ostrel AC Daskel - ");
    EXPECT_EQ(TrayTip(prefix, "p"), prefix + "p");
    const QString longName(200, QChar('n'));
    const QString tip = TrayTip(prefix, longName);
    // The prefix has 19 characters, so 108 of the 200 letters remain: 19 + 108 = 127.
    EXPECT_EQ(tip.size(), 127);
    EXPECT_TRUE(tip.startsWith(prefix));
    // A character outside the BMP is never cut in half.
    const QString astral = QString(107, QChar('a')) + QString::fromUcs4(U"\U0001F512");
    // Prefix and letters make 19 + 107 = 126 units. The last character is a surrogate pair in
    // units 127 and 128; a cut at 127 would split it, so it is dropped whole.
    EXPECT_EQ(TrayTip(prefix, astral).size(), 126);
}

TEST(AboutDialogTest, ShowsProductAndVersionInBothEditions) {
    struct Case {
        platform::Edition edition;
        const char* product;
        const char* version;
    };
    const Case cases[] = {
        {platform::Edition::English, "Client Daskel", "daskel-handler (x64) Version 1.0.0453.0"},
        {platform::Edition::Russian, "Клиент Daskel", "daskel-handler (x64) Версия 1.0.0453.0"},
    };
    for (const Case& c : cases) {
        platform::SetEdition(c.edition);
        AboutDialog about;
        EXPECT_EQ(about.Product(), QString::fromUtf8(c.product));
        EXPECT_EQ(about.Version(), QString::fromUtf8(c.version));
        // The maker's text is not compared, just required to be there in both editions.
        EXPECT_FALSE(about.Maker().isEmpty());
    }
    platform::SetEdition(platform::Edition::English);
}

}  // namespace
}  // namespace daskel::handler::app::testing
