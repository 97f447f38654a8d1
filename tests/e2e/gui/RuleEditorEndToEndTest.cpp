// A rule made in the configuration program's rule editor, its recipients chosen in the
// certificate chooser from the CS profile's local store, saved and run by the real handler.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"
#include "configuration/core/ConfigLoader.h"
#include "configuration/core/ConfigSaver.h"
#include "configuration/core/RuleList.h"
#include "configuration/gui/AddMask.h"
#include "configuration/gui/CAddProfile.h"
#include "configuration/gui/CAddRule.h"
#include "configuration/gui/CPreEncryptDlg.h"
#include "tests/configuration/support/GuiTestSupport.h"

namespace daskel::e2e {
namespace {

using configuration::ConfigModel;
using configuration::RuleSettings;
using configuration::gui::AddMask;
using configuration::gui::CAddProfile;
using configuration::gui::CAddRule;
using configuration::gui::CPreEncryptDlg;
using configuration::testing::Child;
using configuration::testing::ScriptedDialogs;

// Ticks the found subject and adds it to the chosen list.
// Gives the editor its folders and one mask.
void FillFolders(CAddRule& editor, ScriptedDialogs& dialogs, const RuleFolders& folders,
                 const QString& mask) {
    Child<QLineEdit>(editor, "editInput")->setText(QString::fromStdString(folders.in.string()));
    Child<QLineEdit>(editor, "editOutput")->setText(QString::fromStdString(folders.out.string()));
    Child<QLineEdit>(editor, "editError")->setText(QString::fromStdString(folders.error.string()));
    // The answer is queued before the click below, because the mask dialog opens and closes within
    // that click. The callback types the mask into the combo box instead of picking an entry, so
    // it works with an empty suggestion list too, as in the second test.
    dialogs.Expect<AddMask>([mask](AddMask& dialog) {
        Child<QComboBox>(dialog, "comboMask")->setEditText(mask);
        dialog.accept();
        return dialog.result();
    });
    Child<QToolButton>(editor, "buttonAddMask")->click();
}

// Compares the text of column 0 with the whole subject, so the caller must pass it exactly as the
// certificate spells it. The rows are read only after the click on buttonFromStore, which lists
// the store. A subject that is not found is reported without ending the test, and the later check
// of the count then fails as well.
void ChooseFromStore(CPreEncryptDlg& chooser, const std::string& subject) {
    Child<QPushButton>(chooser, "buttonFromStore")->click();
    auto* found = Child<QTreeWidget>(chooser, "listFound");
    bool ticked = false;
    for (int i = 0; i < found->topLevelItemCount(); ++i) {
        if (found->topLevelItem(i)->text(0).toStdString() == subject) {
            found->topLevelItem(i)->setCheckState(0, Qt::Checked);
            ticked = true;
        }
    }
    EXPECT_TRUE(ticked) << subject << " is not in the local store's list";
    Child<QToolButton>(chooser, "buttonAdd")->click();
}

TEST(RuleEditorEndToEnd, ARuleMadeInTheEditorEncryptsFilesInTheHandler) {
    handler::RecordingMessageBoxSink boxes;
    handler::SetMessageBoxSink(&boxes);
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    const RuleFolders folders = box.AddRule({.operation = "HASH"});  // its folders only

    ConfigModel model;
    ASSERT_TRUE(configuration::LoadConfiguration(model, nullptr));
    // A reference into the model, not a copy: the rule assigned to profile.Rules further down is
    // thereby part of what SaveConfiguration writes.
    auto& profile = model.ProfileTable[0];
    configuration::PadCsProfileLists(profile);
    const std::string recipient = zorp1test::TestPki::Get().Identity("rsa-encrypt").subject;

    ScriptedDialogs dialogs;
    // The editor starts from default settings and the test picks no operation, so the encryption
    // seen at the end comes from the editor's own default.
    CAddRule editor(nullptr, profile, configuration::MaskSuggestions(profile, model.Extensions),
                    RuleSettings{});
    FillFolders(editor, dialogs, folders, "*.txt");
    Child<QLineEdit>(editor, "editDescription")->setText("Исходящие");
    // Queued before buttonCertificates is clicked. The checks inside run while the chooser is
    // open, and accepting it hands the one ticked recipient back to the editor, which then shows
    // the count 1.
    dialogs.Expect<CPreEncryptDlg>([&](CPreEncryptDlg& chooser) {
        EXPECT_EQ(chooser.windowTitle(), "Add recipients");
        ChooseFromStore(chooser, recipient);
        chooser.accept();
        return chooser.result();
    });
    Child<QToolButton>(editor, "buttonCertificates")->click();
    EXPECT_EQ(Child<QLineEdit>(editor, "editCountOrPath")->text(), "1");
    Child<QComboBox>(editor, "comboRow2")->setCurrentIndex(1);  // ZIP
    editor.accept();
    ASSERT_EQ(editor.result(), QDialog::Accepted);
    // Even when the editor accepts the rule, no message box may have come up on the way; the text
    // of each one is reported as a failure.
    for (const auto& shown : boxes.Boxes()) {
        ADD_FAILURE() << "box: " << shown.text;
    }

    // Replaces the whole list, so the HASH rule that only supplied the folders is gone and the
    // handler runs the edited rule alone.
    profile.Rules = {editor.EditedRule()};
    EXPECT_EQ(profile.Rules[0].Recipients, (std::vector<std::string>{recipient}));
    // The rule went into the model directly and not through the program's main window, so the mark
    // for a changed configuration is set by hand before saving.
    model.Changed = 1;
    ASSERT_TRUE(configuration::SaveConfiguration(model, {}, nullptr));

    WriteBytes(folders.in / "report.txt", "report of the day\n");
    box.Start();
    // One input gives one record. The handler is stopped before the folders are looked at, so
    // nothing moves in them during the checks.
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.ErrorsLog();
    EXPECT_EQ(box.Stop(), 0);
    // The name shows both steps in order: report.txt is zipped to report.txt.zip, then encrypted
    // to report.txt.zip.p7e.
    EXPECT_EQ(Names(folders.out), (std::vector<std::string>{"report.txt.zip.p7e"}))
        << box.OperationsLog() << box.ErrorsLog();
    EXPECT_TRUE(Names(folders.in).empty());
    EXPECT_TRUE(Names(folders.error).empty()) << box.ErrorsLog();
    // The sink is a local of this test, so the handler's pointer to it is cleared before it goes
    // out of scope.
    handler::SetMessageBoxSink(nullptr);
}

// A re-signing rule made in the editor signs with its second CS profile; once that CS profile is
// deleted from the profile (the editor names the rule first), the handler signs with the first.
TEST(RuleEditorEndToEnd, AResignRuleFollowsItsDeletedCsProfileToTheFirst) {
    handler::RecordingMessageBoxSink boxes;
    handler::SetMessageBoxSink(&boxes);
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    const RuleFolders folders = box.AddRule({.operation = "HASH"});  // its folders only

    ConfigModel model;
    ASSERT_TRUE(configuration::LoadConfiguration(model, nullptr));
    configuration::PadCsProfileLists(model.ProfileTable[0]);
    ScriptedDialogs dialogs;
    CAddRule editor(nullptr, model.ProfileTable[0], {}, RuleSettings{});
    // The operation is looked up by its code, so the test does not depend on its place in the
    // combo box.
    Child<QComboBox>(editor, "comboOperation")
        ->setCurrentIndex(configuration::OperationIndex("RESG"));
    FillFolders(editor, dialogs, folders, "*.p7s");
    // Index 1 is the CS profile added second, E2E GOST. The rule's main CS profile is left alone
    // and stays the first, E2E RSA, as the two checks after accepting show.
    Child<QComboBox>(editor, "comboResignProfile")->setCurrentIndex(1);
    editor.accept();
    ASSERT_EQ(editor.result(), QDialog::Accepted);
    EXPECT_EQ(editor.EditedRule().ZCSProfile, "E2E RSA");
    EXPECT_EQ(editor.EditedRule().ResignProfile, "E2E GOST");
    // The rule must be in the model before the profile editor is built on it, or deleting the CS
    // profile would find no rule to name.
    model.ProfileTable[0].Rules = {editor.EditedRule()};

    CAddProfile profileEditor(nullptr, model.ProfileTable[0], model);
    Child<QListWidget>(profileEditor, "listCsProfiles")->setCurrentRow(1);
    // Row 1 is E2E GOST again. The Yes is queued first because the question is asked during the
    // click on the delete button.
    boxes.QueueAnswer(handler::IDYES);
    Child<QToolButton>(profileEditor, "buttonDeleteCsProfile")->click();
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with these words. The '1' is the only rule in the list.
    EXPECT_EQ(boxes.Boxes().back().text.rfind("Rule(s) '1' of profile", 0), 0u)
        << boxes.Boxes().back().text;
    profileEditor.accept();
    ASSERT_EQ(profileEditor.result(), QDialog::Accepted);
    // The profile editor works on a copy. This call brings the copy and the names of the deleted
    // CS profiles into the model, and the rule's ResignProfile changes from E2E GOST to E2E RSA.
    configuration::ApplyEditedProfile(model, 0, profileEditor.ProfileCopy(),
                                      profileEditor.RemovedCsProfiles());
    EXPECT_EQ(model.ProfileTable[0].Rules[0].ResignProfile, "E2E RSA");
    model.Changed = 1;
    ASSERT_TRUE(configuration::SaveConfiguration(model, {}, nullptr));

    const fs::path work = box.Root();
    const std::string content = "resigned content\n";
    WriteBytes(work / "data", content);
    // The input carries a GOST signature on purpose: if the handler kept it, or still signed with
    // the deleted CS profile, the word GOST would turn up in the printed structure below. The
    // plain data stays in the sandbox's root, outside the input folder.
    OpensslSign(work / "data", folders.in / "a.txt.p7s", "gost-sign", false, work);
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.ErrorsLog();
    EXPECT_EQ(box.Stop(), 0);
    ASSERT_EQ(Names(folders.out), (std::vector<std::string>{"a.txt.p7s"})) << box.ErrorsLog();
    EXPECT_EQ(OpensslVerify(folders.out / "a.txt.p7s", work), content);
    // The new signature is the RSA CS profile's: the GOST one was deleted from the profile.
    ASSERT_EQ(OpensslCms({"-cmsout", "-print", "-inform", "DER", "-in",
                          (folders.out / "a.txt.p7s").string()},
                         work),
              0);
    // The printed structure is read from the file in the work folder that holds openssl's output,
    // so it must be read before another openssl run there.
    const std::string printed = ReadBytes(work / "openssl.txt");
    EXPECT_NE(printed.find("rsaEncryption"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("GOST"), std::string::npos) << printed;
    handler::SetMessageBoxSink(nullptr);
}

}  // namespace
}  // namespace daskel::e2e
