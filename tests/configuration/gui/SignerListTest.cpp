// The signer lists editor, with the chooser it runs inside a context of the rule's CS
// profile (the real crypto library over the test PKI's local store).
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include "PkiFixture.h"
#include "configuration/gui/CAddRule.h"
#include "configuration/gui/CPreEncryptDlg.h"
#include "configuration/gui/SignerList.h"
#include "configuration/gui/WarningBox.h"
#include "tests/configuration/support/GuiTestSupport.h"

namespace daskel::configuration::gui {
namespace {

using testing::Child;
using testing::ScriptedDialogs;
using zorp1test::TestPki;

// Supplies a profile with one CS profile, "P", and the helpers that script the chooser and read
// the editor's rows. Choosers opened by the tests find their certificates through this profile, so
// it must be registered before an editor is opened.
class SignerListTest : public testing::GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        profile_.Name = "main";
        profile_.ZCSProfile = {"P"};
        PadCsProfileLists(profile_);
        // Both lists are assigned after PadCsProfileLists, so these values replace whatever it put
        // there. Entry 0 belongs to "P"; its NotUseLDAP of 1 is why the chooser's LDAP button is
        // expected to be disabled.
        profile_.NotUseLDAP = {1};
        profile_.CrlUpdatePeriod = {0};
        // Registered as "p" while the settings say "P": the tests work with names that differ in
        // letter case.
        zorp1test::RegisterProfile("p", TestPki::Get().Spec("P", "rsa-both"));
    }
    static std::string Subject(const char* id) { return TestPki::Get().Identity(id).subject; }
    // The chooser of Add or Edit: takes the store's subject, names the list, confirms.
    static void ExpectChooser(ScriptedDialogs& dialogs, const std::string& title,
                              const std::string& name, const std::string& subject, bool ok) {
        // Captured by value because the handler runs after ExpectChooser has returned, when the
        // strings passed in by reference may be gone.
        dialogs.Expect<CPreEncryptDlg>([=](CPreEncryptDlg& chooser) {
            EXPECT_EQ(chooser.windowTitle().toStdString(), title);
            EXPECT_FALSE(Child<QPushButton>(chooser, "buttonFromLdap")->isEnabled());
            Child<QPushButton>(chooser, "buttonFromStore")->click();
            auto* found = Child<QTreeWidget>(chooser, "listFound");
            for (int i = 0; i < found->topLevelItemCount(); ++i) {
                // A subject that matches no row ticks nothing, and the mismatch then shows in the
                // caller's checks of the lists.
                if (found->topLevelItem(i)->text(0).toStdString() == subject) {
                    found->topLevelItem(i)->setCheckState(0, Qt::Checked);
                }
            }
            Child<QToolButton>(chooser, "buttonAdd")->click();
            Child<QLineEdit>(chooser, "editListName")->setText(QString::fromStdString(name));
            // Cancelling comes after everything has been filled in, so the tests show that a
            // complete entry is dropped as well.
            if (!ok) {
                return int(QDialog::Rejected);
            }
            chooser.accept();
            // Returns the chooser's own result instead of a fixed Accepted, so a refusal inside
            // accept() reaches the editor.
            return chooser.result();
        });
    }
    // Joins the two columns of a row, name and number of signers, as in "Board 1". Lists without a
    // name have no row and are thus missing here, although Lists() still holds them.
    static std::vector<std::string> Rows(SignerList& editor) {
        std::vector<std::string> rows;
        auto* list = Child<QTreeWidget>(editor, "listLists");
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            rows.push_back(list->topLevelItem(i)->text(0).toStdString() + " " +
                           list->topLevelItem(i)->text(1).toStdString());
        }
        return rows;
    }

    ProfileSettings profile_;
};

