/*
 * Feeds a record store to Qt views and limits how often they hear of new rows. Add puts a batch in
 * the store at once, while rows_ moves on only in ShowNewRows or Acknowledge, so the store can be
 * ahead of the views. A single-shot timer spaces the announcements and picks up what came in
 * between. All row counts given to Qt must come from rows_, as views expect a count to change only
 * between the begin and end calls.
 */
#include "monitor/app/RecordListModel.h"

#include "monitor/app/MonitorIcons.h"
#include "monitor/app/QtText.h"
#include "monitor/core/MonitorTexts.h"

namespace daskel::monitor {

namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A cell shows no more than this of its text (a record may be a line of any length).
constexpr size_t kCellBytes = 4096;

std::string_view CellText(std::string_view text) {
    if (text.size() <= kCellBytes) {
        return text;
    }
    size_t end = kCellBytes;
    // UTF-8 continuation bytes have the form 10xxxxxx. If a three-byte character starts at byte
    // 4094, text[4096] is its last byte, so end steps back to 4094 and the whole character is left
    // out.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;  // not inside a character
    }
    return text.substr(0, end);
}

// An error's icon depends only on its acknowledgement; an operation's also on its success.
MonitorIcon RowIcon(LogKind kind, const RecordStore::Row& row) {
    if (kind == LogKind::Errors) {
        return row.acknowledged ? MonitorIcon::AcknowledgedError : MonitorIcon::NewError;
    }
    if (row.success) {
        return row.acknowledged ? MonitorIcon::AcknowledgedSuccess : MonitorIcon::Success;
    }
    return row.acknowledged ? MonitorIcon::AcknowledgedFailure : MonitorIcon::Failure;
}

}  // namespace

RecordListModel::RecordListModel(LogKind kind, const QString& profile, QObject* parent)
    : QAbstractTableModel(parent), kind_(kind), profile_(profile) {
    showTimer_.setSingleShot(true);
    showTimer_.setInterval(kShowEveryMs);
    connect(&showTimer_, &QTimer::timeout, this, [this] {
        // When nothing is waiting the timer is not started again, so the next Add shows its rows
        // at once.
        if (static_cast<int>(store_.Count()) > rows_) {
            ShowNewRows();
        }
    });
}

int RecordListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int RecordListModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid()) {
        return 0;
    }
    // An error list has no operation column; its text takes the place of the profile.
    return kind_ == LogKind::Operations ? 4 : 3;
}

QVariant RecordListModel::data(const QModelIndex& index, int role) const {
    // Checked against rows_ and not the store, so rows not yet announced stay out of reach.
    if (!index.isValid() || index.row() >= rows_) {
        return {};
    }
    const auto row = static_cast<size_t>(index.row());
    if (role == Qt::DecorationRole && index.column() == IconColumn) {
        return IconOf(RowIcon(kind_, store_.At(row)));
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    // The list shows the start of a record's first line; the detail window shows it all.
    const std::string_view text = store_.Text(row);
    // Without a line break find() returns npos, and substr then takes the whole text.
    const std::string_view firstLine = CellText(text.substr(0, text.find('\n')));
    switch (index.column()) {
        case TimeColumn:
            return TimeText(index.row());
        case ProfileColumn:
            if (kind_ == LogKind::Errors) {
                return FromUtf8(firstLine);
            }
            // A line that is not a record of this profile shows whom it names.
            return store_.At(row).foreign ? FromUtf8(CellText(ForeignProfileText(text))) : profile_;
        case OperationColumn:
            return FromUtf8(firstLine);
        default:
            return {};
    }
}

QVariant RecordListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
        case TimeColumn:
            return QText(TextId::DateAndTime);
        case ProfileColumn:
            return QString::fromStdString(
                Text(kind_ == LogKind::Operations ? TextId::ProfileColumn : TextId::DataColumn));
        case OperationColumn:
            return QText(TextId::OperationColumn);
        default:
            return QString();
    }
}

RecordStore::Added RecordListModel::Add(RecordBatch&& batch) {
    // Must be taken before the store changes. If the views lag behind, the row that grew is one
    // they have not seen, and it needs no change signal.
    const bool toldOfAll = rows_ == static_cast<int>(store_.Count());
    const RecordStore::Added added = store_.Add(std::move(batch));
    if (added.lastRowGrew && toldOfAll && rows_ > 0) {
        emit dataChanged(index(rows_ - 1, 0), index(rows_ - 1, columnCount() - 1));
    }
    // While the timer runs, rows wait for it: batches at 0, 100 and 200 ms show the first at once
    // and the other two together at about 250 ms.
    if (added.rows > 0 && !showTimer_.isActive()) {
        ShowNewRows();
    }
    return added;
}

void RecordListModel::ShowNewRows() {
    const int count = static_cast<int>(store_.Count());
    if (count > rows_) {
        // The last index is inclusive: going from 10 rows to 30 announces 10 to 29.
        beginInsertRows({}, rows_, count - 1);
        rows_ = count;
        endInsertRows();
    }
    showTimer_.start();
}

// Rows can vanish and icons change here, so the views are reset as a whole. That also brings rows_
// level with the store, leaving nothing for the timer to show.
AcknowledgedRange RecordListModel::Acknowledge() {
    beginResetModel();
    const AcknowledgedRange range = store_.Acknowledge();
    rows_ = static_cast<int>(store_.Count());
    endResetModel();
    showTimer_.stop();
    return range;
}

QString RecordListModel::RecordText(int row) const {
    return FromUtf8(store_.Text(static_cast<size_t>(row)));
}

QString RecordListModel::TimeText(int row) const {
    const auto r = static_cast<size_t>(row);
    return store_.At(r).stamped ? QString::fromStdString(store_.TimeText(r)) : QString();
}

}  // namespace daskel::monitor
