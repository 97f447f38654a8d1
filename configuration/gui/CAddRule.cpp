/*
 * Lets the user edit one rule and hands back the finished rule once OK succeeds. Several controls
 * are shared between operations: one field holds the number of recipients, the number of signer
 * lists, a second folder or a program path, so a change of operation first resets what the old one
 * left and then relabels the rows. While the dialog is open, masks and signer lists live in
 * editedRule_, recipients in recipientNames_ and the archive choice in archiveChoice_. OK checks
 * these together with the controls and only then replaces editedRule_ with a newly built rule.
 */
#include "configuration/gui/CAddRule.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>

#include "configuration/core/FolderCheck.h"
#include "configuration/core/OperationGroups.h"
#include "configuration/core/RuleList.h"
#include "configuration/gui/AddMask.h"
#include "configuration/gui/CertificateChoice.h"
#include "configuration/gui/ErrBox.h"
#include "configuration/gui/GuiSupport.h"
#include "configuration/gui/SignerList.h"
#include "handler/log/ErrorReport.h"
#include "ui_CAddRule.h"

namespace daskel::configuration::gui {

namespace {

constexpr uint32_t kWarning = handler::MB_ICONWARNING;
// Of the two buttons the second is No, so pressing Enter on a question leaves the masks,
// recipients or signers as they are.
constexpr uint32_t kQuestion =
    handler::MB_YESNO | handler::MB_ICONQUESTION | handler::MB_DEFBUTTON2;

// "" and "0" both mean that nothing was entered.
bool EmptyEntry(const std::string& text) {
    return text.empty() || text == "0";
}

// Gives 0 both for the first name and for a name that is not in the list, so a rule that names a
// missing CS profile opens with the first one. With the names {A, B}, B gives 1 and C gives 0.
int IndexOf(const std::vector<std::string>& names, const std::string& name) {
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? 0 : static_cast<int>(found - names.begin());
}

void Show(QWidget* widget, bool shown) {
    widget->setVisible(shown);
    widget->setEnabled(shown);
}

// A field button's text, the label of its field (without the blank one text ends in), and its
// tooltip alike.
void SetFieldButtonText(QToolButton* button, TextId text) {
    const QString label = Q(text).trimmed();
    button->setText(label);
    button->setToolTip(Q(text));
}

}  // namespace

// Fills the controls before any signal is connected, so that showing a stored rule does not run
// the change handlers, which clear fields and ask questions. A rule with an empty operation skips
// the loading and starts on the first operation with no masks.
CAddRule::CAddRule(QWidget* parent, const ProfileSettings& profile,
                   const std::vector<std::string>& maskSuggestions, const RuleSettings& rule)
    : QDialog(parent),
      ui_(std::make_unique<Ui::CAddRule>()),
      profileCopy_(profile),
      sourceRule_(rule),
      maskSuggestions_(maskSuggestions),
      isNewRule_(rule.Operation.empty()) {
    ui_->setupUi(this);
    // The padding is done on the dialog's own copy, so the caller's profile stays as it was.
    PadCsProfileLists(profileCopy_);
    setWindowTitle(Q(isNewRule_ ? TextId::AddRule : TextId::EditRule));
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));

    const std::pair<QToolButton*, std::pair<Picture, TextId>> iconButtons[] = {
        {ui_->buttonInput, {Picture::InputFolder, TextId::TipInputFolder}},
        {ui_->buttonOutput, {Picture::OutputFolder, TextId::TipOutputFolder}},
        {ui_->buttonError, {Picture::ErrorFolder, TextId::TipErrorFolder}},
        {ui_->buttonCertificates, {Picture::Certificates, TextId::TipAddRecipients}},
        {ui_->buttonAddMask, {Picture::Add, TextId::TipAdd}},
        {ui_->buttonEditMask, {Picture::Edit, TextId::TipEdit}},
        {ui_->buttonDeleteMask, {Picture::Remove, TextId::TipDelete}},
    };
    for (const auto& [button, look] : iconButtons) {
        button->setIcon(IconOf(look.first));
        button->setToolTip(Q(look.second));
    }
    // The buttons before the folder fields (and the recipients' field) say what the field
    // holds: they are its label.
    for (QToolButton* button :
         {ui_->buttonInput, ui_->buttonOutput, ui_->buttonError, ui_->buttonCertificates}) {
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    SetFieldButtonText(ui_->buttonInput, TextId::TipInputFolder);
    SetFieldButtonText(ui_->buttonOutput, TextId::TipOutputFolder);
    SetFieldButtonText(ui_->buttonError, TextId::TipErrorFolder);
    ui_->labelDescription->setText(Whole(Text(TextId::DescriptionLabel)));
    // The box follows the order of kOperations, so its index serves directly as an index into that
    // table. OperationCode and OnOperationChange rely on this; sorting the box would pair names
    // with the wrong codes.
    for (const auto& operation : kOperations) {
        ui_->comboOperation->addItem(Q(operation.name));
    }
    // Both boxes list the names in the order of ZCSProfile, so that accept can turn a chosen index
    // back into a name.
    for (const auto& name : profileCopy_.ZCSProfile) {
        ui_->comboCsProfile->addItem(Q(name));
        ui_->comboResignProfile->addItem(Q(name));
    }
    ui_->comboInputFormat->addItems({Q(TextId::AttachedSignature), Q(TextId::DetachedSignature)});
    // A QSpinBox ends at 99 unless told otherwise, and setValue cuts to the range: a stored count
    // of 500 would show as 99. The range therefore has to be set before the stored numbers are
    // loaded below.
    for (QSpinBox* spin : {ui_->spinRow1, ui_->spinArchSize, ui_->spinArchTimeout}) {
        spin->setRange(0, INT32_MAX);  // a negative number becomes 0
    }
    ui_->listMasks->setToolTip(Q(TextId::Masks));

    // The fields of the rule, then the screen of its operation.
    int operation = 0;
    int csProfile = 0;
    if (!isNewRule_) {
        // A negative index is raised to 0, because the next line uses the value as a position in
        // kOperations.
        operation = std::max(OperationIndex(sourceRule_.Operation), 0);
        const std::string_view code = kOperations[static_cast<size_t>(operation)].code;
        ui_->editInput->setText(Q(sourceRule_.PathIn));
        ui_->editOutput->setText(Q(code == "DELE" ? std::string() : sourceRule_.PathOut));
        ui_->editError->setText(Q(sourceRule_.PathError));
        ui_->editDescription->setText(Q(sourceRule_.Descryption));
        // Masks, and further down the signer lists, are copied into editedRule_ as the working
        // state; sourceRule_ is only read.
        editedRule_.Masks = sourceRule_.Masks;
        csProfile = IndexOf(profileCopy_.ZCSProfile, sourceRule_.ZCSProfile);
        // The starting value for operations that do not use this field; the blocks below overwrite
        // it with a count or a path.
        SetCountOrPath("0");
        if (IsRecipientOperation(code)) {
            recipientNames_ = sourceRule_.Recipients;
            SetCountOrPath(std::to_string(recipientNames_.size()));
        }
        // Brings the stored number into what the box can offer. A packing crypto operation may go
        // without an archive, so -1 becomes 0 and 5 becomes 2. A single-file archive operation has
        // no such entry, so there 0 and 5 both become 1, and 2 stays 2.
        if (IsPackingCryptoOperation(code)) {
            archiveChoice_ = std::clamp(sourceRule_.ZipFile, 0, 2);
        } else if (IsSingleFileArchiveOperation(code)) {
            archiveChoice_ = sourceRule_.ZipFile == 2 ? 2 : 1;
        }
        if (IsSignerOperation(code)) {
            editedRule_.SignerLists = sourceRule_.SignerLists;
            SetCountOrPath(std::to_string(editedRule_.SignerLists.size()));
        }
        if (code == "RESG") {
            // The handler takes any non-zero switch for a detached signature.
            ui_->comboInputFormat->setCurrentIndex(sourceRule_.InFormatDet != 0 ? 1 : 0);
            ui_->comboResignProfile->setCurrentIndex(
                IndexOf(profileCopy_.ZCSProfile, sourceRule_.ResignProfile));
        }
        if (code == "MOVE") {
            SetCountOrPath(EmptyEntry(sourceRule_.PathOut2) ? std::string() : sourceRule_.PathOut2);
            ui_->editDelExt->setText(Q(sourceRule_.DelExt));
            ui_->editAddExt->setText(Q(sourceRule_.AddExt));
            ui_->editFolders->setText(Q(sourceRule_.Folders));
            ui_->editRow4->setText(Q(sourceRule_.Copyfolders));
        }
        // PACK puts the number of files into spinRow1 and the name format into editRow4, while
        // EXEC uses spinRow1 for its timeout and MOVE uses editRow4 for its copy format. accept
        // has to read each control back under the same operation.
        if (code == "PACK") {
            ui_->spinRow1->setValue(sourceRule_.ArchCount);
            ui_->spinArchSize->setValue(sourceRule_.ArchSize);
            ui_->spinArchTimeout->setValue(sourceRule_.ArchTimeout);
            ui_->editRow4->setText(Q(sourceRule_.ArchName));
        }
        if (code == "EXEC") {
            ui_->spinRow1->setValue(sourceRule_.ExecTimeout);
            SetCountOrPath(EmptyEntry(sourceRule_.ExecName) ? std::string() : sourceRule_.ExecName);
        }
    } else {
        SetCountOrPath("0");
    }
    // When a change signal arrives the box already shows the new entry, so the old operation and
    // the old CS profile have to be remembered here for the handlers to compare with.
    operationIndex_ = operation;
    previousCsProfileIndex_ = csProfile;
    ui_->comboOperation->setCurrentIndex(operation);
    ui_->comboCsProfile->setCurrentIndex(csProfile);
    ShowOperationControls(operation);
    // This has to follow ShowOperationControls, which refills the box for RESG through
    // FillArchiveChoice and sets it to the attached format; set any earlier, the stored format
    // would be lost.
    if (!isNewRule_ && sourceRule_.Operation == "RESG") {
        ui_->comboRow2->setCurrentIndex(sourceRule_.OutFormatDet != 0 ? 1 : 0);
    }
    FillMaskList();

    connect(ui_->comboOperation, &QComboBox::currentIndexChanged, this,
            &CAddRule::OnOperationChange);
    connect(ui_->comboCsProfile, &QComboBox::currentIndexChanged, this,
            &CAddRule::OnCsProfileChange);
    // Keeps archiveChoice_ in step with the box. Without a "none" entry the box starts at ZIP, so
    // index 1 means GZIP and is stored as 2; with that entry the index is the choice itself. The
    // operation is asked first because under RESG the same box holds signature formats.
    connect(ui_->comboRow2, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (IsArchiveOperation(OperationCode()) && index >= 0) {
            archiveChoice_ = IsSingleFileArchiveOperation(OperationCode()) ? index + 1 : index;
        }
    });
    connect(ui_->buttonInput, &QToolButton::clicked, this,
            [this] { ChooseFolder(ui_->editInput); });
    connect(ui_->buttonOutput, &QToolButton::clicked, this,
            [this] { ChooseFolder(ui_->editOutput); });
    connect(ui_->buttonError, &QToolButton::clicked, this,
            [this] { ChooseFolder(ui_->editError); });
    connect(ui_->buttonCertificates, &QToolButton::clicked, this, &CAddRule::OnChooseCertificates);
    connect(ui_->buttonAddMask, &QToolButton::clicked, this, &CAddRule::OnAddMask);
    connect(ui_->buttonEditMask, &QToolButton::clicked, this, &CAddRule::OnEditMask);
    connect(ui_->buttonDeleteMask, &QToolButton::clicked, this, &CAddRule::OnDeleteMasks);
    connect(ui_->listMasks, &QListWidget::itemDoubleClicked, this, &CAddRule::OnEditMask);
    connect(ui_->listMasks, &QWidget::customContextMenuRequested, this, &CAddRule::OnMaskDetails);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &CAddRule::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Defined here because the header only declares Ui::CAddRule, and the unique_ptr needs the
