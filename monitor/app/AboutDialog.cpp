/*
 * Fills the dialog once, in the constructor, with texts, icon and version. Product and Version
 * read the labels themselves, so callers get what the user sees.
 */
#include "monitor/app/AboutDialog.h"

#include "monitor/app/MonitorIcons.h"
#include "monitor/app/QtText.h"
#include "monitor/core/MonitorTexts.h"
#include "monitor/core/RecordDetails.h"
#include "ui_AboutDialog.h"

namespace daskel::monitor {

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AboutDialog>()) {
    ui_->setupUi(this);
    setWindowTitle(QText(TextId::AboutProgramm));
    ui_->labelIcon->setPixmap(IconOf(MonitorIcon::Window).pixmap(64, 64));
    ui_->labelMaker->setText(QStringLiteral("KORRIND"));
    ui_->labelProduct->setText(QText(TextId::ClientDaskel));
    ui_->labelVersion->setText(QString::fromStdString(AboutVersionText()));
}

// Defined here because the unique_ptr needs the complete Ui::AboutDialog to delete it, and the
// header only declares that class.
AboutDialog::~AboutDialog() = default;

QString AboutDialog::Product() const {
    return ui_->labelProduct->text();
}

QString AboutDialog::Version() const {
    return ui_->labelVersion->text();
}

}  // namespace daskel::monitor
