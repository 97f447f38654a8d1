#include "configuration/gui/WarningBox.h"

#include <QPushButton>
#include <QStyle>

#include "configuration/gui/GuiSupport.h"
#include "ui_WarningBox.h"

namespace daskel::configuration::gui {

WarningBox::WarningBox(QWidget* parent, int kind)
    : QDialog(parent), ui_(std::make_unique<Ui::WarningBox>()), kind_(kind) {
    ui_->setupUi(this);
    // "Continue" is there but never offered; "OK" closes the box as Cancel does.
    ui_->buttonContinue->setText(Q(TextId::Continue));
    ui_->buttonContinue->setEnabled(false);
    ui_->buttonContinue->hide();
    ui_->buttonOk->setText(Q(TextId::Ok));
    connect(ui_->buttonContinue, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui_->buttonOk, &QPushButton::clicked, this, &QDialog::reject);
    Prepare();
}

WarningBox::~WarningBox() = default;

void WarningBox::SetText(const std::string& text) {
    ui_->text->setPlainText(Lines(text));
}

void WarningBox::SetCaption(const std::string& caption) {
    caption_ = caption;
    Prepare();
}

void WarningBox::SetInformation(bool information) {
    information_ = information;
    Prepare();
}

QString WarningBox::Text() const {
    return ui_->text->toPlainText();
}

void WarningBox::showEvent(QShowEvent* event) {
    Prepare();
    QDialog::showEvent(event);
}

void WarningBox::Prepare() {
    setWindowTitle(caption_.empty() ? Q(TextId::WarningCaption) : Q(caption_));
    Picture picture = Picture::Program;
    if (kind_ != 0) {
        picture = Picture::Warning;
    }
    if (information_) {
        picture = Picture::Information;
    }
    setWindowIcon(IconOf(picture));
    // Never narrower than six buttons and two scroll bars, never lower than ten buttons.
    const QSize button = ui_->buttonOk->sizeHint();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    setMinimumSize(6 * button.width() + 2 * bar, 10 * button.height() + 2 * bar);
}

void ShowWarningBox(QWidget* parent, int kind, const std::string& text, const std::string& caption,
                    bool information) {
    WarningBox box(parent, kind);
    box.SetText(text);
    box.SetCaption(caption);
    box.SetInformation(information);
    RunModal(box);
}

}  // namespace daskel::configuration::gui