// complete type to delete it.
CAddRule::~CAddRule() = default;

// Gives an empty code when nothing is chosen in the box; accept tests for that before it looks at
// any field.
std::string_view CAddRule::OperationCode() const {
    const int index = ui_->comboOperation->currentIndex();
    return index < 0 ? std::string_view() : kOperations[static_cast<size_t>(index)].code;
}

void CAddRule::SetCountOrPath(const std::string& text) {
    ui_->editCountOrPath->setText(Q(text));
}

std::string CAddRule::CountOrPath() const {
    return S(ui_->editCountOrPath->text());
}

// Refills the box of the second row for the given operation. Signals are blocked because clearing
// and adding entries moves the current index, and the connected handler would take those moves for
// the user's choice and overwrite archiveChoice_.
void CAddRule::FillArchiveChoice(std::string_view code) {
    const QSignalBlocker quiet(ui_->comboRow2);
    ui_->comboRow2->clear();
    if (code == "RESG") {
        ui_->comboRow2->addItems({Q(TextId::AttachedSignature), Q(TextId::DetachedSignature)});
        ui_->comboRow2->setCurrentIndex(0);
        return;
    }
    const bool withNone = IsPackingCryptoOperation(code);
    if (withNone) {
        ui_->comboRow2->addItem(Q(TextId::ArchivationNo));
    }
    ui_->comboRow2->addItems({Q(TextId::ZipArchivation), Q(TextId::GzipArchivation)});
    // A ZIP or GZIP choice survives the change between the two kinds.
    if (!withNone) {
        // Without a "none" entry the choice must be at least 1, or the index set below would be
        // -1. A choice of 0 becomes 1 and selects ZIP at index 0. A choice of 2 selects GZIP at
        // index 1, and at index 2 again after a change back to a packing crypto operation.
        archiveChoice_ = std::max(archiveChoice_, 1);
    }
    ui_->comboRow2->setCurrentIndex(withNone ? archiveChoice_ : archiveChoice_ - 1);
}

