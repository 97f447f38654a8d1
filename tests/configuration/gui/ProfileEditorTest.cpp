#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QListWidget>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include "configuration/core/OperationGroups.h"
#include "configuration/gui/CAddCSProfDlg.h"
#include "configuration/gui/CAddProfile.h"
#include "platform/Text.h"
#include "tests/configuration/support/GuiTestSupport.h"

namespace daskel::configuration::gui {
namespace {

using testing::Child;
using testing::ClickButton;
using testing::ScriptedDialogs;

class ProfileEditorTest : public testing::GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        model_.CsProfileNames = {"First", "Second", "Third"};
        model_.ProfileNames = {"main", "Other"};
        existing_.Name = "main";
        existing_.ZCSProfile = {"First", "Second"};
        PadCsProfileLists(existing_);
        existing_.ServerTSP = {"http://tsa", "0"};
        existing_.AutoUseTSP = {1, 0};
        existing_.HandlerTimeout = 30;
    }
    // Picks a CS profile in the add dialog.
    void ExpectAdd(ScriptedDialogs& dialogs, int index) {
        dialogs.Expect<CAddCSProfDlg>([index](CAddCSProfDlg& add) {
            EXPECT_EQ(add.windowTitle(), "Add CS profile");
            Child<QComboBox>(add, "comboCsProfiles")->setCurrentIndex(index);
            add.accept();
            return int(QDialog::Accepted);
        });
    }
    // What the user types the handler timeout into.
    static QLineEdit* TimeoutField(CAddProfile& editor) {
        return Child<QSpinBox>(editor, "spinTimeout")->findChild<QLineEdit*>();
    }
    static bool Ok(CAddProfile& editor) {
        ClickButton(Child<QDialogButtonBox>(editor, "buttons"), QDialogButtonBox::Ok);
        return editor.result() == QDialog::Accepted;
    }

    ConfigModel model_;
    ProfileSettings existing_;
};

// The store holds no longer text: a TSP address cannot be typed or pasted past 4095
// characters.
TEST_F(ProfileEditorTest, TheTspAddressTakesAtMost4095Characters) {
    CAddProfile editor(nullptr, existing_, model_);
    auto* tsp = Child<QLineEdit>(editor, "editTsp");
    ASSERT_TRUE(tsp->isEnabled());
    tsp->selectAll();
    tsp->insert(QString(5000, QLatin1Char('t')));
    EXPECT_EQ(tsp->text().size(), 4095);
}

TEST_F(ProfileEditorTest, ANewProfileStartsWithTheFirstCsProfileAndItsDefaults) {
    CAddProfile editor(nullptr, ProfileSettings{}, model_);
    EXPECT_EQ(editor.windowTitle(), "Add profile");
    EXPECT_EQ(Child<QListWidget>(editor, "listCsProfiles")->count(), 1);
    EXPECT_TRUE(Child<QCheckBox>(editor, "checkNotUseLdap")->isChecked());
    EXPECT_FALSE(Child<QLineEdit>(editor, "editTsp")->isEnabled());
    EXPECT_EQ(Child<QSpinBox>(editor, "spinTimeout")->text(), "15");
    Child<QLineEdit>(editor, "editName")->setText("  a");
    ASSERT_TRUE(Ok(editor));
    const ProfileSettings& p = editor.ProfileCopy();
    EXPECT_EQ(p.Name, "  a") << "kept as typed";
    EXPECT_EQ(testing::Persisted(p, false),
              "Profile   a\nZCSProfile: [First]\nServerTSP: [0]\nNotUseLDAP: 1\nNotAddCert: 0\n"
              "NotCopyToLocal: 0\nAutoVerifyTSP: 0\nNoTSPisError: 0\nUseAIA: 0\nAutoUseTSP: 0\n"
              "NotLoadCrl: 0\nCrlUpdatePeriod: 1\nHandlerTimeout 15 VerifyFile 0 VerifyXFile 0 "
              "VerifyDetFile 0 VerifyResignFile 0 RenameConfFiles 0\n");
}

