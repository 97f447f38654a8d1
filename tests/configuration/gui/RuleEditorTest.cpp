/*
 * Drives the rule editor and its mask dialog through their child widgets, found by object name,
 * and checks the rule that comes out. A test usually builds a full rule with Complete, hands it to
 * CAddRule, changes widgets, presses OK through Ok and reads EditedRule. Dialogs that would wait
 * for a user are answered by handlers registered before the click that opens them, and message
 * boxes are recorded in boxes, where answers are queued in advance. The fixture's profile with the
 * CS profiles "First" and "Second" and its four real folders are what the expected values refer
 * to.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <filesystem>

#include "configuration/core/OperationGroups.h"
#include "configuration/core/RuleList.h"
#include "configuration/gui/AddMask.h"
#include "configuration/gui/CAddRule.h"
#include "configuration/gui/ErrBox.h"
#include "tests/configuration/support/GuiTestSupport.h"

namespace daskel::configuration::gui {
namespace {

using testing::Child;
using testing::ClickButton;
using testing::ScriptedDialogs;
using testing::ScriptedFiles;

class RuleEditorTest : public testing::GuiTest {
  protected:
    // The base class comes first, and the two CS profiles are in place before the lists that go
    // with them are padded. "First" has index 0 and "Second" index 1 in the combo boxes, which the
    // tests use when they switch by index.
    void SetUp() override {
        GuiTest::SetUp();
        profile_.Name = "main";
        profile_.ZCSProfile = {"First", "Second"};
        PadCsProfileLists(profile_);
        // OK checks that the folders exist, so a rule from Complete passes just because these four
        // are created here.
        for (const char* name : {"in", "out", "error", "copy"}) {
            std::filesystem::create_directories(Dir() / name);
        }
    }
    std::string Folder(const char* name) const { return (Dir() / name).string(); }

    // A rule of the operation with everything the editor asks for.
    RuleSettings Complete(const std::string& code) const {
        // The fields of all operations are filled at once, whatever the code says. Settings that
        // do not belong to the operation are therefore present on input, and a test can see the
        // editor drop them. "Second" is used for the CS profiles because a fallback to the first
        // entry would then show.
        RuleSettings r;
        r.Operation = code;
        r.ZCSProfile = "Second";
        r.PathIn = Folder("in");
        r.PathOut = Folder("out");
        r.PathError = Folder("error");
        r.Masks = {"*.txt"};
        r.Recipients = {"CN=Alice,O=Alpha,C=RU"};
        r.SignerLists = {{"Board", {"CN=Bob,O=Beta,C=RU"}}};
        r.ZipFile = 2;
        r.ExecName = "/bin/true $IN";
        r.ExecTimeout = 5;
        r.ArchCount = 3;
        r.ArchSize = 100;
        r.ArchTimeout = 10;
        r.ArchName = "pack-:|YYYYMMDD|.zip";
        r.PathOut2 = Folder("copy");
        r.DelExt = "tmp";
        r.AddExt = "done";
        r.ResignProfile = "Second";
        r.InFormatDet = 1;
        r.OutFormatDet = 1;
        return r;
    }
    // A refused OK leaves the dialog open with its initial result, Rejected. An accepted one
    // leaves Accepted behind, so a test that presses OK again on the same editor must reset the
    // result first, or a refusal would look like success.
    static bool Ok(CAddRule& editor) {
        ClickButton(Child<QDialogButtonBox>(editor, "buttons"), QDialogButtonBox::Ok);
        return editor.result() == QDialog::Accepted;
    }
    // Setting the index emits the combo box's change signal, so the editor rearranges its rows as
    // it does for a user's choice. The entries have to stand in the order that OperationIndex
    // counts in.
    static void SetOperation(CAddRule& editor, const std::string& code) {
        Child<QComboBox>(editor, "comboOperation")->setCurrentIndex(OperationIndex(code));
    }
    static QString Field(CAddRule& editor, const char* name) {
        return Child<QLineEdit>(editor, name)->text();
    }

    // Tests may change the profile, but must do so before they build the editor from it.
    ProfileSettings profile_;
    const std::vector<std::string> suggestions_{"*.txt", "*.p7e"};
};

// Every operation stores exactly its own settings, and what the handler needs to run it.
TEST_F(RuleEditorTest, EachOperationKeepsExactlyItsOwnSettings) {
    // The loop runs over the program's own table, so an operation added there is tested here as
    // well. The expectations below come from the same predicates, such as HasCsProfile, or from
    // the code of the one operation that owns a setting.
    for (const auto& operation : kOperations) {
        const std::string code(operation.code);
        SCOPED_TRACE(code);
        RuleSettings source = Complete(code);
        // The rule goes in switched off, so the 1 checked below can come from the editor alone.
        source.IsOn = 0;
        CAddRule editor(nullptr, profile_, suggestions_, source);
        EXPECT_EQ(editor.windowTitle(), "Edit rule");
        ASSERT_TRUE(Ok(editor)) << ::testing::PrintToString(BoxTexts());
        const RuleSettings& r = editor.EditedRule();
        EXPECT_EQ(r.Operation, code);
        EXPECT_EQ(r.IsOn, 1) << "an edited rule is switched on";
        EXPECT_EQ(r.PathIn, Folder("in"));
        // DELE is the one operation without an output folder: the path given in the source must be
        // gone from the result.
        EXPECT_EQ(r.PathOut, code == "DELE" ? "" : Folder("out"));
        EXPECT_EQ(r.Masks, source.Masks);
        EXPECT_EQ(r.ZCSProfile, HasCsProfile(code) ? "Second" : "");
        // Complete supplies one recipient and one signer list, so 1 means kept and 0 means
        // dropped.
        EXPECT_EQ(r.Recipients.size(), IsRecipientOperation(code) ? 1u : 0u);
        EXPECT_EQ(r.SignerLists.size(), IsSignerOperation(code) ? 1u : 0u);
        EXPECT_EQ(r.ZipFile, IsArchiveOperation(code) ? 2 : 0);
        EXPECT_EQ(r.ResignProfile, code == "RESG" ? "Second" : "");
        // Both switches are 1 in the source, so a kept pair adds up to 2.
        EXPECT_EQ(r.InFormatDet + r.OutFormatDet, code == "RESG" ? 2 : 0);
        EXPECT_EQ(r.PathOut2, code == "MOVE" ? Folder("copy") : "");
        EXPECT_EQ(r.DelExt + r.AddExt, code == "MOVE" ? "tmpdone" : "");
        // The three values are 3, 100 and 10, which makes 113. If one were lost or swapped for 0,
        // the sum would differ.
        EXPECT_EQ(r.ArchCount + r.ArchSize + r.ArchTimeout, code == "PACK" ? 113 : 0);
        EXPECT_EQ(r.ArchName, code == "PACK" ? source.ArchName : "");
        EXPECT_EQ(r.ExecName, code == "EXEC" ? source.ExecName : "");
        EXPECT_EQ(r.ExecTimeout, code == "EXEC" ? 5 : 0);
        // What the count field shows matches what the rule holds.
        const QString count = Field(editor, "editCountOrPath");
        // The same field holds a folder for MOVE, so the number is compared just for operations
        // that choose certificates.
        if (IsRecipientOperation(code) || IsSignerOperation(code)) {
            EXPECT_EQ(count, "1");
        }
    }
    // A rule that is complete for its operation must pass without a single message, also when it
    // carries settings of other operations.
    EXPECT_TRUE(BoxTexts().empty());
}

// OK reports the first missing or unusable entry and stays open; the table per operation.
TEST_F(RuleEditorTest, OkRefusesWhatTheHandlerCouldNotRun) {
    // A row fills either errBox or box, not both; the loop takes a non-empty errBox as the sign
    // that the notice dialog is expected instead of a message box.
    struct Case {
        std::string code;
        std::function<void(RuleSettings&)> spoil;
        std::string errBox;  // the notice shown, or
        std::string box;     // the text a message box must hold
    };
    // This name is not among the folders SetUp creates, so the path is absolute but leads nowhere.
    const std::string missing = Folder("missing");
    // Each row spoils one field of an otherwise complete rule, so the report must be about that
    // field. An entry of "0" counts as not set, like an empty one. A relative path such as "in" is
    // turned down as a bad folder, even though a folder of that name exists in the test directory.
    const std::vector<Case> cases = {
        {"ENCR", [](RuleSettings& r) { r.PathIn.clear(); }, "No Input folder selected.", ""},
        {"ENCR", [](RuleSettings& r) { r.PathIn = "0"; }, "No Input folder selected.", ""},
        {"HASH", [](RuleSettings& r) { r.PathOut.clear(); }, "No Output folder selected.", ""},
        {"SIGN", [](RuleSettings& r) { r.PathError.clear(); }, "No Error folder selected.", ""},
        {"B64E", [&](RuleSettings& r) { r.PathIn = "in"; }, "", "Bad Input folder."},
        {"B64D", [&](RuleSettings& r) { r.PathIn = missing; }, "", "Bad Input folder."},
        {"UNPK", [&](RuleSettings& r) { r.PathOut = missing; }, "", "Bad Output folder."},
        {"ARCH", [&](RuleSettings& r) { r.PathError = missing; }, "", "Bad Error folder."},
        // A file is no folder.
        {"UNAR", [&](RuleSettings& r) { r.PathIn = "/etc/hostname"; }, "", "Bad Input folder."},
        {"CHCK", [](RuleSettings& r) { r.Masks.clear(); }, "", "No Mask selected."},
        {"ENCR", [](RuleSettings& r) { r.Recipients.clear(); },
         "No certificate is selected for operation.", ""},
        {"SGEN", [](RuleSettings& r) { r.Recipients.clear(); },
         "No certificate is selected for operation.", ""},
        {"LENC", [](RuleSettings& r) { r.Recipients.clear(); },
         "No certificate is selected for operation.", ""},
        {"MOVE", [&](RuleSettings& r) { r.PathOut2 = missing; }, "", "Bad Second Output folder."},
        {"MOVE", [&](RuleSettings& r) { r.PathOut2 = "copy"; }, "", "Bad Second Output folder."},
        {"EXEC", [](RuleSettings& r) { r.ExecName.clear(); }, "Executable file is not set.", ""},
        {"EXEC", [](RuleSettings& r) { r.ExecName = "0"; }, "Executable file is not set.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + c.errBox + c.box);
        RuleSettings source = Complete(c.code);
        c.spoil(source);
        ScriptedDialogs dialogs;
        std::string shown;
        // The notice handler is registered just for rows that expect it. It copies the text while
        // the box is alive, since the box is gone when Ok returns.
        if (!c.errBox.empty()) {
            dialogs.Expect<ErrBox>([&shown](ErrBox& box) {
                shown = box.Text().toStdString();
                return int(QDialog::Accepted);
            });
        }
        // The record of message boxes grows over the whole table, so each row compares with the
        // count from before its own OK.
        const size_t before = boxes.Boxes().size();
        CAddRule editor(nullptr, profile_, suggestions_, source);
        EXPECT_FALSE(Ok(editor));
        if (!c.errBox.empty()) {
            EXPECT_EQ(shown, c.errBox);
            EXPECT_EQ(boxes.Boxes().size(), before);
        } else {
            // One message and no more: OK stops at the first problem. The assertion also protects
            // back() below from an empty record.
            ASSERT_EQ(boxes.Boxes().size(), before + 1);
            EXPECT_NE(boxes.Boxes().back().text.find(c.box), std::string::npos)
                << boxes.Boxes().back().text;
        }
    }
    // The folder reports name the action and the folder.
    EXPECT_NE(BoxTexts()[0].find("Opening file in"), std::string::npos) << BoxTexts()[0];
}

TEST_F(RuleEditorTest, ANewRuleOpensOnEncryptAndNeedsEverything) {
    // Both scripts have to exist before a button is clicked, because the click opens the picker or
    // dialog and does not return until it is answered.
    ScriptedDialogs dialogs;
    ScriptedFiles files;
    // An empty rule opens as a new one: the title says "Add rule", and the choices start on their
    // first entries.
    CAddRule editor(nullptr, profile_, suggestions_, RuleSettings{});
    EXPECT_EQ(editor.windowTitle(), "Add rule");
    EXPECT_EQ(Child<QComboBox>(editor, "comboOperation")->currentText(), "Encrypt");
    EXPECT_EQ(Child<QComboBox>(editor, "comboRow2")->currentText(), "No");
    EXPECT_EQ(Child<QComboBox>(editor, "comboCsProfile")->currentText(), "First");
    EXPECT_EQ(Field(editor, "editCountOrPath"), "0");

    // Folders from the pickers, a mask from the mask dialog.
    files.answers = {QString::fromStdString(Folder("in")), QString::fromStdString(Folder("out")),
                     QString::fromStdString(Folder("error"))};
    // The clicks follow the order of the three answers above. In another order the folders would
    // end up in the wrong fields.
    Child<QToolButton>(editor, "buttonInput")->click();
    Child<QToolButton>(editor, "buttonOutput")->click();
    Child<QToolButton>(editor, "buttonError")->click();
    // The handler runs inside the click on the add button below. Its first accept() with an empty
    // field brings a message and leaves the dialog open, so the second one, with a mask, decides
    // the result that is returned.
    dialogs.Expect<AddMask>([](AddMask& mask) {
        EXPECT_EQ(mask.windowTitle(), "Mask");
        auto* combo = Child<QComboBox>(mask, "comboMask");
        // The two entries are the fixture's suggestions.
        EXPECT_EQ(combo->count(), 2);
        combo->setEditText("");
        mask.accept();  // refused: no mask
        combo->setEditText("*.doc");
        mask.accept();
        return mask.result();
    });
    Child<QToolButton>(editor, "buttonAddMask")->click();
    EXPECT_EQ(boxes.Boxes().back().text, "No Mask selected.");
    EXPECT_EQ(Child<QListWidget>(editor, "listMasks")->count(), 1);

    std::string shown;
    dialogs.Expect<ErrBox>([&shown](ErrBox& box) {
        shown = box.Text().toStdString();
        return int(QDialog::Accepted);
    });
    // Folders and mask are set by now, so the missing recipient is the one thing OK can complain
    // about.
    EXPECT_FALSE(Ok(editor));
    EXPECT_EQ(shown, "No certificate is selected for operation.");

    // As a hash rule it is complete.
    SetOperation(editor, "HASH");
    ASSERT_TRUE(Ok(editor));
    // What was entered under Encrypt is still there after the refused OK and the change of
    // operation.
    EXPECT_EQ(editor.EditedRule().Masks, (std::vector<std::string>{"*.doc"}));
    EXPECT_EQ(editor.EditedRule().ZCSProfile, "First");
    EXPECT_EQ(editor.EditedRule().PathOut, Folder("out"));
}

TEST_F(RuleEditorTest, OperationChangesKeepWhatBelongsToBoth) {
    RuleSettings source = Complete("ENCR");
    source.ZipFile = 2;
    CAddRule editor(nullptr, profile_, suggestions_, source);
    auto* archive = Child<QComboBox>(editor, "comboRow2");
    EXPECT_EQ(archive->currentText(), "GZIP archivation");
    SetOperation(editor, "ARCH");
    EXPECT_EQ(archive->count(), 2);
    // The choice is compared by its text, so it holds even where the entry has a different
    // position in the two lists.
    EXPECT_EQ(archive->currentText(), "GZIP archivation");
    EXPECT_EQ(Field(editor, "editCountOrPath"), "0") << "recipients go with ENCR";
    SetOperation(editor, "ENCR");
    EXPECT_EQ(archive->currentText(), "GZIP archivation");
    SetOperation(editor, "MOVE");
    // The field changes its role with the operation: for MOVE it is the second output folder and
    // can be typed in, for ENCR it shows the number of recipients and is read-only.
    EXPECT_FALSE(Child<QLineEdit>(editor, "editCountOrPath")->isReadOnly());
    // The editor is not shown in this test, so isVisible() is false and the enabled state decides.
    EXPECT_TRUE(Child<QLineEdit>(editor, "editDelExt")->isVisible() ||
                Child<QLineEdit>(editor, "editDelExt")->isEnabled());
    SetOperation(editor, "ENCR");
    // MOVE has no archive choice. A detour through it therefore loses the choice, unlike the step
    // between ENCR and ARCH, which both have one.
    EXPECT_EQ(archive->currentText(), "No");
    EXPECT_TRUE(Child<QLineEdit>(editor, "editCountOrPath")->isReadOnly());

    // Signer lists ride through EXEC, not through HASH.
    RuleSettings check = Complete("CHCK");
    // A second list makes the count 2, so it cannot be mistaken for the single entry Complete
    // gives.
    check.SignerLists.push_back({"Audit", {"CN=Carol,C=RU"}});
    CAddRule second(nullptr, profile_, suggestions_, check);
    EXPECT_EQ(Field(second, "editCountOrPath"), "2");
    SetOperation(second, "EXEC");
    // EXEC shows no count, yet the lists are still held, as the next step proves with 2 again.
    // After HASH the same way back gives 0.
    EXPECT_EQ(Field(second, "editCountOrPath"), "");
    SetOperation(second, "CHCK");
    EXPECT_EQ(Field(second, "editCountOrPath"), "2");
    SetOperation(second, "HASH");
    SetOperation(second, "CHCK");
    EXPECT_EQ(Field(second, "editCountOrPath"), "0");

    // DELE has no output folder; leaving DELE starts with an empty one.
    SetOperation(second, "DELE");
    EXPECT_FALSE(Child<QLineEdit>(second, "editOutput")->isEnabled());
    EXPECT_EQ(Field(second, "editOutput"), "");
    // The empty output folder, which stops a HASH rule, is accepted here because DELE does not use
    // one.
    ASSERT_TRUE(Ok(second));
    EXPECT_EQ(second.EditedRule().PathOut, "");
}

TEST_F(RuleEditorTest, ChangingTheCsProfileAsksToDropRecipients) {
    CAddRule editor(nullptr, profile_, suggestions_, Complete("ENCR"));
    auto* cs = Child<QComboBox>(editor, "comboCsProfile");
    EXPECT_EQ(cs->currentText(), "Second");
    // The question comes up inside setCurrentIndex, so the answer must be queued before the index
    // changes.
    boxes.QueueAnswer(handler::IDNO);
    cs->setCurrentIndex(0);
    // By now the combo box had already moved to "First"; answering No puts it back, and the
    // recipient stays.
    EXPECT_EQ(cs->currentText(), "Second");
    EXPECT_EQ(boxes.Boxes().back().text,
              "Recipients field must be clean to change CS profile.\r\nDelete all recipients from "
              "rule?");
    // The second button of a Yes/No box is No, so pressing Enter without reading keeps the
    // recipients.
    EXPECT_EQ(boxes.Boxes().back().type,
              handler::MB_YESNO | handler::MB_ICONQUESTION | handler::MB_DEFBUTTON2);
    EXPECT_EQ(Field(editor, "editCountOrPath"), "1");
    boxes.QueueAnswer(handler::IDYES);
    cs->setCurrentIndex(0);
    EXPECT_EQ(Field(editor, "editCountOrPath"), "0");
    // Without recipients the change needs no question.
    const size_t asked = boxes.Boxes().size();
    // Going to index 1 and back makes two real changes; setting the index that is already current
    // would emit no signal and prove nothing.
    cs->setCurrentIndex(1);
    cs->setCurrentIndex(0);
    EXPECT_EQ(boxes.Boxes().size(), asked);
}

TEST_F(RuleEditorTest, StoredValuesOutsideTheListsFallBackToTheFirst) {
    // Neither the operation nor the CS profile set here exists, so the editor has to find a valid
    // choice for both.
    RuleSettings source = Complete("XXXX");
    source.ZCSProfile = "Gone";
    source.Recipients.clear();
    CAddRule editor(nullptr, profile_, suggestions_, source);
    EXPECT_EQ(Child<QComboBox>(editor, "comboOperation")->currentText(), "Encrypt");
    EXPECT_EQ(Child<QComboBox>(editor, "comboCsProfile")->currentText(), "First");
    // DECR needs no recipients. Under the fallback operation, Encrypt, OK would stop at the empty
    // list.
    SetOperation(editor, "DECR");
    ASSERT_TRUE(Ok(editor));
    EXPECT_EQ(editor.EditedRule().Operation, "DECR");
    EXPECT_EQ(editor.EditedRule().ZCSProfile, "First");
}

// A re-signing rule: its two signature forms and the CS profile of the new signature, which may
// be its own one (the handler then signs with the verifying context).
TEST_F(RuleEditorTest, AResignRuleKeepsItsFormsAndItsSecondCsProfile) {
    // A row has three groups: what the stored rule holds, what the fields show, and what OK writes
    // back. The row with 2 and -1 shows both forms as detached and stores 1 and 1, so odd values
    // are normalised by opening the rule and pressing OK.
    struct Case {
        int in, out;
        std::string resign;
        QString shownIn, shownOut, shownResign;
        int storedIn, storedOut;
        std::string storedResign;
    } cases[] = {
        {0, 0, "Second", "Attached signature", "Attached signature", "Second", 0, 0, "Second"},
        {1, 0, "First", "Detached signature", "Attached signature", "First", 1, 0, "First"},
        {0, 1, "Second", "Attached signature", "Detached signature", "Second", 0, 1, "Second"},
        // Any non-zero switch is a detached form to the handler.
        {2, -1, "Second", "Detached signature", "Detached signature", "Second", 1, 1, "Second"},
        // A CS profile the profile no longer has opens and stores as the first.
        {0, 0, "Gone", "Attached signature", "Attached signature", "First", 0, 0, "First"},
        {0, 0, "", "Attached signature", "Attached signature", "First", 0, 0, "First"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resign + " " + std::to_string(c.in) + std::to_string(c.out));
        RuleSettings source = Complete("RESG");
        source.InFormatDet = c.in;
        source.OutFormatDet = c.out;
        source.ResignProfile = c.resign;
        CAddRule editor(nullptr, profile_, suggestions_, source);
        // The rows are shared between operations and take new labels with each. The combo box in
        // row 2 holds the output format here, while for ENCR or DECR it is the archive choice.
        EXPECT_EQ(Child<QLabel>(editor, "labelRow1")->text(), "Input signature format:");
        EXPECT_EQ(Child<QLabel>(editor, "labelRow2")->text(), "Output signature format:");
        EXPECT_EQ(Child<QLabel>(editor, "labelRow3")->text(), "New signature profile:");
        EXPECT_EQ(Child<QComboBox>(editor, "comboInputFormat")->currentText(), c.shownIn);
        EXPECT_EQ(Child<QComboBox>(editor, "comboRow2")->currentText(), c.shownOut);
        EXPECT_EQ(Child<QComboBox>(editor, "comboResignProfile")->currentText(), c.shownResign);
        // One button serves recipients and signer lists; the tooltip tells which of them the
        // operation uses.
        EXPECT_EQ(Child<QToolButton>(editor, "buttonCertificates")->toolTip(), "Add signers");
        ASSERT_TRUE(Ok(editor));
        const RuleSettings& r = editor.EditedRule();
        EXPECT_EQ(r.InFormatDet, c.storedIn);
        EXPECT_EQ(r.OutFormatDet, c.storedOut);
        EXPECT_EQ(r.ResignProfile, c.storedResign);
        EXPECT_EQ(r.ZCSProfile, "Second");
        // Complete puts in a recipient as well as a signer list. RESG keeps the list and drops the
        // recipient.
        EXPECT_EQ(r.SignerLists.size(), 1u);
        EXPECT_TRUE(r.Recipients.empty()) << "an older rule's C0 is not a recipient";
    }
}

TEST_F(RuleEditorTest, ChangingToResignStartsAttachedOnTheFirstCsProfile) {
    CAddRule editor(nullptr, profile_, suggestions_, Complete("CHCK"));
    auto* resign = Child<QComboBox>(editor, "comboResignProfile");
    // Without show() the visible part is false in any case, so this checks that the field is
    // disabled for CHCK.
    EXPECT_FALSE(resign->isVisible() || resign->isEnabled());
    SetOperation(editor, "RESG");
    EXPECT_TRUE(resign->isEnabled());
    EXPECT_EQ(resign->count(), 2);
    // The source rule had both format switches at 1, but as a CHCK rule it does not own them, so
    // RESG starts from attached on both sides instead of taking them over.
    EXPECT_EQ(Child<QComboBox>(editor, "comboInputFormat")->currentText(), "Attached signature");
    EXPECT_EQ(Child<QComboBox>(editor, "comboRow2")->currentText(), "Attached signature");
    EXPECT_EQ(Field(editor, "editCountOrPath"), "1") << "signer lists go along";
    // Index 1 is the detached form and, in the next line, "Second". Both are checked again after
    // OK.
    Child<QComboBox>(editor, "comboRow2")->setCurrentIndex(1);
    resign->setCurrentIndex(1);
    // The new signature's CS profile holds no chosen certificates: changing it asks nothing,
    // while the rule's own one still guards its signer lists.
    EXPECT_TRUE(BoxTexts().empty());
    boxes.QueueAnswer(handler::IDNO);
    Child<QComboBox>(editor, "comboCsProfile")->setCurrentIndex(0);
    EXPECT_EQ(boxes.Boxes().back().text,
              "Signers field must be clean to change CS profile.\r\nDelete all signer lists from "
              "rule?");
    EXPECT_EQ(Child<QComboBox>(editor, "comboCsProfile")->currentText(), "Second");
    ASSERT_TRUE(Ok(editor));
    EXPECT_EQ(editor.EditedRule().InFormatDet, 0);
    EXPECT_EQ(editor.EditedRule().OutFormatDet, 1);
    EXPECT_EQ(editor.EditedRule().ResignProfile, "Second");
    // The combo box in row 2 stood at index 1, and that must count as the output format, not as an
    // archive choice.
    EXPECT_EQ(editor.EditedRule().ZipFile, 0);

    // Away from RESG the resign fields go, and the archive choice comes back.
    editor.setResult(QDialog::Rejected);
    SetOperation(editor, "DECR");
    EXPECT_FALSE(resign->isEnabled());
    EXPECT_EQ(Child<QLabel>(editor, "labelRow1")->text(), "");
    EXPECT_EQ(Child<QLabel>(editor, "labelRow2")->text(), "Use archivation:");
    // The signer lists do not matter here: DECR asks for no certificates.
    ASSERT_TRUE(Ok(editor));
    EXPECT_EQ(editor.EditedRule().ResignProfile, "");
    EXPECT_EQ(editor.EditedRule().InFormatDet + editor.EditedRule().OutFormatDet, 0);
}

// A profile from the store may have lost its CS profiles: a crypto rule cannot run there, a
// file rule can.
TEST_F(RuleEditorTest, ACryptoRuleNeedsACsProfileInTheProfile) {
    // The list is emptied before the editors are built. The rules still name "Second", a CS
    // profile the profile does not have any more.
    profile_.ZCSProfile.clear();
    for (const char* code : {"HASH", "RESG", "DECR", "MOVE", "PACK"}) {
        SCOPED_TRACE(code);
        const size_t before = boxes.Boxes().size();
        CAddRule editor(nullptr, profile_, suggestions_, Complete(code));
        EXPECT_EQ(Child<QComboBox>(editor, "comboCsProfile")->count(), 0);
        const bool crypto = HasCsProfile(code);
        // OK must succeed exactly when the operation needs no CS profile. The test stops here
        // otherwise, because the branches below read the message or the rule of the matching
        // outcome.
        ASSERT_EQ(Ok(editor), !crypto);
        if (crypto) {
            ASSERT_EQ(boxes.Boxes().size(), before + 1);
            EXPECT_EQ(boxes.Boxes().back().text, "No CS profiles found.");
            EXPECT_EQ(boxes.Boxes().back().type, handler::MB_ICONWARNING);
        } else {
            // The name that came in with the rule is dropped, not carried along unseen.
            EXPECT_EQ(editor.EditedRule().ZCSProfile, "");
        }
    }
}

TEST_F(RuleEditorTest, ASecondFolderOfZeroIsNone) {
    for (const char* second : {"0", ""}) {
        RuleSettings source = Complete("MOVE");
        source.PathOut2 = second;
        CAddRule editor(nullptr, profile_, suggestions_, source);
        // A stored "0" is already shown as an empty field.
        EXPECT_EQ(Field(editor, "editCountOrPath"), "");
        // The value is typed back in, so that OK itself is tested with "0" and not just the
        // loading of the rule.
        Child<QLineEdit>(editor, "editCountOrPath")->setText(second);
        ASSERT_TRUE(Ok(editor));
        // The handler copies into any folder the value names: "0" would be one.
        EXPECT_EQ(editor.EditedRule().PathOut2, "");
    }
}

TEST_F(RuleEditorTest, MasksAreEditedAndDeletedInPlace) {
    ScriptedDialogs dialogs;
    RuleSettings source = Complete("HASH");
    source.Masks = {"*.a", "*.b", "*.c"};
    CAddRule editor(nullptr, profile_, suggestions_, source);
    auto* masks = Child<QListWidget>(editor, "listMasks");
    // The list needs a real layout: the positions of the masks used for the right clicks come from
    // it.
    editor.show();
    // A right click shows the mask under the pointer, and nothing beside the masks.
    masks->setCurrentRow(1);
    const size_t before = boxes.Boxes().size();
    // The current row is 1 but the click lands on item 2, so "*.c" shows that the pointer decides,
    // not the selection. Positions are in viewport coordinates, as the signal of a list widget
    // gives them.
    emit masks->customContextMenuRequested(masks->visualItemRect(masks->item(2)).center());
    ASSERT_EQ(boxes.Boxes().size(), before + 1);
    EXPECT_EQ(boxes.Boxes().back().text, "*.c");
    EXPECT_EQ(boxes.Boxes().back().caption, "Mask");
    EXPECT_EQ(boxes.Boxes().back().type, handler::MB_ICONINFORMATION);
    // The corner lies below the three masks, where no item is, so the count must stay the same.
    emit masks->customContextMenuRequested(masks->viewport()->rect().bottomRight());
    EXPECT_EQ(boxes.Boxes().size(), before + 1);
    // Editing takes the current row, still 1, and opens the dialog with its mask.
    dialogs.Expect<AddMask>([](AddMask& mask) {
        EXPECT_EQ(Child<QComboBox>(mask, "comboMask")->currentText(), "*.b");
        Child<QComboBox>(mask, "comboMask")->setEditText("*.bb");
        mask.accept();
        return mask.result();
    });
    Child<QToolButton>(editor, "buttonEditMask")->click();
    // The edit left row 1 selected. It has to be cleared, or the question would speak of three
    // masks.
    masks->clearSelection();
    masks->item(0)->setSelected(true);
    masks->item(2)->setSelected(true);
    boxes.QueueAnswer(handler::IDNO);
    Child<QToolButton>(editor, "buttonDeleteMask")->click();
    EXPECT_EQ(boxes.Boxes().back().text, "Delete 2 mask(s)?");
    EXPECT_EQ(masks->count(), 3);
    // The two masks are selected again, so the second attempt does not depend on what the refused
    // question left selected.
    masks->item(0)->setSelected(true);
    masks->item(2)->setSelected(true);
    boxes.QueueAnswer(handler::IDYES);
    Child<QToolButton>(editor, "buttonDeleteMask")->click();
    ASSERT_TRUE(Ok(editor));
    // Items 0 and 2 are gone and the edited mask is left, which shows that the change replaced
    // "*.b" and did not add a mask.
    EXPECT_EQ(editor.EditedRule().Masks, (std::vector<std::string>{"*.bb"}));
}

// A mask is what the user typed, also when it begins a suggestion or differs from one in
// letter case; choosing a suggestion from the list still takes that suggestion.
TEST_F(RuleEditorTest, ATypedMaskIsTakenAsTyped) {
    // The list is chosen to tempt completion: "*.p" begins two entries, "*.x" begins "*.xml", and
    // "*.TXT" equals "*.txt" except for letter case.
    const std::vector<std::string> suggestions = {"*.txt", "*.p7s", "*.p7e", "*.xml"};
    struct Case {
        QString typed;
        bool enter;  // Enter in the field, else the OK button
    } cases[] = {{"*", false}, {"*.p", false}, {"*.p", true}, {"*.TXT", true}, {"*.x", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString() + (c.enter ? " + Enter" : " + OK"));
        AddMask dialog(nullptr, suggestions, {});
        auto* combo = Child<QComboBox>(dialog, "comboMask");
        dialog.show();
        dialog.activateWindow();
        // Key presses reach the focused widget of an active window, and activation takes a moment,
        // so the test waits for it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        combo->setFocus();
        // The text is sent key by key, because an editable combo box completes while the user
        // types. Setting the text in one go would pass by that behaviour.
        QTest::keyClicks(combo->lineEdit(), c.typed);
        if (c.enter) {
            // Enter goes through the combo box's own handling, which looks for a matching entry,
            // before it reaches the dialog. The OK button takes another way, so both are tried.
            QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
        } else {
            ClickButton(Child<QDialogButtonBox>(dialog, "buttons"), QDialogButtonBox::Ok);
        }
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.ChosenMask(), c.typed.toStdString());
    }
    AddMask dialog(nullptr, suggestions, {});
    // Index 1 is the second suggestion, chosen as from the opened list.
    Child<QComboBox>(dialog, "comboMask")->setCurrentIndex(1);
    dialog.accept();
    EXPECT_EQ(dialog.ChosenMask(), "*.p7s");
}

// What the store cannot hold back (more than 4095 characters) cannot be typed or pasted into
// any text field of the rule editor.
TEST_F(RuleEditorTest, TextFieldsTakeAtMost4095Characters) {
    CAddRule editor(nullptr, profile_, suggestions_, Complete("MOVE"));
    const QString tooLong(5000, QLatin1Char('d'));
    int fields = 0;
    for (QLineEdit* edit : editor.findChildren<QLineEdit*>()) {
        // Read-only fields take no typing, and the line edit inside a spin box holds a number, so
        // neither is counted.
        if (edit->isReadOnly() || qobject_cast<QSpinBox*>(edit->parent()) != nullptr) {
            continue;
        }
        SCOPED_TRACE(edit->objectName().toStdString());
        // With the old text selected, insert() replaces it and obeys the length limit as typing
        // and pasting do: 5000 characters go in and 4095 stay.
        edit->selectAll();
        edit->insert(tooLong);
        EXPECT_EQ(edit->text().size(), 4095);
        ++fields;
    }
    // The count keeps the test from passing when the search finds no fields.
    EXPECT_GE(fields, 9) << "description, three folders, second folder and the MOVE rows";
    ScriptedDialogs dialogs;
    dialogs.Expect<AddMask>([&tooLong](AddMask& mask) {
        auto* combo = Child<QComboBox>(mask, "comboMask");
        combo->lineEdit()->insert(tooLong);
        EXPECT_EQ(combo->currentText().size(), 4095);
        // The dialog is dismissed, so the overlong mask does not get into the list.
        return int(QDialog::Rejected);
    });
    Child<QToolButton>(editor, "buttonAddMask")->click();
}

// Numbers out of range become the nearest value as they are typed: a negative count of the
// pack operation is 0, not the number without its sign.
TEST_F(RuleEditorTest, NegativeNumbersBecomeZero) {
    CAddRule editor(nullptr, profile_, suggestions_, Complete("PACK"));
    editor.show();
    for (const char* name : {"spinRow1", "spinArchSize", "spinArchTimeout"}) {
        SCOPED_TRACE(name);
        auto* spin = Child<QSpinBox>(editor, name);
        spin->setFocus();
        // The selection makes "-5" replace the stored number, such as the 3 of the first field,
        // and not land beside it.
        spin->selectAll();
        QTest::keyClicks(spin, "-5");
        // The text is read while the field still has the focus, so the correction cannot come from
        // leaving it or from OK.
        EXPECT_EQ(spin->text(), "0") << "shown at once";
        EXPECT_EQ(spin->value(), 0);
    }
    ASSERT_TRUE(Ok(editor));
    const RuleSettings& r = editor.EditedRule();
    // The fields came in as 3, 100 and 10; what OK stores is what they show now.
    EXPECT_EQ(r.ArchCount + r.ArchSize + r.ArchTimeout, 0);
}

// Each operation's screen: every button has its picture, and the rows an operation does not
// have leave no gap between the rows it has.
TEST_F(RuleEditorTest, EveryOperationShowsItsRowsWithoutGaps) {
    for (const auto& operation : kOperations) {
        const std::string code(operation.code);
        SCOPED_TRACE(code);
        CAddRule editor(nullptr, profile_, suggestions_, Complete(code));
        editor.show();
        // Geometry is final after the pending layout events have run; before that, positions would
        // still be provisional.
        QApplication::processEvents();
        for (QToolButton* button : editor.findChildren<QToolButton*>()) {
            if (button->isVisible()) {
                EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
            }
        }
        // The visible widgets left of the masks, below the operation, top to bottom: each
        // starts within the layout's spacing below everything above it.
        std::vector<QRect> rows;
        auto* operationRow = Child<QComboBox>(editor, "comboOperation");
        // Filtering by parent leaves out the inner parts of combo boxes and lists. The other
        // conditions keep what is visible, below the operation and left of the masks.
        for (QWidget* w : editor.findChildren<QWidget*>()) {
            const QRect g(w->mapTo(&editor, QPoint(0, 0)), w->size());
            if (w->isVisible() && w->parentWidget() == &editor && w != operationRow &&
                g.top() > operationRow->geometry().bottom() &&
                g.right() < Child<QListWidget>(editor, "listMasks")->x()) {
                rows.push_back(g);
            }
        }
        // findChildren follows the order of creation and nesting, not the position on the screen.
        std::sort(rows.begin(), rows.end(),
                  [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
        const int spacing = static_cast<QGridLayout*>(editor.layout())->verticalSpacing();
        int bottom = rows.empty() ? 0 : rows[0].bottom();
        for (size_t i = 1; i < rows.size(); ++i) {
            // QRect::bottom() is the last pixel inside, so neighbours at the exact spacing differ
            // by spacing + 1, and one more pixel is allowed. With a spacing of 6, a widget from y
            // 100 with height 24 ends at 123 and the next starts at 130: 7 is within 8. An extra
            // empty row's spacing would make it 13.
            EXPECT_LE(rows[i].top() - bottom, spacing + 2)
                << "gap above the widget at y " << rows[i].top();
            // Widgets in one row can differ in height, so the lowest edge so far counts, not that
            // of the widget before.
            bottom = std::max(bottom, rows[i].bottom());
        }
    }
}

}  // namespace
}  // namespace daskel::configuration::gui