// Expects a valid position in kOperations and does not test it. It arranges and labels the rows
// but leaves the entered texts and numbers alone; resetting those is the work of
// OnOperationChange, which calls this last.
void CAddRule::ShowOperationControls(int index) {
    const std::string_view code = kOperations[static_cast<size_t>(index)].code;
    const bool move = code == "MOVE";
    const bool exec = code == "EXEC";
    const bool pack = code == "PACK";
    const bool resg = code == "RESG";

    // A row the operation does not have is hidden whole, so that it leaves no gap.
    ui_->labelCsProfile->setText(HasCsProfile(code) ? Q(TextId::CsProfileLabel) : QString());
    ui_->labelCsProfile->setVisible(HasCsProfile(code));
    ui_->comboCsProfile->setVisible(HasCsProfile(code));

    // The CERT button: recipients, signer lists, a second folder or a program.
    ui_->buttonCertificates->setEnabled(IsRecipientOperation(code) || IsSignerOperation(code) ||
                                        move || exec);
    ui_->buttonCertificates->setIcon(IconOf(move   ? Picture::SecondFolder
                                            : exec ? Picture::Program_File
                                                   : Picture::Certificates));
    SetFieldButtonText(ui_->buttonCertificates, IsSignerOperation(code) ? TextId::TipAddSigners
                                                : move                  ? TextId::SecondOutputFolder
                                                : exec                  ? TextId::ExecutableFile
                                                                        : TextId::TipAddRecipients);
    // Typing is allowed only where the field holds a path. For the other operations it shows a
    // number taken from the lists, which the user changes through the button beside it.
    ui_->editCountOrPath->setReadOnly(!move && !exec);
    ui_->editOutput->setEnabled(code != "DELE");
    ui_->buttonOutput->setEnabled(code != "DELE");

    Show(ui_->comboInputFormat, resg);
    Show(ui_->editDelExt, move);
    Show(ui_->spinRow1, pack || exec);
    Show(ui_->comboRow2, resg || IsArchiveOperation(code));
    Show(ui_->editAddExt, move);
    Show(ui_->spinArchSize, pack);
    Show(ui_->comboResignProfile, resg);
    Show(ui_->editFolders, move);
    Show(ui_->spinArchTimeout, pack);
    Show(ui_->editRow4, move || pack);
    // The text is worked out for every operation but used only when the row is shown, so the last
    // branch of each choice below matters only for the operations that have that row. In the first
    // row that is EXEC.
    const auto label = [](QLabel* l, bool shown, TextId text) {
        l->setText(shown ? Q(text) : QString());
        l->setVisible(shown);
    };
    label(ui_->labelRow1, resg || move || pack || exec,
          resg   ? TextId::InputSignatureFormat
          : move ? TextId::DeleteExtension
          : pack ? TextId::FileCount
                 : TextId::ExecutionTimeout);
    label(ui_->labelRow2, resg || move || pack || IsArchiveOperation(code),
          resg   ? TextId::OutputSignatureFormat
          : move ? TextId::AddExtension
          : pack ? TextId::ArchiveSize
                 : TextId::UseArchivation);
    label(ui_->labelRow3, resg || move || pack,
          resg   ? TextId::NewSignatureProfile
          : move ? TextId::AccountingFormat
                 : TextId::ArchivationTimeout);
    label(ui_->labelRow4, move || pack,
          move ? TextId::AccountingCopyFormat : TextId::ArchivesNameFormat);
    if (resg || IsArchiveOperation(code)) {
        FillArchiveChoice(code);
    }
}