TEST_F(ProfileEditorTest, TheOkChecksComeInTheirOrder) {
    struct Case {
        QString name;
        QString timeout;
        std::string message;  // empty: accepted
    } cases[] = {
        {"", "15", "Please, type a name for profile."},
        {"sixteen-letters!", "15", "Profile name cannot be longer than 15 symbols."},
        {"fifteen-letters", "15", ""},
        {"   ", "15", "Profile name cannot consist from spaces only."},
        {"a/b", "15",
         "Profile name 'a/b' is not allowed.\r\nA profile name may not contain '/' or '\\'."},
        {"a\\b", "15",
         "Profile name 'a\\b' is not allowed.\r\nA profile name may not contain '/' or '\\'."},
        {"..", "15", "Profile name '..' is not allowed.\r\n\".\" and \"..\" name folders."},
        {"tab\there", "15",
         "Profile name 'tab\there' is not allowed.\r\nA profile name may not contain control "
         "characters."},
        {"new", "0", "Please, choose handler timeout."},
        {"new", "", "Please enter an integer."},
        {"OTHER", "15", "Profile 'OTHER' allready exists."},
        {"MAIN", "15", ""},  // the profile's own name in other letters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const size_t before = boxes.Boxes().size();
        CAddProfile editor(nullptr, existing_, model_);
        Child<QLineEdit>(editor, "editName")->setText(c.name);
        TimeoutField(editor)->setText(c.timeout);
        const bool accepted = Ok(editor);
        EXPECT_EQ(accepted, c.message.empty());
        if (!c.message.empty()) {
            ASSERT_EQ(boxes.Boxes().size(), before + 1);
            EXPECT_EQ(boxes.Boxes().back().text, c.message);
            EXPECT_EQ(boxes.Boxes().back().type, handler::MB_ICONWARNING);
        }
    }
    // A new profile may not take a name of any profile, in any letters.
    CAddProfile fresh(nullptr, ProfileSettings{}, model_);
    Child<QLineEdit>(fresh, "editName")->setText("Main");
    EXPECT_FALSE(Ok(fresh));
    EXPECT_EQ(boxes.Boxes().back().text, "Profile 'Main' allready exists.");

    // The Russian edition says the same in its own words.
    platform::SetEdition(platform::Edition::Russian);
    CAddProfile russian(nullptr, ProfileSettings{}, model_);
    Child<QLineEdit>(russian, "editName")->setText("a/b");
    EXPECT_FALSE(Ok(russian));
    EXPECT_EQ(boxes.Boxes().back().text,
              "Недопустимое имя профиля 'a/b'.\r\nИмя профиля не может содержать '/' и '\\'.");
}

