/*
 * Edits the handler's file extensions: eight named ones in fields and a list of additional ones.
 * Changes stay in the controls, marked by unapplied_, until Apply checks them and copies them into
 * applied_. OK does not apply anything; it only asks before closing while changes are still
 * waiting. The fields and the members of the extension set are paired by position, so the order is
 * the same in every table here.
 */
#include "configuration/gui/CConfigPage.h"

#include <QPushButton>

#include "configuration/gui/CAddExtDlg.h"
#include "configuration/gui/GuiSupport.h"
#include "platform/Unicode.h"
#include "ui_CConfigPage.h"

namespace daskel::configuration::gui {

namespace {

// The eight extensions in the dialog's order.
std::vector<std::string*> Fields(ExtensionSet& e) {
    // Must keep the order of Edits(), because the constructor and Apply match the two by index.
    // The pointers lead into e itself, so they are of use only while that object exists.
    return {&e.SigExt,  &e.DsigExt,       &e.EncExt,        &e.B64Ext,
            &e.HashExt, &e.VerifyFileExt, &e.ZIPArchiveExt, &e.GZIPArchiveExt};
}

}  // namespace

CConfigPage::CConfigPage(QWidget* parent, const ExtensionSet& extensions)
    : QDialog(parent), ui_(std::make_unique<Ui::CConfigPage>()), applied_(extensions) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::Configurations));
    ui_->labelBasic->setText(Q(TextId::BasicExtensions));
    ui_->labelAdditional->setText(Q(TextId::AdditionalExtensions));
    const std::pair<QLabel*, TextId> labels[] = {
        {ui_->labelSigExt, TextId::SignedFiles},
        {ui_->labelDsigExt, TextId::FilesWithDetachedSignature},
        {ui_->labelEncExt, TextId::EncryptedFiles},
        {ui_->labelB64Ext, TextId::FilesInB64},
        {ui_->labelHashExt, TextId::HashFiles},
        {ui_->labelVerifyFileExt, TextId::FilesWithVerificationReport},
        {ui_->labelZipExt, TextId::ZipArchives},
        {ui_->labelGzipExt, TextId::GzipArchives},
    };
    for (const auto& [label, text] : labels) {
        label->setText(Q(text));
    }
    ui_->buttonAdd->setIcon(IconOf(Picture::Add));
    ui_->buttonDelete->setIcon(IconOf(Picture::Remove));
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));
    ui_->buttons->button(QDialogButtonBox::Apply)->setText(Q(TextId::Apply));
    // The list widget holds the working copy of the additional extensions; adding and deleting
    // change only the widget, and Apply reads it back.
    for (const auto& ext : applied_.ExtExt) {
        ui_->listExtensions->addItem(Q(ext));
    }
    const auto edits = Edits();
    const auto fields = Fields(applied_);
    for (size_t i = 0; i < edits.size(); ++i) {
        edits[i]->setText(Q(*fields[i]));
        // Only the user's edits count as changes, not the values shown here.
        connect(edits[i], &QLineEdit::textEdited, this, &CConfigPage::OnEnChangeExtension);
    }
    connect(ui_->buttonAdd, &QToolButton::clicked, this, &CConfigPage::AddExtension);
    connect(ui_->buttonDelete, &QToolButton::clicked, this, &CConfigPage::DeleteExtension);
    // The Apply button does not trigger the box's accepted signal, so it needs a connection of its
    // own.
    connect(ui_->buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this,
            &CConfigPage::OnBnClickedApply);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &CConfigPage::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CConfigPage::~CConfigPage() = default;

std::vector<QLineEdit*> CConfigPage::Edits() const {
    return {ui_->editSigExt,  ui_->editDsigExt,       ui_->editEncExt, ui_->editB64Ext,
            ui_->editHashExt, ui_->editVerifyFileExt, ui_->editZipExt, ui_->editGzipExt};
}

// Collects the controls into a separate set and replaces applied_ only when the checks have
// passed, so a refused Apply leaves the last applied values whole and the changes still marked as
// waiting.
void CConfigPage::OnBnClickedApply() {
    ExtensionSet edited;
    const auto edits = Edits();
    const auto fields = Fields(edited);
    for (size_t i = 0; i < edits.size(); ++i) {
        *fields[i] = S(edits[i]->text());
    }
    if (!unapplied_) {
        return;
    }
    // The two archive extensions may be empty; the others name the handler's outputs.
    const TextId messages[] = {TextId::ChooseSigExt,  TextId::ChooseDsigExt,
                               TextId::ChooseEncExt,  TextId::ChooseB64Ext,
                               TextId::ChooseHashExt, TextId::ChooseVerifyFileExt};
    // Runs over the six messages and not the eight fields, which leaves out positions 6 and 7, the
    // ZIP and GZIP extensions. It stops at the first empty one, so a single message appears.
    for (size_t i = 0; i < std::size(messages); ++i) {
        if (fields[i]->empty()) {
            ShowMessage(this, Text(messages[i]), handler::MB_ICONWARNING);
            return;
        }
    }
    for (int row = 0; row < ui_->listExtensions->count(); ++row) {
        edited.ExtExt.push_back(S(ui_->listExtensions->item(row)->text()));
    }
    applied_ = std::move(edited);
    unapplied_ = false;
}

void CConfigPage::AddExtension() {
    CAddExtDlg dialog(this);
    if (RunModal(dialog) != QDialog::Accepted) {
        return;
    }
    const std::string extension = dialog.Extension();
    // Compares without regard to case, so adding "TXT" while "txt" is listed changes nothing and
    // marks nothing as waiting.
    for (int row = 0; row < ui_->listExtensions->count(); ++row) {
        if (platform::EqualsIgnoreCase(S(ui_->listExtensions->item(row)->text()), extension)) {
            return;
        }
    }
    ui_->listExtensions->addItem(Q(extension));
    unapplied_ = true;
}

void CConfigPage::DeleteExtension() {
    QListWidgetItem* item = ui_->listExtensions->currentItem();
    // An item can be current without being selected, so both are tested before anything is offered
    // for deletion.
    if (item == nullptr || !item->isSelected()) {
        ShowMessage(this, Text(TextId::SelectListItemToDelete), handler::MB_ICONWARNING);
        return;
    }
    const std::string question = Fill(TextId::DeleteAdditionalExtension, {S(item->text())});
    if (ShowMessage(this, question,
                    handler::MB_YESNO | handler::MB_ICONQUESTION | handler::MB_DEFBUTTON2) !=
        handler::IDYES) {
        return;
    }
    // Deleting a QListWidgetItem also takes it out of its list, so no separate removal is needed.
    // The applied set keeps the extension until Apply.
    delete item;
    unapplied_ = true;
}

// Closing with changes still waiting gives them up after a Yes. If "sig" was applied and the field
// then changed to "sgn", OK and Yes leave "sig" in applied_; a No keeps the dialog open so that
// Apply can still be pressed.
void CConfigPage::accept() {
    if (unapplied_ && ShowMessage(this, Text(TextId::SomeChangesNotSaved),
                                  handler::MB_YESNO | handler::MB_ICONQUESTION |
                                      handler::MB_DEFBUTTON2) != handler::IDYES) {
        return;
    }
    QDialog::accept();
}

}  // namespace daskel::configuration::gui