// Carries the entries over from the old operation a to the new one b. What belonged to a is
// dropped first, then the fields of b are prepared, then the count is written again from the
// lists, and the rows are rearranged at the end. The order matters because a and b may use the
// same control.
void CAddRule::OnOperationChange(int index) {
    if (index < 0 || index == operationIndex_) {
        return;
    }
    const std::string_view a = kOperations[static_cast<size_t>(operationIndex_)].code;
    const std::string_view b = kOperations[static_cast<size_t>(index)].code;
    // Counts EXEC with the signer operations so that a detour keeps the lists. Going from a signer
    // operation with two lists to EXEC empties the field but not the lists, and going back shows 2
    // again.
    const auto checksSigners = [](std::string_view code) {
        return IsSignerOperation(code) || code == "EXEC";
    };
    if (IsRecipientOperation(a) && !IsRecipientOperation(b)) {
        SetCountOrPath("0");
        recipientNames_.clear();
    }
    // Signer lists ride along through EXEC, which keeps its own field.
    if (checksSigners(a) && !checksSigners(b)) {
        SetCountOrPath("0");
        recipientNames_.clear();
        editedRule_.SignerLists.clear();
    }
    // The field held a folder path, which must not be left standing where the next operation shows
    // a number or a program.
    if (a == "MOVE") {
        SetCountOrPath("0");
        recipientNames_.clear();
    }
    if (b == "DELE") {
        ui_->editOutput->clear();
    } else if (a == "DELE") {
        ui_->editOutput->clear();
    }
    // The field becomes an editable folder path, so it starts empty instead of with a count.
    // Coming straight from an archive operation also resets the archive choice to none.
    if (b == "MOVE") {
        SetCountOrPath({});
        ui_->editRow4->clear();
        if (IsArchiveOperation(a)) {
            archiveChoice_ = 0;
        }
    } else {
        ui_->editDelExt->clear();
        ui_->editAddExt->clear();
        ui_->editFolders->clear();
        // The fourth row is left alone for PACK here because the next block deals with it, since
        // PACK keeps its name format in the same control.
        if (b != "PACK") {
            ui_->editRow4->clear();
        }
    }
    // PACK shares its first number with EXEC and its fourth row with MOVE. Without the reset a
    // timeout of 30 would turn into a count of 30 files, and a copy format into an archive name.
    if (b == "PACK" && a != "PACK") {
        ui_->spinRow1->setValue(0);
        ui_->spinArchSize->setValue(0);
        ui_->spinArchTimeout->setValue(0);
        ui_->editRow4->clear();
    }
    // The same holds the other way round: a file count left by PACK would be taken for a timeout,
    // and a recipient count for a program path.
    if (b == "EXEC") {
        ui_->spinRow1->setValue(0);
        SetCountOrPath({});
    }
    if (b == "RESG") {
        ui_->comboInputFormat->setCurrentIndex(0);
        ui_->comboResignProfile->setCurrentIndex(0);
    }
    // The count always tells what the rule holds.
    if (IsRecipientOperation(b)) {
        SetCountOrPath(std::to_string(recipientNames_.size()));
    } else if (IsSignerOperation(b)) {
        SetCountOrPath(std::to_string(editedRule_.SignerLists.size()));
    }
    // Stored only after a has been used, because the next change needs this operation as its
    // starting point.
    operationIndex_ = index;
    ShowOperationControls(index);
}

