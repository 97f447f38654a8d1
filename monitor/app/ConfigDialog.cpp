/*
 * Edits the polling period kept in the registry and, after a question, deletes the acknowledged
 * ranges. The constructor only puts the default period in the field, so Start has to run before
 * the stored one is seen. ApplyTimeout does the checking and storing both for the Apply button,
 * which leaves the dialog open on success, and for accept, which then closes it.
 */
#include "monitor/app/ConfigDialog.h"

#include <QRegularExpressionValidator>

#include "monitor/app/MonitorBoxes.h"
#include "monitor/app/QtText.h"
#include "monitor/core/MonitorRegistry.h"
#include "monitor/core/MonitorTexts.h"
#include "ui_ConfigDialog.h"

namespace daskel::monitor {

ConfigDialog::ConfigDialog(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::ConfigDialog>()) {
    ui_->setupUi(this);
    setWindowTitle(QText(TextId::Configurations));
    ui_->labelTimeout->setText(QText(TextId::MonitorTimeoutLabel));
    ui_->buttonApply->setText(QText(TextId::Apply));
    ui_->labelClear->setText(QText(TextId::ClearRegistryLabel));
    ui_->buttonClear->setText(QText(TextId::Clear));
    ui_->buttonExit->setText(QText(TextId::Exit));
    // Keeps out signs and letters while typing, but lets an empty field or too large a number
    // through, so ApplyTimeout checks again.
    ui_->editTimeout->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    ui_->editTimeout->setText(QString::number(kDefaultMonitorTimeout));
    connect(ui_->buttonApply, &QPushButton::clicked, this, [this] { ApplyTimeout(); });
    connect(ui_->buttonClear, &QPushButton::clicked, this, &ConfigDialog::OnClearRegistry);
}

ConfigDialog::~ConfigDialog() = default;

void ConfigDialog::SetTimeoutText(const QString& text) {
    ui_->editTimeout->setText(text);
}

QString ConfigDialog::TimeoutText() const {
    return ui_->editTimeout->text();
}

bool ConfigDialog::Start() {
    platform::RegistryKey key;
    if (OpenMonitorKey(key, nullptr, false) != platform::kRegOk) {
        reject();
        return false;
    }
    // Preset, so that the field shows the default should the read leave the variable untouched.
    uint32_t timeout = kDefaultMonitorTimeout;
    ReadRegDword(key, kMonitorTimeoutValue, timeout, this, kDefaultMonitorTimeout);
    ui_->editTimeout->setText(QString::number(timeout));
    return true;
}

int ConfigDialog::ApplyTimeout() {
    bool ok = false;
    // An empty field or a number beyond 32 bits, such as 4294967296, sets ok to false.
    const uint32_t timeout = ui_->editTimeout->text().toUInt(&ok);
    // 0, nothing, or more than a day: no period the worker could keep.
    if (!ok || timeout == 0 || timeout > kMaxMonitorTimeout) {
        ShowBox(this, QMessageBox::Warning, QText(TextId::PleaseChooseMonitorTimeout));
        return 0;
    }
    platform::RegistryKey key;
    if (OpenMonitorKey(key, this, false) != platform::kRegOk) {
        reject();
        return 0;
    }
    WriteRegDword(key, kMonitorTimeoutValue, timeout, this);
    // Shows the number as it was understood: "007" becomes "7".
    ui_->editTimeout->setText(QString::number(timeout));
    return 1;
}

// A refused period keeps the dialog open for correction; if the key could not be opened,
// ApplyTimeout has already rejected the dialog.
void ConfigDialog::accept() {
    if (ApplyTimeout() == 1) {
        QDialog::accept();
    }
}

void ConfigDialog::OnClearRegistry() {
    // No is the default button, so without a display, where boxes take their default answer,
    // nothing is deleted.
    if (ShowBox(this, QMessageBox::Question, QText(TextId::ClearRegistryQuestion),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    DeleteAcknowledgedRanges(this);
}

}  // namespace daskel::monitor
