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
    // The work has ended: the window may close.
    void Finish();

    // Escape and the close button: nothing while the work runs. Closing the window would free
    // the program's other windows while the work still holds them; its questions would then
    // come after their editor had gone, and a second click would start a second worker.
    void reject() override;

  private:
    std::unique_ptr<Ui::AwaitDlg> ui_;
    bool working_ = true;
};

// Runs work on a worker thread while the wait window shows, centred on owner; the program's
// windows keep painting but take no input meanwhile. Returns when the work has ended.
void RunWhileWaiting(QWidget* owner, const std::string& waitText,
                     const std::function<void()>& work);

}  // namespace daskel::configuration::gui