// Switches the CS profile, but asks first when there are recipients or signer lists to lose. After
// a No the box returns to the old entry: going from 0 to 2 and declining shows 0 again, and
// previousCsProfileIndex_ stays 0.
void CAddRule::OnCsProfileChange(int index) {
    if (index < 0 || index == previousCsProfileIndex_) {
        return;
    }
    // Recipients and signers were found under the other CS profile's context.
    const auto mustClean = [this](bool holds, TextId question) {
        // Nothing was collected, so there is nothing to ask and the field is not touched.
        if (!holds) {
            return true;
        }
        if (ShowMessage(this, Text(question), kQuestion) != handler::IDYES) {
            // Putting the old entry back is itself a change of the box; blocking the signal keeps
            // this handler from being entered again from within itself.
            const QSignalBlocker quiet(ui_->comboCsProfile);
            ui_->comboCsProfile->setCurrentIndex(previousCsProfileIndex_);
            return false;
        }
        SetCountOrPath("0");
        return true;
    };
    if (!mustClean(!recipientNames_.empty(), TextId::RecipientsMustBeClean)) {
        return;
    }
    recipientNames_.clear();
    if (!mustClean(!editedRule_.SignerLists.empty(), TextId::SignersMustBeClean)) {
        return;
    }
    editedRule_.SignerLists.clear();
    // Reached only when no question was declined, so the remembered index always belongs to a
    // profile that was really taken.
    previousCsProfileIndex_ = index;
}