TEST_F(SignerListTest, ListsAreAddedEditedAndDeletedOnACopy) {
    ScriptedDialogs dialogs;
    const std::vector<SignerListSettings> start = {{"Board", {Subject("rsa-sign")}},
                                                   {"", {"CN=Hidden"}}};
    SignerList editor(nullptr, start, profile_, 0);
    EXPECT_EQ(editor.windowTitle(), "Signer lists");
    EXPECT_EQ(Rows(editor), (std::vector<std::string>{"Board 1"})) << "a nameless list is hidden";

    ExpectChooser(dialogs, "Add list", "Audit", Subject("rsa-both"), false);
    Child<QPushButton>(editor, "buttonAdd")->click();
    EXPECT_EQ(editor.Lists().size(), 2u) << "a cancelled chooser adds nothing";
    ExpectChooser(dialogs, "Add list", "Audit", Subject("rsa-both"), true);
    Child<QPushButton>(editor, "buttonAdd")->click();
    // Lists() now holds Board, the nameless list and Audit, so row 1 stands for list 2. The steps
    // below depend on that shift.
    EXPECT_EQ(Rows(editor), (std::vector<std::string>{"Board 1", "Audit 1"}));

    // Edit keeps the place and may rename.
    auto* list = Child<QTreeWidget>(editor, "listLists");
    list->topLevelItem(0)->setSelected(true);
    ExpectChooser(dialogs, "Edit list", "Directors", Subject("rsa-encrypt"), true);
    Child<QPushButton>(editor, "buttonEdit")->click();
    ASSERT_EQ(editor.Lists().size(), 3u);
    EXPECT_EQ(editor.Lists()[0].ListName, "Directors");
    // The chooser opens with the signers the list already has; the new one is appended after them,
    // so rsa-sign stays first.
    EXPECT_EQ(editor.Lists()[0].Signers,
              (std::vector<std::string>{Subject("rsa-sign"), Subject("rsa-encrypt")}));
    EXPECT_EQ(editor.Lists()[1].ListName, "") << "handed back unchanged";

    // Details of a list.
    std::string details;
    dialogs.Expect<WarningBox>([&details](WarningBox& box) {
        details = box.Text().toStdString();
        EXPECT_EQ(box.windowTitle(), "Signer list");
        return int(QDialog::Accepted);
    });
    // The signal is emitted directly, with a position in viewport coordinates, which is what
    // visualItemRect returns. Row 1 must lead to Audit at index 2, not to the nameless list at
    // index 1.
    emit list->customContextMenuRequested(list->visualItemRect(list->topLevelItem(1)).center());
    EXPECT_EQ(details, "List name: Audit\n\nSigner 1:\n" + Subject("rsa-both"));

    list->clearSelection();
    // Rows 0 and 1 stand for lists 0 and 2. Deleting by row number would take the nameless list
    // along and leave Audit behind.
    list->topLevelItem(0)->setSelected(true);
    list->topLevelItem(1)->setSelected(true);
    boxes.QueueAnswer(handler::IDYES);
    Child<QPushButton>(editor, "buttonDelete")->click();
    EXPECT_EQ(boxes.Boxes().back().text, "Delete 2 list(s)?");
    ASSERT_EQ(editor.Lists().size(), 1u);
    EXPECT_EQ(editor.Lists()[0].ListName, "");
}

TEST_F(SignerListTest, TheRuleEditorTakesTheListsOnOkOnly) {
    ScriptedDialogs dialogs;
    RuleSettings rule;
    rule.Operation = "DCHK";
    rule.ZCSProfile = "P";
    CAddRule ruleEditor(nullptr, profile_, {}, rule);
    // Cancel has to come first: the count is still 0 then, so a list that slipped through would
    // show as 1. After the accepted round the count stays at 1.
    for (const bool ok : {false, true}) {
        dialogs.Expect<SignerList>([&, ok](SignerList& editor) {
            // The chooser is scripted from inside the handler because it is opened from within the
            // list editor, while the click on buttonCertificates is still running.
            ExpectChooser(dialogs, "Add list", "Board", Subject("rsa-sign"), true);
            Child<QPushButton>(editor, "buttonAdd")->click();
            return int(ok ? QDialog::Accepted : QDialog::Rejected);
        });
        Child<QToolButton>(ruleEditor, "buttonCertificates")->click();
        EXPECT_EQ(Child<QLineEdit>(ruleEditor, "editCountOrPath")->text(), ok ? "1" : "0");
    }
}

// Both columns share the list's width, so "List name" is read whole, also after a resize; a
// right click shows the list under the pointer, and one beside the rows shows nothing.
TEST_F(SignerListTest, ColumnsShareTheWidthAndOnlyARowHasDetails) {
    ScriptedDialogs dialogs;
    SignerList editor(nullptr, {{"Board", {"CN=Chief"}}, {"Audit", {}}}, profile_, 0);
    editor.show();
    // Lets the pending show and layout events run, as the widths measured below are settled only
    // afterwards.
    QApplication::processEvents();
    auto* list = Child<QTreeWidget>(editor, "listLists");
    for (const int width : {560, 900}) {
        SCOPED_TRACE(width);
        editor.resize(width, 360);
        QApplication::processEvents();
        const int caption = list->header()->sectionSizeHint(0);
        EXPECT_GE(list->columnWidth(0), caption) << "the caption \"List name\" is cut";
        // One pixel of tolerance covers odd widths: a viewport of 901 splits into 450 and 451.
        EXPECT_LE(std::abs(list->columnWidth(0) - list->viewport()->width() / 2), 1);
    }

    // Row 0 is made current while the click goes to row 1, so the text "Audit" proves that the
    // pointer decides and not the current row. Audit has no signers, hence a text that ends after
    // the name.
    list->setCurrentItem(list->topLevelItem(0));
    dialogs.Expect<WarningBox>([](WarningBox& box) {
        EXPECT_EQ(box.Text(), "List name: Audit");
        return int(QDialog::Accepted);
    });
    emit list->customContextMenuRequested(list->visualItemRect(list->topLevelItem(1)).center());
    EXPECT_EQ(dialogs.runs, 1);
    // Three pixels above the lower edge of the viewport lies under the two rows. No further dialog
    // is scripted, and the run count must stay at 1.
    emit list->customContextMenuRequested(QPoint(5, list->viewport()->height() - 3));  // below
    EXPECT_EQ(dialogs.runs, 1) << "a click beside the rows does nothing";
}

}  // namespace
}  // namespace daskel::configuration::gui
