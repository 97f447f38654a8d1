// The wait window: a small frameless notice over the dialog that waits for the crypto
// library, shown while the library's work runs on a worker thread.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

namespace Ui {
class AwaitDlg;
}

namespace daskel::configuration::gui {

class AwaitDlg : public QDialog {
    Q_OBJECT
  public:
    AwaitDlg(QWidget* owner, const std::string& waitText);
    ~AwaitDlg() override;

    QString WaitText() const;

  private:
    std::unique_ptr<Ui::AwaitDlg> ui_;
};

// Runs work on a worker thread while the wait window shows, centred on owner; the program's
// windows keep painting but take no input meanwhile. Returns when the work has ended.
void RunWhileWaiting(QWidget* owner, const std::string& waitText,
                     const std::function<void()>& work);

}  // namespace daskel::configuration::gui