// One button serves four kinds of operation: it opens the signer lists, a folder choice, a program
// choice or the recipient choice. A cancelled dialog leaves the rule's data and the field
// unchanged.
void CAddRule::OnChooseCertificates() {
    const std::string_view code = OperationCode();
    const auto csProfile = static_cast<size_t>(std::max(ui_->comboCsProfile->currentIndex(), 0));
    if (IsSignerOperation(code)) {
        SignerList editor(this, editedRule_.SignerLists, profileCopy_, csProfile);
        if (RunModal(editor) == QDialog::Accepted) {
            editedRule_.SignerLists = editor.Lists();
            SetCountOrPath(std::to_string(editedRule_.SignerLists.size()));
        }
    } else if (code == "MOVE") {
        const QString folder = CurrentFileChooser().ExistingFolder(this);
        if (!folder.isEmpty()) {
            ui_->editCountOrPath->setText(folder);
        }
    } else if (code == "EXEC") {
        // The filter text is cut at the first '|', and "*.*" becomes "*", because a pattern with a
        // dot would hide programs whose names have none, as is usual outside Windows.
        const QString program = CurrentFileChooser().OpenFileName(
            this, QString(), Q(TextId::ProgramFileFilter).split('|').value(0).replace("*.*", "*"),
            QString());
        if (!program.isEmpty()) {
            ui_->editCountOrPath->setText(program);
        }
    } else if (IsRecipientOperation(code)) {
        // The choice works on a copy, so whatever a cancelled dialog did to it never reaches
        // recipientNames_.
        std::vector<std::string> chosen = recipientNames_;
        if (ChooseRecipients(this, profileCopy_, csProfile, chosen)) {
            recipientNames_ = std::move(chosen);
            SetCountOrPath(std::to_string(recipientNames_.size()));
        }
    }
}

// An empty answer means that no folder was chosen; the text already in the field is then kept.
void CAddRule::ChooseFolder(QLineEdit* edit) {
    const QString folder = CurrentFileChooser().ExistingFolder(this);
    if (!folder.isEmpty()) {
        edit->setText(folder);
    }
}

// Rebuilds the list so that row n shows Masks[n]. Editing and deleting use the row as an index
// into Masks, so any change to the masks has to end with this call.
void CAddRule::FillMaskList() {
    ui_->listMasks->clear();
    for (const auto& mask : editedRule_.Masks) {
        ui_->listMasks->addItem(Q(mask));
    }
}

