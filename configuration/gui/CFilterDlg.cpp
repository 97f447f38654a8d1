/*
 * Asks for one subject field and a search pattern. The constructor fills the list of fields,
 * UpdateOk enables OK while the pattern is meaningful, and accept insists on a field before it
 * stores both for the caller to read.
 */
#include "configuration/gui/CFilterDlg.h"

#include <QPushButton>

#include "configuration/core/SubjectFields.h"
#include "configuration/gui/GuiSupport.h"
#include "ui_CFilterDlg.h"

namespace daskel::configuration::gui {

CFilterDlg::CFilterDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::CFilterDlg>()) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::FilterLabel));
    ui_->labelField->setText(Q(TextId::SearchField));
    ui_->labelPattern->setText(Lines(Text(TextId::SearchPattern)));
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Cancel));
    const auto& table = RdnFieldTable();
    for (int i = 0; i < CountVisibleRdnFields(); ++i) {
        ui_->comboField->addItem(Q(table[static_cast<size_t>(i)]));
    }
    // Added after the visible fields, so its index equals their number; accept stores the list
    // index as it is, which makes the order of the items part of the result.
    ui_->comboField->addItem(Q(TextId::SearchByEntireName));
    // No field is chosen in advance, which is why accept has to test for a negative index.
    ui_->comboField->setCurrentIndex(-1);
    UpdateOk();
    connect(ui_->editPattern, &QLineEdit::textChanged, this, &CFilterDlg::UpdateOk);
    connect(ui_->comboField, &QComboBox::currentIndexChanged, this, &CFilterDlg::UpdateOk);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &CFilterDlg::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CFilterDlg::~CFilterDlg() = default;

// For example, "a*" and "*" enable OK, while an empty text, "**" and " * " do not.
void CFilterDlg::UpdateOk() {
    // A pattern needs something besides blanks, tabs and "*"; "*" alone asks for everything.
    const QString pattern = ui_->editPattern->text();
    bool meaningful = pattern == QStringLiteral("*");
    for (const QChar c : pattern) {
        meaningful = meaningful || (c != ' ' && c != '\t' && c != '*');
    }
    ui_->buttons->button(QDialogButtonBox::Ok)->setEnabled(meaningful);
}

void CFilterDlg::accept() {
    if (ui_->comboField->currentIndex() < 0) {
        ShowMessage(this, Text(TextId::SelectFieldForFilter), handler::MB_ICONWARNING);
        ui_->comboField->showPopup();
        return;
    }
    searchField_ = ui_->comboField->currentIndex();
    pattern_ = S(ui_->editPattern->text().trimmed());
    QDialog::accept();
}

}  // namespace daskel::configuration::gui
