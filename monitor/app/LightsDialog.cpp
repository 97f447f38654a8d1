/*
 * Keeps one top-level row per profile: two lights in columns 0 and 1, the name in column 2.
 * Adding, failing and clearing a row all go through SetLights, which keeps the icons and the
 * stored flag in step. Rows are known only by their index, which the signals pass on, so listeners
 * must map it to the same profile.
 */
#include "monitor/app/LightsDialog.h"

#include <QHeaderView>

#include "monitor/app/MonitorIcons.h"
#include "monitor/app/QtText.h"
#include "monitor/core/MonitorTexts.h"
#include "ui_LightsDialog.h"

namespace daskel::monitor {

namespace {

// Which light a cell shows, kept with the item so tests and the page read the same state.
constexpr int kFailedRole = Qt::UserRole + 1;

}  // namespace

LightsDialog::LightsDialog(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::LightsDialog>()) {
    ui_->setupUi(this);
    ui_->lights->headerItem()->setText(2, QText(TextId::ProfileColumn));
    ui_->buttonClear->setText(QText(TextId::Clear));
    ui_->lights->header()->setStretchLastSection(true);
    // Watches the viewport rather than this widget, because the columns are sized from the
    // viewport's width.
    ui_->lights->viewport()->installEventFilter(this);
    connect(ui_->buttonClear, &QPushButton::clicked, this, &LightsDialog::OnClear);
    connect(ui_->lights, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int column) {
                // A double click on the name does nothing; on a light, its column tells the
                // listener which of the two was meant.
                if (column == 0 || column == 1) {
                    emit SelectProfileTabRequested(ui_->lights->indexOfTopLevelItem(item), column);
                }
            });
}

LightsDialog::~LightsDialog() = default;

QTreeWidget* LightsDialog::List() const {
    return ui_->lights;
}

void LightsDialog::AddProfile(const QString& name) {
    auto* item = new QTreeWidgetItem(ui_->lights);
    item->setText(2, name);
    SetLights(ui_->lights->indexOfTopLevelItem(item), false);
}

void LightsDialog::SetLights(int row, bool failed) {
    QTreeWidgetItem* item = ui_->lights->topLevelItem(row);
    // topLevelItem gives null for an index out of range, so an unknown row is ignored.
    if (item == nullptr) {
        return;
    }
    item->setIcon(0, IconOf(failed ? MonitorIcon::GreyLight : MonitorIcon::GreenLight));
    item->setIcon(1, IconOf(failed ? MonitorIcon::RedLight : MonitorIcon::GreyLight));
    item->setData(0, kFailedRole, failed);
}

void LightsDialog::ShowFailure(int row) {
    SetLights(row, true);
}

bool LightsDialog::IsRed(int row) const {
    const QTreeWidgetItem* item = ui_->lights->topLevelItem(row);
    return item != nullptr && item->data(0, kFailedRole).toBool();
}

// Acts on each selected row, red or not, and turns its lights back before the signal goes out.
void LightsDialog::OnClear() {
    for (int row = 0; row < ui_->lights->topLevelItemCount(); ++row) {
        if (ui_->lights->topLevelItem(row)->isSelected()) {
            SetLights(row, false);
            emit AcknowledgeRequested(row);
        }
    }
}

bool LightsDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->lights->viewport() && event->type() == QEvent::Resize) {
        LayoutColumns();
    }
    // The filter only observes: the event is passed on, so the list still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void LightsDialog::LayoutColumns() {
    const int w = ui_->lights->viewport()->width();
    // Each light column gets about a thirtieth of the width, but at least 24 pixels: a width of
    // 900 gives 30 and 29, a width of 300 gives 24 twice. The stretched last section takes the
    // rest for the name.
    const int first = std::max(w / 30, 24);
    ui_->lights->header()->resizeSection(0, first);
    ui_->lights->header()->resizeSection(1, std::max((w - w / 30) / 30, 24));
}

}  // namespace daskel::monitor
