// "Extended information": one record of a list, laid out for reading, with arrows that step
// to the record above or below (and select it in the list). Of a long record the window shows
// the first mebibyte and says so.
#pragma once

#include <QDialog>
#include <memory>

#include "monitor/core/RecordBatch.h"

namespace Ui {
class ReadOperationDialog;
}

namespace daskel::monitor {

class RecordsDialog;

class ReadOperationDialog : public QDialog {
    Q_OBJECT
  public:
    // Shows the selected row of source.
    ReadOperationDialog(const QString& profile, RecordsDialog* source, QWidget* parent = nullptr);
    ~ReadOperationDialog() override;

    int CurrentRow() const { return currentRow_; }  // 1-based
    QString DateText() const;
    QString RecordText() const;
    // What is said under a text shown cut; empty when the whole text is shown.
    QString CutNotice() const;
    void OnUp();
    void OnDown();

  private:
    void ShowRow(int row);

    std::unique_ptr<Ui::ReadOperationDialog> ui_;
    RecordsDialog* source_;
    int currentRow_ = 0;
};

}  // namespace daskel::monitor
