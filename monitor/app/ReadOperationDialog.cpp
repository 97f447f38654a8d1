/*
 * Shows one record of a list page and steps through that page's rows. Each step selects the row in
 * the list and then fills the labels and the text through ShowRow. The position is kept 1-based in
 * currentRow_, where 0 means that no record has been shown.
 */
#include "monitor/app/ReadOperationDialog.h"

#include "monitor/app/MonitorIcons.h"
#include "monitor/app/QtText.h"
#include "monitor/app/RecordsDialog.h"
#include "monitor/core/MonitorTexts.h"
#include "monitor/core/RecordDetails.h"
#include "ui_ReadOperationDialog.h"

namespace daskel::monitor {

// source is kept as a plain pointer and used on each step, so the page must outlive the dialog.
ReadOperationDialog::ReadOperationDialog(const QString& profile, RecordsDialog* source,
                                         QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::ReadOperationDialog>()), source_(source) {
    ui_->setupUi(this);
    setWindowTitle(QText(TextId::ExtendedInformation));
    ui_->labelTimeCaption->setText(QText(TextId::DateAndTime));
    ui_->labelProfileCaption->setText(QText(TextId::ProfileColumn));
    ui_->labelDataCaption->setText(QText(TextId::DataColumn));
    ui_->labelProfile->setText(profile);
    ui_->buttonExit->setText(QText(TextId::Exit));
    ui_->buttonUp->setIcon(IconOf(MonitorIcon::Up));
    ui_->buttonDown->setIcon(IconOf(MonitorIcon::Down));
    connect(ui_->buttonUp, &QToolButton::clicked, this, &ReadOperationDialog::OnUp);
    connect(ui_->buttonDown, &QToolButton::clicked, this, &ReadOperationDialog::OnDown);
    ShowRow(source_->SelectedRow());
}

ReadOperationDialog::~ReadOperationDialog() = default;

QString ReadOperationDialog::DateText() const {
    return ui_->labelTime->text();
}

QString ReadOperationDialog::RecordText() const {
    return ui_->text->toPlainText();
}

// Asks isHidden() and not isVisible(), since a label is not visible until its dialog is shown,
// even when a notice is set.
QString ReadOperationDialog::CutNotice() const {
    return ui_->labelCut->isHidden() ? QString() : ui_->labelCut->text();
}

// A row outside the model leaves the display and currentRow_ unchanged; so with nothing selected
// at the start, both arrows stay without effect.
void ReadOperationDialog::ShowRow(int row) {
    RecordListModel& model = source_->Model();
    if (row < 0 || row >= model.rowCount()) {
        return;
    }
    currentRow_ = row + 1;
    ui_->labelTime->setText(model.TimeText(row));
    const std::string_view text = model.Store().Text(static_cast<size_t>(row));
    const DetailText detail = MakeDetailText(model.Kind(), text);
    ui_->text->setPlainText(
        QString::fromUtf8(detail.text.data(), static_cast<qsizetype>(detail.text.size())));
    // The notice gets the size of the whole record, not of the shortened text.
    ui_->labelCut->setText(detail.cut ? QString::fromStdString(DetailCutNotice(text.size()))
                                      : QString());
    ui_->labelCut->setVisible(detail.cut);
}

// currentRow_ 5 is row index 4, so the record above has index 3, which is currentRow_ - 2. At 1
// there is none above.
void ReadOperationDialog::OnUp() {
    if (currentRow_ >= 2) {
        source_->SelectRow(currentRow_ - 2);
        ShowRow(currentRow_ - 2);
    }
}

// The 1-based current number is also the 0-based index of the next row. The limit is read anew
// each time, so rows added meanwhile can be reached.
void ReadOperationDialog::OnDown() {
    if (currentRow_ >= 1 && currentRow_ < source_->Model().rowCount()) {
        source_->SelectRow(currentRow_);
        ShowRow(currentRow_);
    }
}

}  // namespace daskel::monitor
