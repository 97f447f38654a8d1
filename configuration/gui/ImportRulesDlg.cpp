/*
 * Shows an import summary as plain text and returns the user's answer as the dialog result; it
 * imports nothing itself, so the caller acts on Accepted.
 */
#include "configuration/gui/ImportRulesDlg.h"

#include <QPushButton>

#include "configuration/gui/GuiSupport.h"
#include "ui_ImportRulesDlg.h"

namespace daskel::configuration::gui {

ImportRulesDlg::ImportRulesDlg(QWidget* parent, const std::string& summary, bool canImport)
    : QDialog(parent), ui_(std::make_unique<Ui::ImportRulesDlg>()) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::ImportCaption));
    ui_->textSummary->setPlainText(Lines(summary));
    // The form must have standard Ok and Cancel buttons: button() returns null for a missing one.
    QPushButton* import = ui_->buttons->button(QDialogButtonBox::Ok);
    import->setText(Q(TextId::ImportButton));
    import->setEnabled(canImport);
    import->setVisible(canImport);
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));
    // Enter leaves without importing, unless another button has the focus.
    ui_->buttons->button(QDialogButtonBox::Cancel)->setDefault(true);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

ImportRulesDlg::~ImportRulesDlg() = default;

QString ImportRulesDlg::Summary() const {
    return ui_->textSummary->toPlainText();
}

}  // namespace daskel::configuration::gui