void CAddRule::OnAddMask() {
    AddMask dialog(this, maskSuggestions_, {});
    if (RunModal(dialog) == QDialog::Accepted) {
        editedRule_.Masks.push_back(dialog.ChosenMask());
        FillMaskList();
    }
}

void CAddRule::OnEditMask() {
    const int row = ui_->listMasks->currentRow();
    // The current row can be unselected, for instance after a Ctrl+click on it, so both are tested
    // before the row is used as an index.
    if (row < 0 || !ui_->listMasks->item(row)->isSelected()) {
        return;
    }
    AddMask dialog(this, maskSuggestions_, editedRule_.Masks[static_cast<size_t>(row)]);
    if (RunModal(dialog) == QDialog::Accepted) {
        editedRule_.Masks[static_cast<size_t>(row)] = dialog.ChosenMask();
        FillMaskList();
    }
}

void CAddRule::OnDeleteMasks() {
    std::vector<int> rows;
    for (int row = 0; row < ui_->listMasks->count(); ++row) {
        if (ui_->listMasks->item(row)->isSelected()) {
            rows.push_back(row);
        }
    }
    if (rows.empty() ||
        ShowMessage(this, Fill(TextId::DeleteMasksQuestion, {std::to_string(rows.size())}),
                    kQuestion) != handler::IDYES) {
        return;
    }
    // Erases from the last row to the first, because each erase moves the later masks down by one.
    // With rows 1 and 3, erasing 3 first leaves 1 valid; erasing 1 first would move the other mask
    // to 2, and 3 would hit the wrong one.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        editedRule_.Masks.erase(editedRule_.Masks.begin() + *row);
    }
    FillMaskList();
}

void CAddRule::OnMaskDetails(const QPoint& position) {
    // The mask under the pointer; a click beside the masks shows nothing.
    const QListWidgetItem* item = ui_->listMasks->itemAt(position);
    if (item != nullptr) {
        ShowCaptioned(this, S(item->text()), Text(TextId::MaskCaption),
                      handler::MB_ICONINFORMATION);
    }
}

bool CAddRule::FolderUsable(const std::string& path, TextId bad) {
    // CheckFolder answers 0 for a folder that can be used. Any other code is reported in a box,
    // with the text for this kind of folder and its path, so callers only have to stop.
    if (const uint32_t rc = CheckFolder(path)) {
        handler::ReportError(HandleOf(this), nullptr, handler::REPORT_BOX, rc,
                             Text(TextId::OpeningFile), std::nullopt, Text(bad), {path});
        return false;
    }
    return true;
}

