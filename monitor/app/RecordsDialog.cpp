/*
 * Shows one profile's records in a tree view and turns double clicks on a row into signals for the
 * owner. An event filter on the view's viewport sees both the resizes, which set the column widths
 * anew, and the double clicks, which are mapped to a row. A left one selects its row before the
 * signal goes out, because that signal carries no row; a right one sends the row along and leaves
 * the selection to the receiver.
 */
#include "monitor/app/RecordsDialog.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QStyle>

#include "ui_RecordsDialog.h"

namespace daskel::monitor {

RecordsDialog::RecordsDialog(LogKind kind, size_t profile, const QString& profileName,
                             QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::RecordsDialog>()),
      profile_(profile),
      model_(new RecordListModel(kind, profileName, this)) {
    ui_->setupUi(this);
    ui_->list->setModel(model_);
    ui_->list->header()->setStretchLastSection(false);
    ui_->list->header()->setSectionResizeMode(QHeaderView::Interactive);
    // A scroll area's resizes and mouse events arrive at its viewport, so the filter sits there
    // and not on the list.
    ui_->list->viewport()->installEventFilter(this);
    connect(model_, &QAbstractItemModel::rowsInserted, this, [this] {
        // New rows may bring the scroll bar: the columns share what is left.
        LayoutColumns();
    });
}

// Defined here, where Ui::RecordsDialog is a complete type: the unique_ptr could not delete it
// from the header, which only declares it.
RecordsDialog::~RecordsDialog() = default;

QTreeView* RecordsDialog::List() const {
    return ui_->list;
}

int RecordsDialog::SelectedRow() const {
    const QModelIndexList rows = ui_->list->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void RecordsDialog::SelectRow(int row) {
    // Comes before the index is made, so that the index is taken from the model as this call
    // leaves it.
    model_->ShowNewRows();
    const QModelIndex index = model_->index(row, RecordListModel::TimeColumn);
    ui_->list->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ui_->list->scrollTo(index);
}

bool RecordsDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->list->viewport() && event->type() == QEvent::Resize) {
        LayoutColumns();
    }
    if (watched == ui_->list->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = ui_->list->indexAt(mouse->position().toPoint());
        // A double click below the last row has no record; false leaves the event to the view.
        if (!index.isValid()) {
            return false;
        }
        if (mouse->button() == Qt::LeftButton) {
            SelectRow(index.row());
            emit ShowRecordRequested(profile_, model_->Kind());
            return true;
        }
        if (mouse->button() == Qt::RightButton && model_->Kind() == LogKind::Operations) {
            emit JumpToErrorRequested(profile_, index.row());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RecordsDialog::LayoutColumns() {
    // The icon takes a thirtieth, the time two thirteenths of the rest; an operations list
    // gives the profile 15 % of what remains and the message the rest.
    QHeaderView* header = ui_->list->header();
    const int w = ui_->list->viewport()->width();
    const int icon = w / 30;
    // Never narrower than its stamp.
    const int stamp =
        ui_->list->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00 00/00/0000 ")) +
        2 * ui_->list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    const int time = std::max((w - icon) * 2 / 13, stamp);
    // At a width of 780 the icon is 26 and the time 754 * 2 / 13 = 116, if the stamp is no wider.
    // That leaves 638, of which an operations list gives 96 to the profile and 542 to the message.
    const int rest = w - icon - time;
    header->resizeSection(RecordListModel::IconColumn, std::max(icon, 22));
    header->resizeSection(RecordListModel::TimeColumn, time);
    if (model_->Kind() == LogKind::Operations) {
        const int profile = static_cast<int>(rest * 1.5 / 10 + 0.5);
        header->resizeSection(RecordListModel::ProfileColumn, profile);
        // Taken as a difference, so the two columns add up to the rest whichever way the profile
        // was rounded.
        header->resizeSection(RecordListModel::OperationColumn, rest - profile);
    } else {
        header->resizeSection(RecordListModel::ProfileColumn, rest);
    }
}

}  // namespace daskel::monitor
