#include "handler/app/AboutDialog.h"

#include "handler/app/AppTexts.h"
#include "handler/app/HandlerResources.h"
#include "handler/log/Messages.h"
#include "ui_AboutDialog.h"

#ifndef DASKEL_MAKER_NAME
#define DASKEL_MAKER_NAME "KORRIND"
#endif

namespace daskel::handler::app {

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AboutDialog>()) {
    InitHandlerResources();
    ui_->setupUi(this);
    setWindowTitle(QString::fromUtf8(Msg(MessageId::AboutProgramm).c_str()));
    ui_->labelMaker->setText(QStringLiteral(DASKEL_MAKER_NAME));
    ui_->labelProduct->setText(QString::fromUtf8(Msg(MessageId::ClientDaskel).c_str()));
    ui_->labelVersion->setText(QString::fromStdString(VersionText(platform::CurrentEdition())));
}

AboutDialog::~AboutDialog() = default;

QString AboutDialog::Maker() const {
    return ui_->labelMaker->text();
}
QString AboutDialog::Product() const {
    return ui_->labelProduct->text();
}
QString AboutDialog::Version() const {
    return ui_->labelVersion->text();
}

}  // namespace daskel::handler::app