// Each failed check returns before QDialog::accept is called, which keeps the dialog open with all
// entries in place. Missing entries are reported before the folders themselves are tested, so
// CheckFolder does not see an empty required path.
void CAddRule::accept() {
    const std::string_view code = OperationCode();
    const std::string in = S(ui_->editInput->text());
    const std::string out = S(ui_->editOutput->text());
    const std::string error = S(ui_->editError->text());
    const std::string countOrPath = CountOrPath();
    const auto errBox = [this](TextId text, Picture picture) {
        ErrBox box(this, Text(text), IconOf(picture));
        RunModal(box);
    };
    if (code.empty()) {
        ShowMessage(this, Text(TextId::NoOperationSelected), kWarning);
        return;
    }
    const bool dele = code == "DELE";
    if (EmptyEntry(in)) {
        return errBox(TextId::NoInputFolderSelected, Picture::InputFolder);
    }
    if (EmptyEntry(out) && !dele) {
        return errBox(TextId::NoOutputFolderSelected, Picture::OutputFolder);
    }
    if (EmptyEntry(error)) {
        return errBox(TextId::NoErrorFolderSelected, Picture::ErrorFolder);
    }
    // The tests stop at the first folder that fails, so one press of OK reports at most one bad
    // folder. DELE has no output folder, and its test is skipped.
    if (!FolderUsable(in, TextId::BadInputFolder) ||
        (!dele && !FolderUsable(out, TextId::BadOutputFolder)) ||
        !FolderUsable(error, TextId::BadErrorFolder)) {
        return;
    }
    if (editedRule_.Masks.empty()) {
        ShowMessage(this, Text(TextId::NoMaskSelected), kWarning);
        return;
    }
    if (IsRecipientOperation(code) && recipientNames_.empty()) {
        return errBox(TextId::NoCertificateSelected, Picture::Certificates);
    }
    // The second folder is optional: an empty field or "0" passes, and only a real entry is
    // tested.
    if (code == "MOVE" && !EmptyEntry(countOrPath) &&
        !FolderUsable(countOrPath, TextId::BadSecondOutputFolder)) {
        return;
    }
    if (code == "EXEC" && EmptyEntry(countOrPath)) {
        return errBox(TextId::ExecutableNotSet, Picture::Program_File);
    }
    // A profile read from the store may hold no CS profile at all; the handler would refuse a
    // crypto rule without one in every cycle. The profile editor adds one.
    if (HasCsProfile(code) && profileCopy_.ZCSProfile.empty()) {
        ShowMessage(this, Text(TextId::NoCsProfilesFound), kWarning);
        return;
    }

    // Built from a fresh RuleSettings and filled only with what the operation has, so that values
    // left over from another operation, such as signer lists kept through EXEC, are not saved with
    // it.
    RuleSettings rule;
    rule.Operation = std::string(code);
    rule.PathIn = in;
    rule.PathOut = dele ? std::string() : out;
    rule.PathError = error;
    rule.Descryption = S(ui_->editDescription->text());
    rule.Masks = editedRule_.Masks;
    // A box with nothing chosen has the index -1, which is read as the first CS profile.
    const auto csProfileAt = [this](int index) {
        return handler::ListEntry(profileCopy_.ZCSProfile, static_cast<size_t>(std::max(index, 0)));
    };
    if (HasCsProfile(code)) {
        rule.ZCSProfile = csProfileAt(ui_->comboCsProfile->currentIndex());
    }
    if (IsRecipientOperation(code)) {
        rule.Recipients = recipientNames_;
    }
    if (IsSignerOperation(code)) {
        rule.SignerLists = editedRule_.SignerLists;
    }
    // Taken from archiveChoice_ and not from the box, whose index has a different meaning for the
    // two kinds of archive operation: GZIP is at index 1 or 2 but is saved as 2 in both cases.
    if (IsArchiveOperation(code)) {
        rule.ZipFile = archiveChoice_;
    }
    if (code == "RESG") {
        rule.InFormatDet = ui_->comboInputFormat->currentIndex() == 1 ? 1 : 0;
        rule.OutFormatDet = ui_->comboRow2->currentIndex() == 1 ? 1 : 0;
        rule.ResignProfile = csProfileAt(ui_->comboResignProfile->currentIndex());
    }
    if (code == "MOVE") {
        // "0" means no second folder; the handler takes any other text as one.
        rule.PathOut2 = EmptyEntry(countOrPath) ? std::string() : countOrPath;
        rule.DelExt = S(ui_->editDelExt->text());
        rule.AddExt = S(ui_->editAddExt->text());
        rule.Folders = S(ui_->editFolders->text());
        rule.Copyfolders = S(ui_->editRow4->text());
    }
    if (code == "PACK") {
        // Take writes the number into the rule; when it returns false OK stops, and the
        // half-filled local rule is dropped.
        if (!ui_->spinRow1->Take(rule.ArchCount) || !ui_->spinArchSize->Take(rule.ArchSize) ||
            !ui_->spinArchTimeout->Take(rule.ArchTimeout)) {
            return;
        }
        rule.ArchName = S(ui_->editRow4->text());
    }
    if (code == "EXEC") {
        if (!ui_->spinRow1->Take(rule.ExecTimeout)) {
            return;
        }
        rule.ExecName = countOrPath;
    }
    rule.IsOn = 1;  // an edited rule is always switched on
    // Until this point editedRule_ still holds the working masks and signer lists. Replacing it
    // only after the last check means that a refused OK loses none of them.
    editedRule_ = std::move(rule);
    QDialog::accept();
}

}  // namespace daskel::configuration::gui
