// A record list as a table: the icon, the date and time, and the profile and message of an
// operation, or the text of an error. Rows come in batches from the polling worker and only
// ever grow at the end, until an acknowledgement removes the rows seen before. The views count
// the rows they were told of (rowCount()); the store may hold a few more for a moment.
#pragma once

#include <QAbstractTableModel>
#include <QTimer>

#include "monitor/core/RecordStore.h"

namespace daskel::monitor {

class RecordListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { IconColumn, TimeColumn, ProfileColumn, OperationColumn };

    RecordListModel(LogKind kind, const QString& profile, QObject* parent = nullptr);

    // New rows reach the views at once, and then at most this often: a first load of many
    // batches lays the list out a few times instead of once a batch.
    static constexpr int kShowEveryMs = 250;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    LogKind Kind() const { return kind_; }
    const RecordStore& Store() const { return store_; }
    void Restore(const AcknowledgedRange& range) { store_.Restore(range); }
    RecordStore::Added Add(RecordBatch&& batch);
    AcknowledgedRange Acknowledge();
    // Tells the views of every row added, now.
    void ShowNewRows();

    // The row's whole text (all its lines), and its date and time as the log wrote it (empty
    // for a line without a time stamp).
    QString RecordText(int row) const;
    QString TimeText(int row) const;

  private:
    LogKind kind_;
    QString profile_;
    RecordStore store_;
    int rows_ = 0;      // what the views were told
    QTimer showTimer_;  // runs for kShowEveryMs after the views were told of new rows
};

}  // namespace daskel::monitor
