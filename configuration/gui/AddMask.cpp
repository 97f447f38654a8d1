/*
 * Lets the user pick a suggested file mask or type one. accept() stores the text for ChosenMask()
 * only when it is not empty, so callers read it after the dialog was accepted.
 */
#include "configuration/gui/AddMask.h"

#include <QLineEdit>
#include <QPushButton>

#include "configuration/gui/GuiSupport.h"
#include "handler/config/ConfigRegistry.h"
#include "ui_AddMask.h"

namespace daskel::configuration::gui {

AddMask::AddMask(QWidget* parent, const std::vector<std::string>& suggestions,
                 const std::string& maskText)
    : QDialog(parent), ui_(std::make_unique<Ui::AddMask>()) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::MaskCaption));
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));
    for (const auto& mask : suggestions) {
        ui_->comboMask->addItem(Q(mask));
    }
    // The mask is what the user types: no completion may turn "*" into the first suggestion.
    ui_->comboMask->setCompleter(nullptr);
    ui_->comboMask->lineEdit()->setMaxLength(static_cast<int>(handler::kMaxRegStringChars));
    // Comes after the items: the first one added to an empty box becomes its text, so a new mask
    // would otherwise start as the first suggestion.
    ui_->comboMask->setEditText(Q(maskText));
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &AddMask::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Defined here, where Ui::AddMask is complete, as the unique_ptr must delete it.
AddMask::~AddMask() = default;

void AddMask::accept() {
    const QString text = ui_->comboMask->currentText();
    if (text.isEmpty()) {
        ShowMessage(this, Text(TextId::NoMaskSelected), handler::MB_ICONWARNING);
        return;
    }
    chosenMask_ = S(text);
    QDialog::accept();
}

}  // namespace daskel::configuration::gui
