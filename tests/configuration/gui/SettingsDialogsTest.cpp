/*
 * Drives the message boxes, the log settings dialog and the extension pages through their child
 * widgets, found by object name, and checks what the dialogs report afterwards. Message boxes
 * raised on the way land in the inherited boxes recorder, which also hands out queued answers, so
 * an answer must be queued before the click that raises its question. Nested dialogs and folder
 * pickers are scripted ahead in the same way. A refusal shows in three places: the dialog's
 * result, the text of the last recorded box and the former value still returned by the getters.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "configuration/gui/CAboutDlg.h"
#include "configuration/gui/CAddExtDlg.h"
#include "configuration/gui/CConfigPage.h"
#include "configuration/gui/CConflictDlg.h"
#include "configuration/gui/ErrBox.h"
#include "configuration/gui/WarningBox.h"
#include "tests/configuration/support/GuiTestSupport.h"

namespace daskel::configuration::gui {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ClickButton;
using testing::Type;

// Adds nothing of its own: the box recorder and the folder behind Dir() are inherited from
// GuiTest.
class SettingsDialogsTest : public testing::GuiTest {};

TEST_F(SettingsDialogsTest, MessageDialogsShowOneButtonAndTheirCaptions) {
    WarningBox box(nullptr, 1);
    box.SetText("line one\r\nline two");
    EXPECT_EQ(box.windowTitle(), "Warning:");
    // The text goes in with CR LF and is read back with a bare LF, so callers may pass Windows
    // line ends.
    EXPECT_EQ(box.Text(), "line one\nline two");
    EXPECT_TRUE(box.IsWarning());
    int visible = 0;
    for (auto* button : box.findChildren<QPushButton*>()) {
        // isHidden() is used because the box is not shown here: isVisible() would be false for the
        // OK button too, while isHidden() tells which buttons were hidden explicitly.
        if (!button->isHidden()) {
            ++visible;
            EXPECT_EQ(button->text(), "OK");
        }
    }
    EXPECT_EQ(visible, 1);
    Child<QPushButton>(box, "buttonOk")->click();
    EXPECT_EQ(box.result(), QDialog::Rejected);
    const QSize button = Child<QPushButton>(box, "buttonOk")->sizeHint();
    const int bar = box.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // The minimum width follows the button's size hint and the style, not a fixed pixel count.
    // With a button 80 wide and a scroll bar of 16 it would be 6 * 80 + 2 * 16 = 512.
    EXPECT_EQ(box.minimumWidth(), 6 * button.width() + 2 * bar);

    WarningBox details(nullptr, 0);
    details.SetCaption("Extra");
    details.SetInformation(true);
    EXPECT_EQ(details.windowTitle(), "Extra");
    EXPECT_TRUE(details.IsInformation());
    EXPECT_FALSE(details.IsWarning());

    ErrBox error(nullptr, "No Input folder selected.", IconOf(Picture::InputFolder));
    EXPECT_EQ(error.windowTitle(), "Error");
    EXPECT_EQ(error.Text(), "No Input folder selected.");

    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), "About programm...");
    EXPECT_EQ(about.Version(), "daskel-configuration (x64) Version 1.0.0453.0");
    EXPECT_EQ(about.Product(), "Client Daskel");
    // The edition is shared state that the boxes consult rather than an argument of theirs. The
    // switch therefore comes after the English captions have been checked, and the Russian box is
    // constructed after it.
    platform::SetEdition(platform::Edition::Russian);
    EXPECT_EQ(VersionText(platform::Edition::Russian),
              "daskel-configuration (x64) Версия 1.0.0453.0");
    WarningBox russian(nullptr, 0);
    EXPECT_EQ(russian.windowTitle(), "Внимание:");
}

TEST_F(SettingsDialogsTest, LogSettingsAcceptOnlyAnAbsoluteExistingFolder) {
    const fs::path logs = Dir() / "logs";
    fs::create_directories(logs);
    fs::create_directories(Dir() / "relative");
    const fs::path plainFile = Dir() / "file";
    { std::ofstream(plainFile) << "x"; }
    // One folder as typed and the error expected for it; the "Opening file" line in front of the
    // error is added where the texts are compared.
    struct Case {
        std::string folder;
        std::string report;  // empty: accepted
    } cases[] = {
        {logs.string(), ""},
        {"", "Error 0x3 - The system cannot find the path specified.Bad Log path."},
        {"relative", "Error 0x3 - The system cannot find the path specified.Bad Log path."},
        {(Dir() / "missing").string(),
         "Error 0x3 - The system cannot find the path specified.Bad Log path."},
        {plainFile.string(), "Error 0x10B - The directory name is invalid.Bad Log path."},
    };
    // With Dir() as the working directory, "relative" names a folder that does exist. It is thus
    // refused for not being absolute, not for being missing.
    fs::current_path(Dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The recorder keeps its boxes from one case to the next, so a case compares with the
        // count at its own start.
        const size_t before = boxes.Boxes().size();
        // The starting values differ from what is entered below: a result of "/old" shows that the
        // typed folder was not taken over, and 400 instead of 4000 that the size was.
        CConflictDlg dialog(nullptr, "/old", 4000);
        EXPECT_EQ(dialog.windowTitle(), "Log path");
        Type(Child<QLineEdit>(dialog, "editFolder"), QString::fromStdString(c.folder));
        Child<QSpinBox>(dialog, "spinSize")->setValue(400);
        ClickButton(Child<QDialogButtonBox>(dialog, "buttons"), QDialogButtonBox::Ok);
        if (c.report.empty()) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(dialog.LogPath(), c.folder);
            EXPECT_EQ(dialog.LogFileSize(), 400);
            EXPECT_EQ(boxes.Boxes().size(), before);
        } else {
            // A QDialog holds Rejected (0) until it is finished with another code, so this value
            // also fits a dialog that is still open.
            EXPECT_EQ(dialog.result(), QDialog::Rejected) << "stays open";
            // Must be an ASSERT: the lines below read back(), which needs a box to be there.
            ASSERT_EQ(boxes.Boxes().size(), before + 1);
            // For the empty folder this gives "Opening file .", a line break, then the error and
            // "Bad Log path." without a space between them.
            EXPECT_EQ(boxes.Boxes().back().text, "Opening file " + c.folder + ".\r\n" + c.report);
            EXPECT_EQ(boxes.Boxes().back().caption, "daskel-configuration");
            EXPECT_EQ(dialog.LogPath(), "/old");
        }
    }
    // The working directory belongs to the whole process, so it is moved out of the test folder
    // again.
    fs::current_path("/");

    // A size below 400 cannot be entered; a picked folder that is refused is still shown.
    testing::ScriptedFiles files;
    // The single answer serves the one click on buttonLogPath below; the folder it names has not
    // been created.
    files.answers = {QString::fromStdString((Dir() / "gone").string())};
    // The stored size 100 lies under the minimum, so the field is expected to open with 400.
    CConflictDlg dialog(nullptr, logs.string(), 100);
    EXPECT_EQ(Child<QSpinBox>(dialog, "spinSize")->value(), 400);
    Child<QPushButton>(dialog, "buttonLogPath")->click();
    EXPECT_EQ(Child<QLineEdit>(dialog, "editFolder")->text().toStdString(),
              (Dir() / "gone").string());
    // rfind with position 0 can match only at the start, which makes this a test for a prefix; the
    // error after the folder is left open.
    EXPECT_EQ(boxes.Boxes().back().text.rfind("Opening file " + (Dir() / "gone").string(), 0), 0u);
}

// The handler writes its logs into the folder: one in which no file can be made is refused
// as the handler would refuse it at its start.
TEST_F(SettingsDialogsTest, ALogFolderMustTakeAFile) {
    CConflictDlg dialog(nullptr, "", 4000);
    // /proc is absolute and an existing directory, so it passes the checks on the path itself, but
    // Linux lets no ordinary file be created in it.
    Type(Child<QLineEdit>(dialog, "editFolder"), "/proc");
    ClickButton(Child<QDialogButtonBox>(dialog, "buttons"), QDialogButtonBox::Ok);
    EXPECT_EQ(dialog.result(), QDialog::Rejected) << "stays open";
    ASSERT_FALSE(boxes.Boxes().empty());
    // The check stops after "0x" because the error code is left to the system; the box's text is
    // printed if the prefix differs.
    EXPECT_EQ(boxes.Boxes().back().text.rfind("Write to log path /proc.\r\nError 0x", 0), 0u)
        << boxes.Boxes().back().text;
    EXPECT_NE(boxes.Boxes().back().text.find("Bad Log path."), std::string::npos);
    EXPECT_EQ(dialog.LogPath(), "");
    // The proof leaves nothing behind in a folder that takes files.
    Type(Child<QLineEdit>(dialog, "editFolder"), QString::fromStdString(Dir().string()));
    // The same dialog is confirmed again, which also shows that a refusal leaves it usable.
    ClickButton(Child<QDialogButtonBox>(dialog, "buttons"), QDialogButtonBox::Ok);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Holds only while this test puts nothing into Dir() itself.
    EXPECT_TRUE(fs::is_empty(Dir()));
}

// The store holds no longer text: the log folder cannot be typed or pasted past 4095
// characters.
TEST_F(SettingsDialogsTest, TheLogFolderTakesAtMost4095Characters) {
    CConflictDlg dialog(nullptr, "", 4000);
    auto* folder = Child<QLineEdit>(dialog, "editFolder");
    // insert() goes through the field's length limit as a paste does: of the 5000 characters the
    // first 4095 stay, and the text is not refused as a whole.
    folder->insert(QString(5000, QLatin1Char('f')));
    EXPECT_EQ(folder->text().size(), 4095);
}

// A size typed below 400 becomes 400 (the smallest size), not the former value; larger sizes
// are typed digit by digit as usual.
TEST_F(SettingsDialogsTest, ALogSizeBelow400Becomes400) {
    fs::create_directories(Dir() / "logs");
    struct Case {
        const char* typed;
        bool enter;  // Enter in the field first, else straight to OK
        int32_t size;
    } cases[] = {{"1", false, 400},
                 {"1", true, 400},
                 {"399", false, 400},
                 {"1000", false, 1000},
                 {"400", true, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        CConflictDlg dialog(nullptr, (Dir() / "logs").string(), 4000);
        // The dialog is shown so that the spin box can take the focus and the key presses.
        dialog.show();
        auto* size = Child<QSpinBox>(dialog, "spinSize");
        size->setFocus();
        // Selecting the old 4000 makes the first key replace it. Typing 1000 then passes through
        // 1, 10 and 100, all below 400, so the minimum may be enforced only once the entry is
        // finished.
        size->selectAll();
        QTest::keyClicks(size, c.typed);
        if (c.enter) {
            QTest::keyClick(size, Qt::Key_Return);
        }
        // Enter in the field may already have accepted the dialog, in which case OK must not be
        // clicked again.
        if (dialog.result() != QDialog::Accepted) {
            ClickButton(Child<QDialogButtonBox>(dialog, "buttons"), QDialogButtonBox::Ok);
        }
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.LogFileSize(), c.size);
    }
}

// An emptied size is refused when the dialog takes it, however it is confirmed, and the field
// shows its former value again: no silent smallest size.
TEST_F(SettingsDialogsTest, AnEmptiedSizeIsRefusedAndKeepsItsValue) {
    fs::create_directories(Dir() / "logs");
    // The ways to confirm: OK with the focus still in the field, Enter in the field, and OK after
    // the focus has moved on, which is when a spin box would normally fill an empty field itself.
    enum class Confirm { OkButton, EnterInTheField, OkAfterLeavingTheField };
    for (const Confirm confirm :
         {Confirm::OkButton, Confirm::EnterInTheField, Confirm::OkAfterLeavingTheField}) {
        SCOPED_TRACE(static_cast<int>(confirm));
        CConflictDlg dialog(nullptr, (Dir() / "logs").string(), 4000);
        dialog.show();
        auto* size = Child<QSpinBox>(dialog, "spinSize");
        auto* buttons = Child<QDialogButtonBox>(dialog, "buttons");
        size->setFocus();
        size->selectAll();
        QTest::keyClick(size, Qt::Key_Backspace);
        ASSERT_EQ(size->text().toStdString(), "");
        if (confirm == Confirm::OkAfterLeavingTheField) {
            Child<QLineEdit>(dialog, "editFolder")->setFocus();
            EXPECT_EQ(size->text().toStdString(), "") << "nothing stands in for it yet";
        }
        const size_t before = boxes.Boxes().size();
        if (confirm == Confirm::EnterInTheField) {
            QTest::keyClick(size, Qt::Key_Return);
        } else {
            ClickButton(buttons, QDialogButtonBox::Ok);
        }
        EXPECT_EQ(dialog.result(), QDialog::Rejected) << "stays open";
        // One box exactly: Enter reaches both the field and the dialog, and the refusal must not
        // be reported twice.
        EXPECT_EQ(boxes.Boxes().size(), before + 1);
        EXPECT_EQ(LastBox(), "Please enter an integer.");
        EXPECT_EQ(size->text().toStdString(), "4000");
        // The refusal has put 4000 back into the field, so the same button now succeeds without
        // further typing.
        ClickButton(buttons, QDialogButtonBox::Ok);
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.LogFileSize(), 4000);
    }
}

// Separates three states of the page: what is typed, what Apply has taken over and what
// Extensions() returns. The first page leaves with an unapplied change, the second applies its
// changes before OK.
TEST_F(SettingsDialogsTest, ExtensionsCountOnlyOnceApplied) {
    ExtensionSet initial;
    initial.ExtExt = {"sig"};
    CConfigPage page(nullptr, initial);
    auto* encExt = Child<QLineEdit>(page, "editEncExt");
    auto* zipExt = Child<QLineEdit>(page, "editZipExt");
    auto* buttons = Child<QDialogButtonBox>(page, "buttons");
    EXPECT_EQ(encExt->text(), "p7e");
    EXPECT_FALSE(page.HasUnappliedChanges()) << "showing the values is no change";

    // An empty required extension is refused and stays unapplied.
    Type(encExt, "");
    ClickButton(buttons, QDialogButtonBox::Apply);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "Please, choose extension for encrypted files.");
    EXPECT_TRUE(page.HasUnappliedChanges());
    // OK asks; No keeps the dialog, Yes leaves with the former values.
    boxes.QueueAnswer(handler::IDNO);
    ClickButton(buttons, QDialogButtonBox::Ok);
    EXPECT_EQ(page.result(), QDialog::Rejected);
    EXPECT_EQ(boxes.Boxes().back().text, "Some changes has not been saved. Exit without saving?");
    // MB_DEFBUTTON2 makes No the default, so a hasty Enter does not throw the changes away.
    EXPECT_EQ(boxes.Boxes().back().type,
              handler::MB_YESNO | handler::MB_ICONQUESTION | handler::MB_DEFBUTTON2);
    boxes.QueueAnswer(handler::IDYES);
    ClickButton(buttons, QDialogButtonBox::Ok);
    EXPECT_EQ(page.result(), QDialog::Accepted);
    // The field is still empty here, yet the value the page was opened with comes back: leaving
    // with Yes counts as Accepted but drops the edit.
    EXPECT_EQ(page.Extensions().EncExt, "p7e");

    // The archive extensions may be empty; further extensions come trimmed and lower-cased.
    CConfigPage second(nullptr, initial);
    Type(Child<QLineEdit>(second, "editZipExt"), "");
    testing::ScriptedDialogs dialogs;
    // Two handlers are registered first and then buttonAdd is clicked twice, one handler for each
    // opening. The code a handler returns stands for the outcome of the dialog.
    dialogs.Expect<CAddExtDlg>([](CAddExtDlg& add) {
        Type(Child<QLineEdit>(add, "editExtension"), "   ");
        ClickButton(Child<QDialogButtonBox>(add, "buttons"), QDialogButtonBox::Ok);
        EXPECT_EQ(add.result(), QDialog::Rejected) << "blanks only keep it open";
        Type(Child<QLineEdit>(add, "editExtension"), "  TMP ");
        ClickButton(Child<QDialogButtonBox>(add, "buttons"), QDialogButtonBox::Ok);
        return add.result();
    });
    dialogs.Expect<CAddExtDlg>([](CAddExtDlg& add) {
        // "SIG" is accepted by the small dialog itself; it is the page that finds "sig" already in
        // its list.
        Type(Child<QLineEdit>(add, "editExtension"), "SIG");
        ClickButton(Child<QDialogButtonBox>(add, "buttons"), QDialogButtonBox::Ok);
        return add.result();
    });
    Child<QToolButton>(second, "buttonAdd")->click();
    Child<QToolButton>(second, "buttonAdd")->click();
    auto* list = Child<QListWidget>(second, "listExtensions");
    EXPECT_EQ(list->count(), 2) << "a letter-case twin adds nothing";
    // Deleting needs a selection and a Yes.
    list->clearSelection();
    Child<QToolButton>(second, "buttonDelete")->click();
    EXPECT_EQ(boxes.Boxes().back().text, "Select list item to delete.");
    list->setCurrentRow(0);  // "sig", the list is sorted
    boxes.QueueAnswer(handler::IDYES);
    Child<QToolButton>(second, "buttonDelete")->click();
    EXPECT_EQ(boxes.Boxes().back().text, "Delete additional extension 'sig'?");
    // Apply comes first so that OK finds nothing unapplied and closes without a question.
    ClickButton(Child<QDialogButtonBox>(second, "buttons"), QDialogButtonBox::Apply);
    ClickButton(Child<QDialogButtonBox>(second, "buttons"), QDialogButtonBox::Ok);
    EXPECT_EQ(second.result(), QDialog::Accepted);
    EXPECT_EQ(second.Extensions().ZIPArchiveExt, "");
    // From {sig}: "  TMP " adds tmp, "SIG" adds nothing, and the confirmed deletion removes sig,
    // which leaves {tmp}.
    EXPECT_EQ(second.Extensions().ExtExt, (std::vector<std::string>{"tmp"}));
    (void)zipExt;
}

}  // namespace
}  // namespace daskel::configuration::gui
