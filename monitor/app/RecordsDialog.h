// A profile's page of operations or of errors: the record list. A double click on a row asks
// for its details; a right double click on an operation asks for the error of its time.
#pragma once

#include <QWidget>
#include <memory>

#include "monitor/app/RecordListModel.h"

class QTreeView;

namespace Ui {
class RecordsDialog;
}

namespace daskel::monitor {

class RecordsDialog : public QWidget {
    Q_OBJECT
  public:
    RecordsDialog(LogKind kind, size_t profile, const QString& profileName,
                  QWidget* parent = nullptr);
    ~RecordsDialog() override;

    size_t Profile() const { return profile_; }
    RecordListModel& Model() { return *model_; }
    QTreeView* List() const;
    // The selected row, -1 without one; selects a row and scrolls it into view.
    int SelectedRow() const;
    void SelectRow(int row);

  signals:
    void ShowRecordRequested(size_t profile, LogKind kind);
    void JumpToErrorRequested(size_t profile, int operationRow);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void LayoutColumns();

    std::unique_ptr<Ui::RecordsDialog> ui_;
    size_t profile_;
    RecordListModel* model_;
};

}  // namespace daskel::monitor
