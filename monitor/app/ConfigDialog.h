// "Configurations": the polling period in seconds (taken by the next start of the monitor)
// and the deletion of every profile's acknowledged ranges.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class ConfigDialog;
}

namespace daskel::monitor {

class ConfigDialog : public QDialog {
    Q_OBJECT
  public:
    explicit ConfigDialog(QWidget* parent = nullptr);
    ~ConfigDialog() override;

    // Reads the stored period; false (and the dialog rejected) when the monitor key
    // cannot be opened.
    bool Start();
    // Stores the period; 1 when it was stored, 0 when refused or the key failed.
    int ApplyTimeout();
    void OnClearRegistry();
    void accept() override;

    void SetTimeoutText(const QString& text);
    QString TimeoutText() const;

  private:
    std::unique_ptr<Ui::ConfigDialog> ui_;
};

}  // namespace daskel::monitor
