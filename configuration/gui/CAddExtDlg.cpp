/*
 * Takes one extension from the user and keeps the dialog open on OK until something other than
 * blanks is entered; extension_ is filled just before it closes.
 */
#include "configuration/gui/CAddExtDlg.h"

#include <QPushButton>

#include "configuration/gui/GuiSupport.h"
#include "ui_CAddExtDlg.h"

namespace daskel::configuration::gui {

CAddExtDlg::CAddExtDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::CAddExtDlg>()) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::AddAdditionalExtension));
    ui_->labelPrompt->setText(Q(TextId::AddAdditionalExtension));
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &CAddExtDlg::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CAddExtDlg::~CAddExtDlg() = default;

void CAddExtDlg::accept() {
    const QString text = ui_->editExtension->text().trimmed();
    if (text.isEmpty()) {
        return;  // blanks only: the dialog stays, without a message
    }
    // Only outer blanks and letter case change: " .TXT " becomes ".txt", while "TXT" becomes "txt"
    // without a dot.
    extension_ = S(text.toLower());
    QDialog::accept();
}

}  // namespace daskel::configuration::gui
