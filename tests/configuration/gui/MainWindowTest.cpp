/*
 * Drives the main window over a real configuration store and checks the model, the widgets and the
 * store after each command. The fixture saves two profiles, opens the window on them and keeps a
 * reference to the model, so a test acts on the window and then reads the model. Dialogs, file
 * pickers and message boxes run modally inside a command, so their scripts and answers have to be
 * set up before the command is called. Many tests turn on the difference between a row of the
 * filtered list and the index of its rule, and on the Changed flag, which decides whether leaving
 * the window asks a question. Others change the store from outside, through the registry tool, and
 * check that a save leaves that work alone.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <fstream>
#include <iterator>

#include "configuration/core/ConfigLoader.h"
#include "configuration/core/ConfigSaver.h"
#include "configuration/core/RuleExport.h"
#include "configuration/gui/CAddCSProfDlg.h"
#include "configuration/gui/CAddProfile.h"
#include "configuration/gui/CAddRule.h"
#include "configuration/gui/CLumbraDlg.h"
#include "configuration/gui/ImportRulesDlg.h"
#include "configuration/gui/RuleListModel.h"
#include "configuration/gui/WarningBox.h"
#include "platform/Unicode.h"
#include "tests/configuration/support/GuiTestSupport.h"

namespace daskel::configuration::gui {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ClickButton;
using testing::ScriptedDialogs;
using testing::ScriptedFiles;

// The second button of a Yes/No box is No, so pressing Enter without reading does not confirm a
// deletion.
constexpr uint32_t kQuestion =
    handler::MB_YESNO | handler::MB_ICONQUESTION | handler::MB_DEFBUTTON2;

// The description is also part of the input folder, so a rule can be told from the others by
// either. Every rule uses CS profile "A" until a test changes it.
RuleSettings Rule(const std::string& operation, const std::string& description) {
    RuleSettings r;
    r.Operation = operation;
    r.Descryption = description;
    r.PathIn = "/in/" + description;
    r.PathOut = "/out";
    r.PathError = "/err";
    r.Masks = {"*"};
    r.IsOn = 1;
    r.ZCSProfile = "A";
    return r;
}

// Another tool adds a profile to the store: daskel-reg imports it, with a rule and the rule's
// signer list.
void ImportForeignProfile(const fs::path& folder, const std::string& name) {
    // Written into the test's own folder, one file per profile name.
    const fs::path file = folder / (name + ".reg");
    {
        // Binary mode keeps the CR LF line ends as written. The inner block closes the stream, so
        // the file is complete before the tool reads it.
        std::ofstream out(file, std::ios::binary);
        // The closing bracket is left out on purpose: the lines below add either "]" or a deeper
        // path before it.
        const std::string key = "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\" + name;
        out << "Windows Registry Editor Version 5.00\r\n\r\n"
            << key << "]\r\n\"ZCSProfile\"=\"A\"\r\n\r\n"
            << key << "\\rules\\Rule 0]\r\n\"Operation\"=\"CHCK\"\r\n\"Is on\"=dword:00000001\r\n"
            << "\"Path In\"=\"/srv/" << name << "\"\r\n\r\n"
            << key << "\\rules\\Rule 0\\Chiefs]\r\n\"Signer Num\"=dword:00000001\r\n"
            << "\"S0\"=\"CN=Chief,O=Demo,C=RU\"\r\n";
    }
    QProcess reg;
    // A separate process, so the store changes without the open window or its model taking part.
    reg.start(DASKEL_REG_EXE, {"import", QString::fromStdString(file.string())});
    // A failed assertion here leaves only this helper, not the test that called it. The caller
    // therefore has to check what the store holds.
    ASSERT_TRUE(reg.waitForFinished(60000));
    ASSERT_EQ(reg.exitCode(), 0) << reg.readAllStandardError().toStdString();
}

// The foreign profile as the store holds it: its rule and the rule's signer list.
std::string StoredForeignProfile(const std::string& name) {
    // The list's key is looked for first, so a profile that lost its signers gives "no signer
    // list" even when the profile itself would load. The distinct texts show in a failed
    // comparison what went wrong.
    platform::RegistryKey list;
    if (platform::RegistryKey::Open(
            "SOFTWARE\\KORRIND\\zorptray\\" + name + "\\rules\\Rule 0\\Chiefs", list) != 0) {
        return "no signer list";
    }
    // Loaded into a model of its own, so the result shows the store and not what the window has in
    // memory.
    ConfigModel reloaded;
    if (!LoadConfiguration(reloaded, nullptr)) {
        return "no load";
    }
    for (const auto& profile : reloaded.ProfileTable) {
        // Letter case is ignored in the search, but the returned text carries the name as it is
        // stored.
        if (platform::EqualsIgnoreCase(profile.Name, name)) {
            return profile.Name + ": " + testing::Persisted(profile);
        }
    }
    return "no profile";
}

// Opens the window on a store with two CS profiles, "A" and "B", and two profiles: "main" with
// four rules and "spare" with none.
class MainWindowTest : public testing::GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The CS profiles must exist before the window is initialized, as that is when it reads
        // them.
        AddCsProfileKey("a", "A");
        AddCsProfileKey("b", "B");
        ConfigModel m;
        ProfileSettings main;
        main.Name = "main";
        main.ZCSProfile = {"A", "B"};
        PadCsProfileLists(main);
        // The filter "pay" matches rules 1, 3 and 4 and hides rule 2. From the second row on, a
        // row number and a rule index therefore differ, which the filter tests depend on.
        main.Rules = {Rule("ENCR", "Pay-one"), Rule("DECR", "other"), Rule("HASH", "PAY-two"),
                      Rule("MOVE", "pay-three")};
        // "B" is now used once as a resign profile and once, below, as a CS profile. The test that
        // removes "B" from the profile needs both.
        main.Rules[3].ResignProfile = "B";
        main.Rules[2].ZCSProfile = "B";
        ProfileSettings spare;
        spare.Name = "spare";
        spare.ZCSProfile = {"A"};
        PadCsProfileLists(spare);
        m.ProfileNames = {"main", "spare"};
        m.ProfileTable = {main, spare};
        // Saved from a local model, so the window has to fill model_ from the store as it does at
        // a normal start.
        ASSERT_TRUE(SaveConfiguration(m, {}, nullptr));
        window_ = std::make_unique<CLumbraDlg>(model_);
        ASSERT_TRUE(window_->OnInitDialog());
        rules_ = Child<QTreeView>(*window_, "listRules");
        profiles_ = Child<QTreeWidget>(*window_, "listProfiles");
    }
    void TearDown() override {
        // The window goes first, while the store and the other things the base class takes down
        // are still there.
        window_.reset();
        GuiTest::TearDown();
    }

    // Reads the first profile in the model, not the list, so the filter has no influence. A blank
    // follows each code, so the expected strings end with one.
    std::string Operations() const {
        std::string text;
        for (const auto& rule : model_.ProfileTable[0].Rules) {
            text += rule.Operation + " ";
        }
        return text;
    }
    // The row is a position in the filtered list, not a rule index. The old selection is cleared
    // first; a test that wants two rows adds the second one itself.
    void SelectRow(int row) {
        rules_->clearSelection();
        rules_->selectionModel()->select(window_->Rules().index(row, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    void Filter(const QString& text) { Child<QLineEdit>(*window_, "editFilter")->setText(text); }
    // The menu items that cannot be chosen now.
    QStringList DisabledMenuItems() const {
        QStringList disabled;
        // Goes through the items directly below each menu. Separators are skipped and the "&" of
        // the shortcuts is removed, so the texts compare with plain captions.
        for (const QAction* popup : window_->findChild<QMenuBar*>()->actions()) {
            for (const QAction* item : popup->menu()->actions()) {
                if (!item->isSeparator() && !item->isEnabled()) {
                    disabled << QString(item->text()).remove(QLatin1Char('&'));
                }
            }
        }
        return disabled;
    }
    bool Closed() const { return window_->result() != 0 || closed_; }

    // Declared before the window, which works on this same object and must be destroyed before it.
    ConfigModel model_;
    std::unique_ptr<CLumbraDlg> window_;
    QTreeView* rules_ = nullptr;
    QTreeWidget* profiles_ = nullptr;
    bool closed_ = false;
};

TEST_F(MainWindowTest, StartOpensTheFirstProfile) {
    EXPECT_EQ(window_->windowTitle(), "daskel-configuration");
    EXPECT_EQ(window_->OpenProfileName(), "main");
    // Loading and opening a profile do not count as a change.
    EXPECT_EQ(model_.Changed, 0);
    EXPECT_EQ(profiles_->topLevelItemCount(), 2);
    EXPECT_EQ(window_->Rules().rowCount(), 4);
    EXPECT_EQ(Child<QLineEdit>(*window_, "editProfile")->text(), "Profile: main");
    EXPECT_EQ(Child<QLineEdit>(*window_, "editCsProfiles")->text(), "CS profile's num: 2");
    EXPECT_TRUE(Child<QToolButton>(*window_, "buttonExportRules")->isEnabled());
    EXPECT_EQ(window_->Rules().headerData(8, Qt::Horizontal, Qt::DisplayRole), "Extra");
    EXPECT_EQ(DisabledMenuItems(), QStringList());
}

TEST_F(MainWindowTest, ADoubleClickEditsTheRuleOfTheRow) {
    // Row 1 now shows rule 3. An editor that took the row for a rule index would open rule 2,
    // "other", instead.
    Filter("pay");
    SelectRow(1);
    ScriptedDialogs dialogs;
    dialogs.Expect<CAddRule>([](CAddRule& editor) {
        EXPECT_EQ(editor.windowTitle(), "Edit rule");
        EXPECT_EQ(Child<QComboBox>(editor, "comboOperation")->currentText(), "Hash file");
        EXPECT_EQ(Child<QLineEdit>(editor, "editDescription")->text(), "PAY-two");
        return int(QDialog::Rejected);
    });
    // The click falls on column 2, not the first one, as the whole row stands for the rule.
    emit rules_->doubleClicked(window_->Rules().index(1, 2));
    // The checks inside the script count only if it ran.
    EXPECT_EQ(dialogs.runs, 1);
    EXPECT_EQ(model_.Changed, 0) << "Exit in the editor changes nothing";
}

TEST_F(MainWindowTest, RuleCommandsActOnTheRuleARowShowsThroughTheFilter) {
    Filter("pay");
    ASSERT_EQ(window_->Rules().rowCount(), 3);
    EXPECT_EQ(window_->Rules().index(1, 0).data(), "3") << "the second row shows rule 3";

    SelectRow(1);
    // The copy goes behind its source and has the same description, so the filter shows it as
    // well: rows 0 to 3 are now rules 1, 3, 4 and 5.
    window_->OnCopyRule();
    EXPECT_EQ(Operations(), "ENCR DECR HASH HASH MOVE ");
    EXPECT_EQ(model_.Changed, 1);

    SelectRow(1);
    window_->OnMoveUp();  // rule 3 changes places with rule 2, which the filter hides
    EXPECT_EQ(Operations(), "ENCR HASH DECR HASH MOVE ");

    // Switching a check box off switches off only the rule of that row.
    const QModelIndex first = window_->Rules().index(2, 0);  // rule 4, the copy
    ASSERT_EQ(first.data(), "4");
    window_->Rules().setData(first, Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_EQ(model_.ProfileTable[0].Rules[3].IsOn, 0);
    // The source of the copy, now at index 1, must keep its switch.
    EXPECT_EQ(model_.ProfileTable[0].Rules[1].IsOn, 1);

    boxes.QueueAnswer(handler::IDYES);
    SelectRow(0);
    // Added to the selection of row 0. Behind the filter these are rules 1 and 5, so ENCR and MOVE
    // go and the hidden DECR stays.
    rules_->selectionModel()->select(window_->Rules().index(3, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window_->OnDeleteRule();
    EXPECT_EQ(boxes.Boxes().back().text, "Delete 2 rule(s)?");
    EXPECT_EQ(boxes.Boxes().back().type, kQuestion);
    EXPECT_EQ(Operations(), "HASH DECR HASH ");

    SelectRow(1);  // rule 3
    // Moves the third rule, not the second: going by the row would have put DECR in front.
    window_->OnMakeFirst();
    EXPECT_EQ(Operations(), "HASH HASH DECR ");
    // With an empty filter the rows and the rule indexes are the same again.
    Filter("");
    SelectRow(2);
    window_->OnMakeLast();
    EXPECT_EQ(Operations(), "HASH HASH DECR ") << "already last: nothing moves";
    // Reset by hand, so that the checks below see only what the moves do.
    model_.Changed = 0;
    SelectRow(2);
    window_->OnMoveDown();
    SelectRow(0);
    window_->OnMoveUp();
    EXPECT_EQ(model_.Changed, 0) << "moving past an end changes nothing";
    SelectRow(2);
    window_->OnMakeLast();
    EXPECT_EQ(model_.Changed, 1) << "make last marks a change even in place";
}

TEST_F(MainWindowTest, ExitQuestionsFollowTheChangedFlag) {
    // Each case opens a window of its own, sets the flag, leaves by one of the two exits and says
    // whether a question and the closing are expected.
    struct Case {
        const char* what;
        bool changed;
        bool saveFails;
        int answer;  // 0: no question expected
        bool saveAndExit;
        // No keeps the window open, while Yes gives up the changes and closes it.
        bool closes;
    } cases[] = {
        {"exit, nothing changed", false, false, 0, false, true},
        {"exit, changed, No", true, false, handler::IDNO, false, false},
        {"exit, changed, Yes", true, false, handler::IDYES, false, true},
        {"save and exit", true, false, 0, true, true},
        {"save and exit, save fails, No", true, true, handler::IDNO, true, false},
        {"save and exit, save fails, Yes", true, true, handler::IDYES, true, true},
    };
    // Where the window stood, as the store keeps it for the next start: "l,t,r,b".
    const auto kept = [] {
        platform::RegistryKey root;
        if (platform::RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray", root) != 0) {
            return std::string("no key");
        }
        std::string text;
        for (const char* name : {"Window_left", "Window_top", "Window_right", "Window_bottom"}) {
            uint32_t value = 0;
            uint32_t type = 0;
            uint32_t size = sizeof value;
            // A value that cannot be read stays 0, so the text always has four numbers.
            root.QueryValue(name, &type, reinterpret_cast<uint8_t*>(&value), &size);
            text += (text.empty() ? "" : ",") + std::to_string(value);
        }
        return text;
    };
    // Raised by one for each case, so a rectangle kept by an earlier case cannot pass for the
    // current one. The first window is 31,40 with a size of 900 by 420, which is kept as
    // "31,40,931,460".
    int left = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigModel model;
        CLumbraDlg window(model);
        ASSERT_TRUE(window.OnInitDialog());
        window.setGeometry(++left, 40, 900, 420);
        const std::string before = kept();
        QSignalSpy finished(&window, &QDialog::finished);
        // Set after OnInitDialog, once the window has loaded the model.
        model.Changed = c.changed ? 1 : 0;
        if (c.saveFails) {
            // Without the root key the save has nowhere to write, which makes it fail.
            RemoveRootKey();
        }
        const size_t boxesBefore = boxes.Boxes().size();
        // The report comes before the question about leaving, so its answer must be queued first.
        if (c.saveFails) {
            boxes.QueueAnswer(handler::IDOK);  // the report of the failed save
        }
        if (c.answer) {
            boxes.QueueAnswer(c.answer);
        }
        c.saveAndExit ? window.OnSaveAndExit() : window.OnExitWithoutSaving();
        EXPECT_EQ(finished.count(), c.closes ? 1 : 0);
        // Kept at every way out, saved or not; a store without its key keeps nothing.
        EXPECT_EQ(kept(), c.saveFails ? "no key"
                          : !c.closes ? before
                                      : std::to_string(left) + ",40," + std::to_string(left + 900) +
                                            ",460");
        const auto all = boxes.Boxes();
        // The count is compared too, so a question left over from an earlier case is not taken for
        // a new one.
        const bool asked =
            !all.empty() && all.size() > boxesBefore &&
            all.back().text == "Some changes has not been saved. Exit without saving?";
        EXPECT_EQ(asked, c.answer != 0);
        if (c.saveFails) {
            EXPECT_EQ(all[boxesBefore].text.rfind("Create (open) register key", 0), 0u);
            // Brings the key and the profiles back, so the next case has a configuration to load.
            ConfigModel restore = model_;
            ASSERT_EQ(handler::CreateConfigKey("SOFTWARE\\KORRIND\\zorptray"), 0u);
            handler::CloseConfigKey();
            ASSERT_TRUE(SaveConfiguration(restore, {}, nullptr));
        }
        // Only a save that worked clears the flag.
        if (c.saveAndExit && !c.saveFails) {
            EXPECT_EQ(model.Changed, 0);
        }
    }
}

TEST_F(MainWindowTest, TheLastProfileCannotBeDeletedAndDeletingClosesTheProfile) {
    // Makes the row current without opening the profile: "main" is still the open one, yet the
    // command deletes "spare".
    profiles_->setCurrentItem(profiles_->topLevelItem(1));  // "spare", not opened
    boxes.QueueAnswer(handler::IDNO);
    window_->OnDeleteProfile();
    EXPECT_EQ(boxes.Boxes().back().text, "Delete profile 'spare'?");
    EXPECT_EQ(model_.ProfileNames.size(), 2u);

    boxes.QueueAnswer(handler::IDYES);
    window_->OnDeleteProfile();
    EXPECT_EQ(model_.ProfileNames, (std::vector<std::string>{"main"}));
    // Although "main" was open and not the one deleted, the window now has no open profile and
    // must show none of its rules.
    EXPECT_EQ(window_->OpenProfileName(), "");
    EXPECT_EQ(window_->Rules().rowCount(), 0);
    EXPECT_FALSE(Child<QToolButton>(*window_, "buttonImportRules")->isEnabled());
    // What remains enabled does not need an open profile.
    EXPECT_EQ(DisabledMenuItems(),
              QStringList({"Edit profile", "Delete profile", "Import profile rules",
                           "Export profile rules", "Add rule", "Copy rule", "Edit rule",
                           "Delete rule", "Make first", "Move up", "Move down", "Make last"}));
    EXPECT_EQ(Child<QLineEdit>(*window_, "editCsProfiles")->text(), "CS profile's num: 0");
    // Typing in the filter without an open profile must cope with having no rules to look through.
    Filter("pay");
    EXPECT_EQ(window_->Rules().rowCount(), 0);

    profiles_->setCurrentItem(profiles_->topLevelItem(0));
    // A Yes is waiting, but the last box is the refusal and the profile stays.
    boxes.QueueAnswer(handler::IDYES);
    window_->OnDeleteProfile();
    EXPECT_EQ(boxes.Boxes().back().text, "Last profile cannot be deleted.");
    EXPECT_EQ(model_.ProfileNames.size(), 1u);
}

TEST_F(MainWindowTest, EditingAProfileMovesRulesOffARemovedCsProfile) {
    ScriptedDialogs dialogs;
    dialogs.Expect<CAddProfile>([this](CAddProfile& editor) {
        auto* list = Child<QListWidget>(editor, "listCsProfiles");
        list->setCurrentRow(1);  // "B"
        // Queued inside the script, right before the click that asks whether to remove "B".
        boxes.QueueAnswer(handler::IDYES);
        Child<QToolButton>(editor, "buttonDeleteCsProfile")->click();
        // Differs from the old name only in letter case. It is accepted, so a profile does not
        // clash with its own name.
        Child<QLineEdit>(editor, "editName")->setText("Main");
        ClickButton(Child<QDialogButtonBox>(editor, "buttons"), QDialogButtonBox::Ok);
        return editor.result();
    });
    window_->OnEditProfile();
    EXPECT_EQ(window_->OpenProfileName(), "Main");
    EXPECT_EQ(model_.ProfileNames[0], "Main");
    EXPECT_EQ(profiles_->topLevelItem(0)->text(0), "Main");
    const auto& rules = model_.ProfileTable[0].Rules;
    // Rule 3 used "B" as its CS profile and rule 4 as its resign profile. Both now name "A", the
    // one that is left, so no rule points to a CS profile its own profile lacks.
    EXPECT_EQ(rules[2].ZCSProfile, "A");
    EXPECT_EQ(rules[3].ResignProfile, "A");
    EXPECT_EQ(Child<QLineEdit>(*window_, "editCsProfiles")->text(), "CS profile's num: 1");
    EXPECT_EQ(model_.Changed, 1);

    // Cancel leaves everything, the flag included.
    model_.Changed = 0;
    dialogs.Expect<CAddProfile>([](CAddProfile&) { return int(QDialog::Rejected); });
    window_->OnEditProfile();
    EXPECT_EQ(model_.Changed, 0);
}

TEST_F(MainWindowTest, AddingAProfileNeedsACsProfileAndListsLetterCaseTwinsOnce) {
    ScriptedDialogs dialogs;
    dialogs.Expect<CAddProfile>([](CAddProfile& editor) {
        // Only the name is typed. The CS profile checked below is one the editor offers by itself.
        Child<QLineEdit>(editor, "editName")->setText("third");
        ClickButton(Child<QDialogButtonBox>(editor, "buttons"), QDialogButtonBox::Ok);
        return editor.result();
    });
    window_->OnAddProfile();
    EXPECT_EQ(model_.ProfileNames.back(), "third");
    EXPECT_EQ(model_.ProfileTable.back().ZCSProfile, (std::vector<std::string>{"A"}));
    EXPECT_EQ(profiles_->topLevelItemCount(), 3);
    EXPECT_EQ(window_->OpenProfileName(), "main") << "the new profile is not opened";

    // A name that differs from a listed one only in letter case gets no row of its own.
    model_.ProfileNames.push_back("THIRD");
    model_.ProfileTable.push_back(model_.ProfileTable.back());
    model_.ProfileTable.back().Name = "THIRD";
    dialogs.Expect<CAddProfile>([](CAddProfile& editor) {
        Child<QLineEdit>(editor, "editName")->setText("fourth");
        ClickButton(Child<QDialogButtonBox>(editor, "buttons"), QDialogButtonBox::Ok);
        return editor.result();
    });
    window_->OnAddProfile();
    // The model has five profiles now, but "third" and "THIRD" share a row, so "fourth" stands in
    // row 3.
    EXPECT_EQ(profiles_->topLevelItemCount(), 4);
    EXPECT_EQ(profiles_->topLevelItem(3)->text(0), "fourth");
    // With no CS profile to choose, the command ends with a message. No script is set up, as the
    // editor must not open.
    model_.CsProfileNames.clear();
    window_->OnAddProfile();
    EXPECT_EQ(boxes.Boxes().back().text, "No CS profiles found.");
}

// A name that another tool gave a profile in the store, in any letters, is taken neither by
// Add profile nor by Save: that profile keeps its rules and signer lists, whichever came first.
TEST_F(MainWindowTest, AProfileAnotherToolAddedIsNeverOverwritten) {
    // The profile editor of a command, given a name and OK.
    const auto name = [this](void (CLumbraDlg::*command)(), const char* typed) {
        // The script lives for one command and is removed when the lambda returns.
        ScriptedDialogs dialogs;
        dialogs.Expect<CAddProfile>([typed](CAddProfile& editor) {
            Child<QLineEdit>(editor, "editName")->setText(typed);
            ClickButton(Child<QDialogButtonBox>(editor, "buttons"), QDialogButtonBox::Ok);
            return editor.result();
        });
        (window_.get()->*command)();
    };
    const auto addProfile = [&name](const char* typed) { name(&CLumbraDlg::OnAddProfile, typed); };

    // The other tool first: Add profile refuses the name.
    ImportForeignProfile(Dir(), "night");
    // Taken before the window does anything, to be compared with the store at the end.
    const std::string night = StoredForeignProfile("night");
    // The later comparison proves nothing about signers unless the list is in this text.
    ASSERT_NE(night.find("Chiefs"), std::string::npos) << night;
    for (const char* name : {"night", "NIGHT"}) {
        SCOPED_TRACE(name);
        addProfile(name);
        // The message gives the name as the store has it, even when "NIGHT" was typed.
        EXPECT_EQ(LastBox(), "Profile 'night' allready exists.");
        EXPECT_EQ(model_.ProfileNames, (std::vector<std::string>{"main", "spare"}));
    }

    // The program first, the other tool meanwhile: Save refuses, changes nothing and keeps the
    // changed flag; under another name the profile is saved beside the other tool's.
    addProfile("evening");
    ASSERT_EQ(model_.ProfileNames.back(), "evening");
    // The window's "evening" is still only in memory, and the other tool now stores the same name
    // in different letters.
    ImportForeignProfile(Dir(), "Evening");
    const std::string evening = StoredForeignProfile("Evening");
    // A dump of the store, to show that a refused save did not write part of the configuration
    // before it stopped.
    const std::string before = testing::DumpStore();
    window_->OnSave();
    EXPECT_EQ(LastBox(),
              "Another program has added the profile 'Evening' to the configuration meanwhile. "
              "Give this profile another name: nothing has been saved.");
    EXPECT_EQ(model_.Changed, 1);
    // Compared inside the condition, so a failure prints the short message and not two whole
    // dumps.
    EXPECT_TRUE(testing::DumpStore() == before) << "the failed save changed the store";

    // Row 2 is "evening". It has to be opened first, because Edit profile works on the open
    // profile and that is still "main".
    profiles_->setCurrentItem(profiles_->topLevelItem(2));
    window_->OnOpenProfile();
    name(&CLumbraDlg::OnEditProfile, "dusk");
    window_->OnSave();
    EXPECT_EQ(model_.Changed, 0) << ::testing::PrintToString(BoxTexts());
    // After the successful save both foreign profiles must be as they were before the window
    // touched anything.
    EXPECT_EQ(StoredForeignProfile("night"), night);
    EXPECT_EQ(StoredForeignProfile("Evening"), evening);
    EXPECT_NE(StoredForeignProfile("dusk"), "no profile");
}

// Enter is "Save and exit" wherever the focus is, except on a push button, which takes it
// for itself.
TEST_F(MainWindowTest, EnterSavesAndExits) {
    struct Case {
        const char* focus;
        int result;
        int changed;  // after the key
    } cases[] = {
        {"editFilter", QDialog::Accepted, 0},
        {"listRules", QDialog::Accepted, 0},
        {"listProfiles", QDialog::Accepted, 0},
        {"buttonExitWithoutSaving", QDialog::Rejected, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus);
        ConfigModel model;
        CLumbraDlg window(model);
        ASSERT_TRUE(window.OnInitDialog());
        // The window must be shown and its events handled before a widget in it can take the
        // focus.
        window.show();
        QApplication::processEvents();
        // Makes the two outcomes differ: a save clears the flag, and leaving without saving lets
        // it stand.
        model.Changed = 1;
        if (c.result == QDialog::Rejected) {
            boxes.QueueAnswer(handler::IDYES);  // "Exit without saving?"
        }
        QSignalSpy finished(&window, &QDialog::finished);
        QWidget* focus = window.findChild<QWidget*>(c.focus);
        ASSERT_NE(focus, nullptr);
        focus->setFocus();
        // The key goes to the focused widget first and reaches the window only if the widget does
        // not take it.
        QTest::keyClick(focus, Qt::Key_Return);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(window.result(), c.result);
        EXPECT_EQ(model.Changed, c.changed);
    }
}

// A rectangle for another screen is brought onto this one, frame and all.
TEST_F(MainWindowTest, AWindowRectangleIsFittedToTheScreen) {
    const QRect screen(0, 0, 1024, 768);
    // Left, top, right, bottom. The fitted rectangle is the window without its frame, so this
    // screen offers 1024 - 4 = 1020 by 768 - 26 = 742, starting at 2,24. For the window beyond the
    // corner, x becomes 1024 - 2 - 700 = 322 and y becomes 768 - 2 - 400 = 366.
    const QMargins frame(2, 24, 2, 2);
    struct Case {
        QRect window;
        QRect fitted;
    } cases[] = {
        {QRect(100, 100, 800, 500), QRect(100, 100, 800, 500)},   // fits: stays
        {QRect(1500, 100, 1900, 1150), QRect(2, 24, 1020, 742)},  // larger than the screen
        {QRect(900, 700, 700, 400), QRect(322, 366, 700, 400)},   // beyond the corner
        {QRect(-300, -50, 400, 300), QRect(2, 24, 400, 300)},     // before the origin
        {QRect(0, 0, 1100, 460), QRect(2, 24, 1020, 460)},        // too wide only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FitWindowRect(c.window, frame, screen), c.fitted)
            << c.window.x() << "," << c.window.y();
    }
    // A screen that does not start at the origin, as the second of two does.
    EXPECT_EQ(FitWindowRect(QRect(0, 0, 800, 600), frame, QRect(1024, 0, 1280, 1024)),
              QRect(1026, 24, 800, 600));
}

TEST_F(MainWindowTest, ExportAndImportThroughThePickers) {
    ScriptedFiles files;
    ScriptedDialogs dialogs;
    const fs::path file = Dir() / "main.prx";
    files.answers = {QString::fromStdString(file.string())};
    window_->OnExportRules();
    // The picker is offered the profile's name, without an extension.
    EXPECT_EQ(files.initialNames.back(), "main");
    EXPECT_EQ(files.filters.back(), "Profiles (*.prx);;All files (*)");
    ASSERT_TRUE(fs::exists(file));

    // The summary comes first; declining adds nothing.
    files.answers = {QString::fromStdString(file.string()), QString::fromStdString(file.string())};
    dialogs.Expect<ImportRulesDlg>([](ImportRulesDlg& summary) {
        EXPECT_TRUE(summary.Summary().contains("Rule 1: Encrypt (ENCR) - Pay-one"));
        EXPECT_TRUE(summary.Summary().contains("Input folder: /in/Pay-one"));
        return int(QDialog::Rejected);
    });
    window_->OnImportRules();
    EXPECT_EQ(model_.ProfileTable[0].Rules.size(), 4u);
    EXPECT_EQ(model_.Changed, 0);
    dialogs.Expect<ImportRulesDlg>([](ImportRulesDlg&) { return int(QDialog::Accepted); });
    window_->OnImportRules();
    // Imported rules go behind the existing ones, even when they equal them.
    EXPECT_EQ(Operations(), "ENCR DECR HASH MOVE ENCR DECR HASH MOVE ");
    EXPECT_EQ(model_.Changed, 1);
    EXPECT_EQ(rules_->currentIndex().row(), 7) << "the last row is selected";

    // A file of CR LF lines holds no record: nothing is shown or changed.
    const fs::path text = Dir() / "crlf.prx";
    { std::ofstream(text, std::ios::binary) << "ENCR\r\n/in\r\n/out\r\n"; }
    files.answers = {QString::fromStdString(text.string())};
    // The accepted import has set the flag, so it is cleared to show that this one leaves it
    // alone.
    model_.Changed = 0;
    window_->OnImportRules();
    EXPECT_EQ(model_.Changed, 0);

    // A profile without rules has nothing to export; no picker opens.
    profiles_->setCurrentItem(profiles_->topLevelItem(1));
    window_->OnOpenProfile();
    window_->OnExportRules();
    EXPECT_EQ(boxes.Boxes().back().text, "Profile contains no rules.");
}

TEST_F(MainWindowTest, DetailsOfACellAndTheDeleteKey) {
    ScriptedDialogs dialogs;
    // The Extra cell opens a WarningBox, while the masks further down use a plain message box, so
    // the two are checked in different ways.
    dialogs.Expect<WarningBox>([](WarningBox& box) {
        EXPECT_EQ(box.windowTitle(), "Extra");
        EXPECT_TRUE(box.IsInformation());
        // The box holds plain line feeds, whereas the masks text below keeps its CR LF.
        EXPECT_EQ(box.Text(),
                  "Resign to CS profile: B\nAttached signature->Attached signature\n\n");
        return int(QDialog::Rejected);
    });
    // The positions of the cells are known only once the list has a size and has been laid out, so
    // the window is shown before they are asked for.
    window_->resize(1200, 500);
    window_->show();
    const QRect extra = rules_->visualRect(window_->Rules().index(3, 8));
    window_->OnRuleDetails(extra.center());
    const QRect masks = rules_->visualRect(window_->Rules().index(0, 6));
    window_->OnRuleDetails(masks.center());
    EXPECT_EQ(boxes.Boxes().back().caption, "Masks");
    EXPECT_EQ(boxes.Boxes().back().text, "\r\n*");
    window_->OnRuleDetails(QPoint(5, rules_->viewport()->height() - 2));  // below the rows
    // Still the one box of the masks: the point below the rows opened nothing, and the Extra
    // details are not counted here.
    EXPECT_EQ(boxes.Boxes().size(), 1u);

    SelectRow(0);
    boxes.QueueAnswer(handler::IDYES);
    // Sent straight to the list, so the test does not depend on where the focus is.
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QApplication::sendEvent(rules_, &del);
    EXPECT_EQ(boxes.Boxes().back().text, "Delete 1 rule(s)?");
    EXPECT_EQ(Operations(), "DECR HASH MOVE ");
    window_->hide();
}

// A profile that another tool adds while the program is open is kept by Save; the program
// deletes only what it loaded and the user removed, and it keeps the rest of the store.
TEST_F(MainWindowTest, SaveKeepsAProfileAddedBehindItsBack) {
    const fs::path file = Dir() / "night.reg";
    {
        // As in ImportForeignProfile, the stream must be closed before the tool starts, which the
        // block sees to.
        std::ofstream out(file, std::ios::binary);
        out << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\night]\r\n"
               "\"ZCSProfile\"=\"A\"\r\n\r\n"
               "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\night\\rules\\Rule 0]\r\n"
               "\"Operation\"=\"HASH\"\r\n\"Is on\"=dword:00000001\r\n"
               "\"Path In\"=\"/srv/night\"\r\n";
    }
    QProcess reg;
    // The window has already loaded its configuration, so its model knows nothing of "night".
    reg.start(DASKEL_REG_EXE, {"import", QString::fromStdString(file.string())});
    ASSERT_TRUE(reg.waitForFinished(60000));
    ASSERT_EQ(reg.exitCode(), 0) << reg.readAllStandardError().toStdString();

    // The user deletes "spare", which the program loaded, and saves.
    profiles_->setCurrentItem(profiles_->topLevelItem(1));
    boxes.QueueAnswer(handler::IDYES);
    window_->OnDeleteProfile();
    window_->OnSave();
    EXPECT_EQ(model_.Changed, 0) << ::testing::PrintToString(BoxTexts());

    // A fresh load shows what the store holds now: "spare" is gone, and "night" is there although
    // the saving model never had it.
    ConfigModel reloaded;
    ASSERT_TRUE(LoadConfiguration(reloaded, nullptr));
    ASSERT_EQ(reloaded.ProfileNames, (std::vector<std::string>{"main", "night"}));
    const auto& night = reloaded.ProfileTable[1];
    ASSERT_EQ(night.Rules.size(), 1u) << "its rules stay with it";
    EXPECT_EQ(night.Rules[0].PathIn, "/srv/night");
    // The program's own profile must have been written as the model has it.
    EXPECT_EQ(testing::Persisted(reloaded.ProfileTable[0]),
              testing::Persisted(model_.ProfileTable[0]));

    // A second save, and a save after the program's own profile was removed, keep it too.
    model_.Changed = 1;
    window_->OnSave();
    platform::RegistryKey night2;
    // Opens the rule's key, the deepest one that was imported, since the profile's own key could
    // survive without its rules.
    EXPECT_EQ(
        platform::RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray\\night\\rules\\Rule 0", night2),
        0u);
}

// A key of the crypto library without "ProfileName" is no CS profile: it is neither offered
// nor named by the first-run profile.
TEST_F(MainWindowTest, AKeyWithoutProfileNameIsNoCsProfile) {
    // Without the root key the window starts as on a first run and makes a profile of its own.
    RemoveRootKey();
    platform::RegistryKey blank;
    ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\KORRIND\\zorp\\Profiles\\0 blank", blank),
              0u);
    ConfigModel model;
    CLumbraDlg window(model);
    ASSERT_TRUE(window.OnInitDialog());
    EXPECT_EQ(model.CsProfileNames, (std::vector<std::string>{"A", "B"}));
    // The profile made on a first run is called "default" and takes the first CS profile that has
    // a name.
    ASSERT_EQ(model.ProfileNames, (std::vector<std::string>{"default"}));
    EXPECT_EQ(model.ProfileTable[0].ZCSProfile, (std::vector<std::string>{"A"}));

    ScriptedDialogs dialogs;
    // The first script serves Add profile. The second serves the box that the editor built below
    // opens from its button.
    dialogs.Expect<CAddProfile>([](CAddProfile& editor) {
        EXPECT_EQ(Child<QListWidget>(editor, "listCsProfiles")->item(0)->text(), "A");
        return int(QDialog::Rejected);
    });
    dialogs.Expect<CAddCSProfDlg>([](CAddCSProfDlg& add) {
        QStringList offered;
        auto* combo = Child<QComboBox>(add, "comboCsProfiles");
        for (int i = 0; i < combo->count(); ++i) {
            offered << combo->itemText(i);
        }
        EXPECT_EQ(offered, QStringList({"A", "B"}));
        return int(QDialog::Rejected);
    });
    window.OnAddProfile();
    // Built directly and never run: only its button is needed to open the choice of CS profiles.
    CAddProfile editor(&window, model.ProfileTable[0], model);
    Child<QToolButton>(editor, "buttonAddCsProfile")->click();
}

// The smallest window is eleven "Save and exit" buttons of the form (50 by 19 dialog units of
// the window's font) wide and ten high, as long as the screen has room for it: the same in
// both editions, whatever the buttons' captions.
TEST_F(MainWindowTest, TheSmallestWindowFitsTheScreen) {
    std::vector<QSize> smallest;
    for (const auto edition : {platform::Edition::English, platform::Edition::Russian}) {
        SCOPED_TRACE(edition == platform::Edition::Russian ? "ru" : "en");
        platform::SetEdition(edition);
        // A new window for each edition, so its captions are made after the switch.
        ConfigModel model;
        CLumbraDlg window(model);
        ASSERT_TRUE(window.OnInitDialog());
        window.show();
        QApplication::processEvents();
        const QSize button = DialogUnits(window.fontMetrics(), QSize(50, 19));
        const int bar = window.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        // Two scroll bars are added to both sizes, so the space for the buttons stays free of
        // them.
        const QSize wanted(11 * button.width() + 2 * bar, 10 * button.height() + 2 * bar);
        const QRect available = window.screen()->availableGeometry();
        // The frame counts against the screen too. Its size can be told only after the window has
        // been shown.
        const QSize frame = window.frameGeometry().size() - window.size();
        // The wanted size is cut down on each side separately when the screen is smaller.
        EXPECT_EQ(window.minimumSize(), wanted.boundedTo(available.size() - frame));
        EXPECT_LE(window.minimumWidth(), available.width());
        smallest.push_back(window.minimumSize());
        window.hide();
    }
    EXPECT_EQ(smallest[0], smallest[1]);
    platform::SetEdition(platform::Edition::English);
    // 11 * 80 + 2 * 10 = 900 and 10 * 20 + 2 * 10 = 220. In the next line the width would be 1450
    // and is held at 1366; in the last one the height would be 1020 and is held at 768.
    EXPECT_EQ(MinimumWindowSize(QSize(80, 20), 10, QSize(1366, 768)), QSize(900, 220));
    EXPECT_EQ(MinimumWindowSize(QSize(130, 20), 10, QSize(1366, 768)), QSize(1366, 220));
    EXPECT_EQ(MinimumWindowSize(QSize(80, 100), 10, QSize(1366, 768)), QSize(900, 768));
}

}  // namespace
}  // namespace daskel::configuration::gui
