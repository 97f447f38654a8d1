/*
 * Fills a notice from its form: the error caption, the caller's picture and text, and a button
 * that accepts.
 */
#include "configuration/gui/ErrBox.h"

#include "configuration/gui/GuiSupport.h"
#include "ui_ErrBox.h"

namespace daskel::configuration::gui {

ErrBox::ErrBox(QWidget* parent, const std::string& text, const QIcon& icon)
    : QDialog(parent), ui_(std::make_unique<Ui::ErrBox>()) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::ErrorCaption));
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    ui_->labelIcon->setPixmap(icon.pixmap(32, 32));
    // Text() gives back this LF form, so it can differ from the string passed in.
    ui_->labelText->setText(Lines(text));
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

ErrBox::~ErrBox() = default;

QString ErrBox::Text() const {
    return ui_->labelText->text();
}

}  // namespace daskel::configuration::gui
