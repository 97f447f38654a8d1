// "Log path": asks for the log folder when the configuration has no handler key and the
// command line names none. It takes an absolute path to an existing folder only.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class OpenDialog;
}

namespace daskel::monitor {

class OpenDialog : public QDialog {
    Q_OBJECT
  public:
    explicit OpenDialog(QWidget* parent = nullptr);
    ~OpenDialog() override;

    QString Path() const;
    void SetPath(const QString& path);
    // A folder picked in the browser (empty when the user cancelled it).
    void TakePickedFolder(const QString& folder);
    void accept() override;

  private:
    void OnBrowse();

    std::unique_ptr<Ui::OpenDialog> ui_;
};

}  // namespace daskel::monitor