// The 15 characters bind a name typed in the editor; a profile that the handler and
// daskel-reg took with a longer name keeps it, and its other settings can be changed.
TEST_F(ProfileEditorTest, AStoredLongNameStaysEditableAndATypedOneKeepsTheLimit) {
    existing_.Name = "Treasury transfers, night";  // 26 characters
    model_.ProfileNames = {existing_.Name, "Other"};
    struct Case {
        QString name;
        std::string message;  // empty: accepted
    } cases[] = {
        {"Treasury transfers, night", ""},
        {"Treasury transfers, day", "Profile name cannot be longer than 15 symbols."},
        {"Treasury", ""},
        // Characters, not bytes or UTF-16 units: fifteen Cyrillic letters and a symbol
        // outside the basic plane each count once.
        {QString::fromUtf8("Казначейство-ночь").left(15), ""},
        {QString::fromUtf8("\U0001F4C1 night batch 1"), ""},
        {QString::fromUtf8("\U0001F4C1 night batch 12"),
         "Profile name cannot be longer than 15 symbols."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        CAddProfile editor(nullptr, existing_, model_);
        Child<QLineEdit>(editor, "editName")->setText(c.name);
        TimeoutField(editor)->setText("45");
        EXPECT_EQ(Ok(editor), c.message.empty());
        if (c.message.empty()) {
            EXPECT_EQ(editor.ProfileCopy().Name, c.name.toStdString());
            EXPECT_EQ(editor.ProfileCopy().HandlerTimeout, 45);
        } else {
            EXPECT_EQ(LastBox(), c.message);
        }
    }
}

// An emptied handler timeout is refused when the editor takes it and shows its former value
// again, as every number field does.
TEST_F(ProfileEditorTest, AnEmptiedTimeoutIsRefusedAndKeepsItsValue) {
    CAddProfile editor(nullptr, existing_, model_);
    editor.show();
    QApplication::processEvents();
    auto* timeout = Child<QSpinBox>(editor, "spinTimeout");
    timeout->setFocus();
    timeout->selectAll();
    QTest::keyClick(timeout, Qt::Key_Backspace);
    ASSERT_EQ(timeout->text().toStdString(), "");
    EXPECT_FALSE(Ok(editor));
    EXPECT_EQ(LastBox(), "Please enter an integer.");
    EXPECT_EQ(timeout->text().toStdString(), "30");
    ASSERT_TRUE(Ok(editor));
    EXPECT_EQ(editor.ProfileCopy().HandlerTimeout, 30);
}

// An emptied period is refused whenever the editor takes it (switching to another CS profile,
// OK) and keeps its former value: an empty field is no "never refresh".
TEST_F(ProfileEditorTest, AnEmptiedPeriodIsRefusedAndKeepsItsValue) {
    existing_.CrlUpdatePeriod = {1, 24};
    CAddProfile editor(nullptr, existing_, model_);
    editor.show();
    QApplication::processEvents();
    auto* period = Child<QSpinBox>(editor, "spinPeriod");
    auto* list = Child<QListWidget>(editor, "listCsProfiles");
    const auto empty = [period] {
        period->setFocus();
        period->selectAll();
        QTest::keyClick(period, Qt::Key_Backspace);
        ASSERT_EQ(period->text().toStdString(), "");
    };

    empty();
    list->setFocus();
    EXPECT_EQ(period->text().toStdString(), "") << "left empty: nothing stands in for it yet";
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(1)).center());
    QApplication::processEvents();
    EXPECT_EQ(LastBox(), "Please enter an integer.");
    EXPECT_EQ(list->currentRow(), 0) << "the switch is refused";
    EXPECT_EQ(period->text().toStdString(), "1");

    empty();
    EXPECT_FALSE(Ok(editor));
    EXPECT_EQ(LastBox(), "Please enter an integer.");
    EXPECT_EQ(period->text().toStdString(), "1");
    ASSERT_TRUE(Ok(editor));
    EXPECT_EQ(editor.ProfileCopy().CrlUpdatePeriod, (std::vector<int32_t>{1, 24}));
}

