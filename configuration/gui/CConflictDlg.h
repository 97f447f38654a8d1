// The log settings: the folder of the handler's logs and the size limit of one log file.
#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>
#include <string>

namespace Ui {
class CConflictDlg;
}

namespace daskel::configuration::gui {

class CConflictDlg : public QDialog {
    Q_OBJECT
  public:
    CConflictDlg(QWidget* parent, const std::string& logPath, int32_t logFileSize);
    ~CConflictDlg() override;

    std::string LogPath() const { return logPath_; }
    int32_t LogFileSize() const { return logFileSize_; }

  public slots:
    void OnBnClickedLogPath();
    void accept() override;  // the OK check

  private:
    // Reports a folder that is not an absolute path to an existing folder in which a file can
    // be made; false then.
    bool CheckLogFolder(const std::string& folder);

    std::unique_ptr<Ui::CConflictDlg> ui_;
    std::string logPath_;
    int32_t logFileSize_ = 0;
};

}  // namespace daskel::configuration::gui