TEST_F(ProfileEditorTest, EachCsProfileKeepsItsOwnSettings) {
    CAddProfile editor(nullptr, existing_, model_);
    auto* list = Child<QListWidget>(editor, "listCsProfiles");
    auto* useTsp = Child<QCheckBox>(editor, "checkUseTsp");
    auto* tsp = Child<QLineEdit>(editor, "editTsp");
    EXPECT_EQ(editor.windowTitle(), "Edit profile");
    EXPECT_TRUE(useTsp->isChecked());
    EXPECT_EQ(tsp->text(), "http://tsa");

    // A ticked TSP server without its address holds the switch.
    tsp->setText("");
    list->setCurrentRow(1);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(LastBox(), "Please, type TSP data.");
    tsp->setText("http://tsa/2");

    list->setCurrentRow(1);
    EXPECT_FALSE(useTsp->isChecked());
    EXPECT_EQ(tsp->text(), "0");
    Child<QCheckBox>(editor, "checkNotLoadCrl")->setChecked(true);
    Child<QSpinBox>(editor, "spinPeriod")->setValue(9000);
    EXPECT_EQ(Child<QSpinBox>(editor, "spinPeriod")->value(), 8760);
    // Unticking time-stamp verification unticks "no time stamp is an error".
    auto* verify = Child<QCheckBox>(editor, "checkVerifyTsp");
    auto* noTsp = Child<QCheckBox>(editor, "checkNoTspIsError");
    verify->click();
    EXPECT_TRUE(noTsp->isEnabled());
    noTsp->setChecked(true);
    verify->click();
    EXPECT_FALSE(noTsp->isChecked());
    // Unticking the TSP server writes "0" into its address.
    useTsp->click();
    tsp->setText("http://other");
    useTsp->click();
    EXPECT_EQ(tsp->text(), "0");

    // OK stores the shown CS profile, the second one.
    ASSERT_TRUE(Ok(editor));
    const ProfileSettings& p = editor.ProfileCopy();
    EXPECT_EQ(p.ServerTSP, (std::vector<std::string>{"http://tsa/2", "0"}));
    EXPECT_EQ(p.NotLoadCrl, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(p.CrlUpdatePeriod, (std::vector<int32_t>{1, 8760}));
    EXPECT_EQ(p.HandlerTimeout, 30);
}

TEST_F(ProfileEditorTest, AddingAndDeletingCsProfilesKeepsTheListsParallel) {
    ScriptedDialogs dialogs;
    CAddProfile editor(nullptr, existing_, model_);
    auto* list = Child<QListWidget>(editor, "listCsProfiles");
    auto* add = Child<QToolButton>(editor, "buttonAddCsProfile");
    auto* remove = Child<QToolButton>(editor, "buttonDeleteCsProfile");

    ExpectAdd(dialogs, 0);  // "First" is listed already: nothing, no message
    add->click();
    EXPECT_EQ(list->count(), 2);
    const size_t quiet = boxes.Boxes().size();
    ExpectAdd(dialogs, 2);
    add->click();
    EXPECT_EQ(list->count(), 3);
    EXPECT_EQ(list->currentRow(), 2);
    EXPECT_EQ(boxes.Boxes().size(), quiet);

    // Deleting the shown one shows the first; deleting and adding again gives the defaults.
    Child<QCheckBox>(editor, "checkUseAia")->setChecked(true);
    boxes.QueueAnswer(handler::IDYES);
    remove->click();
    EXPECT_EQ(LastBox(), "Delete CS profile 'Third' from list?");
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(editor.RemovedCsProfiles(), (std::vector<std::string>{"Third"}));
    ExpectAdd(dialogs, 2);
    add->click();
    EXPECT_TRUE(editor.RemovedCsProfiles().empty());
    EXPECT_FALSE(Child<QCheckBox>(editor, "checkUseAia")->isChecked());

    list->setCurrentRow(1);
    boxes.QueueAnswer(handler::IDYES);
    remove->click();
    list->setCurrentRow(1);
    boxes.QueueAnswer(handler::IDYES);
    remove->click();
    remove->click();
    EXPECT_EQ(LastBox(), "Last CS profile in list cannot be deleted.");
    ASSERT_TRUE(Ok(editor));
    const ProfileSettings& p = editor.ProfileCopy();
    EXPECT_EQ(p.ZCSProfile, (std::vector<std::string>{"First"}));
    for (size_t size : {p.ServerTSP.size(), p.NotUseLDAP.size(), p.UseAIA.size(),
                        p.CrlUpdatePeriod.size(), p.NoTSPisError.size()}) {
        EXPECT_EQ(size, 1u);
    }
    EXPECT_EQ(editor.RemovedCsProfiles(), (std::vector<std::string>{"Second", "Third"}));
}

// The warning names each rule that holds certificates of the CS profile or re-signs with it,
// once, in rule order; the rest are left out.
TEST_F(ProfileEditorTest, DeletingACsProfileNamesTheRulesThatUseIt) {
    struct Case {
        const char* operation;
        const char* own;
        const char* resign;
        bool holdsCertificates;
        bool named;
    } cases[] = {
        {"ENCR", "Second", "", true, true},         // its own, with recipients
        {"ENCR", "Second", "", false, false},       // its own, nothing chosen under it
        {"RESG", "First", "Second", false, true},   // signs anew with it
        {"RESG", "Second", "Second", true, true},   // both: named once
        {"RESG", "First", "First", true, false},    // neither
        {"CHCK", "Second", "", true, true},         // its own, with signer lists
        {"HASH", "First", "Second", false, false},  // a stale resign profile does nothing
    };
    std::string numbers;
    for (const auto& c : cases) {
        RuleSettings rule;
        rule.Operation = c.operation;
        rule.ZCSProfile = c.own;
        rule.ResignProfile = c.resign;
        if (c.holdsCertificates) {
            rule.SignerLists = {{"Board", {"CN=B"}}};
            if (IsRecipientOperation(c.operation)) {
                rule.Recipients = {"CN=A"};
            }
        }
        existing_.Rules.push_back(rule);
        if (c.named) {
            numbers += (numbers.empty() ? "" : ",") + std::to_string(existing_.Rules.size());
        }
    }
    ASSERT_EQ(numbers, "1,3,4,6");
    const std::pair<platform::Edition, std::string> editions[] = {
        {platform::Edition::English,
         "Rule(s) '1,3,4,6' of profile 'main' are using sertificates of CS profile 'Second'.\r\n"
         "Validation of these rules will be nessesary for proper work.\r\n"
         "Delete CS profile 'Second' from list?"},
        {platform::Edition::Russian,
         "В правиле(ах) '1,3,4,6' профиля 'main' используются сертификаты профиля справочника "
         "'Second'.\r\nДля корректной работы этих правил их необходимо будет изменить.\r\n"
         "Удалить профиль справочника 'Second' из списка?"},
    };
    for (const auto& [edition, text] : editions) {
        platform::SetEdition(edition);
        CAddProfile editor(nullptr, existing_, model_);
        Child<QListWidget>(editor, "listCsProfiles")->setCurrentRow(1);
        boxes.QueueAnswer(handler::IDNO);
        Child<QToolButton>(editor, "buttonDeleteCsProfile")->click();
        EXPECT_EQ(LastBox(), text);
        EXPECT_EQ(Child<QListWidget>(editor, "listCsProfiles")->count(), 2) << "No keeps it";
    }

    // A rule of that CS profile without certificates: the question stands alone.
    platform::SetEdition(platform::Edition::English);
    existing_.Rules = {existing_.Rules[1]};
    CAddProfile editor(nullptr, existing_, model_);
    Child<QListWidget>(editor, "listCsProfiles")->setCurrentRow(1);
    boxes.QueueAnswer(handler::IDNO);
    Child<QToolButton>(editor, "buttonDeleteCsProfile")->click();
    EXPECT_EQ(LastBox(), "Delete CS profile 'Second' from list?");
}

// A period typed beyond 8760 hours shows 8760 at once, and a negative one 0.
TEST_F(ProfileEditorTest, TypedPeriodsAreClampedAtOnce) {
    struct Case {
        const char* typed;
        QString shown;
        int value;
    } cases[] = {{"9000", "8760", 8760}, {"8760", "8760", 8760}, {"-5", "0", 0}, {"12", "12", 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        CAddProfile editor(nullptr, existing_, model_);
        editor.show();
        auto* period = Child<QSpinBox>(editor, "spinPeriod");
        period->setFocus();
        period->selectAll();
        QTest::keyClicks(period, c.typed);
        EXPECT_EQ(period->text(), c.shown);
        ASSERT_TRUE(Ok(editor));
        EXPECT_EQ(editor.ProfileCopy().CrlUpdatePeriod[0], c.value);
    }
}

// A click on another CS profile while a ticked TSP server has no address: the warning, and
// the list shows the CS profile whose settings the editor still shows.
TEST_F(ProfileEditorTest, ARefusedSwitchSelectsTheShownCsProfileAgain) {
    CAddProfile editor(nullptr, existing_, model_);
    editor.show();
    QApplication::processEvents();
    auto* list = Child<QListWidget>(editor, "listCsProfiles");
    Child<QLineEdit>(editor, "editTsp")->setText("");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(1)).center());
    QApplication::processEvents();
    EXPECT_EQ(LastBox(), "Please, type TSP data.");
    EXPECT_EQ(list->currentRow(), 0);
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems().front()->text(), "First");
    EXPECT_EQ(Child<QGroupBox>(editor, "groupCsProfile")->title(), "CS profile setting's: First");

    // With the address given, the click switches.
    Child<QLineEdit>(editor, "editTsp")->setText("http://tsa/1");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(1)).center());
    QApplication::processEvents();
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_EQ(list->selectedItems().front()->text(), "Second");
    EXPECT_EQ(Child<QGroupBox>(editor, "groupCsProfile")->title(), "CS profile setting's: Second");
}

}  // namespace
}  // namespace daskel::configuration::gui
