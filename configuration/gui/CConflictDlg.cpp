/*
 * Lets the user choose the folder and the size limit of the handler's logs. The constructor fills
 * the form from the caller's values, and OK runs the checks in accept. Only when all of them pass
 * are the members read by LogPath and LogFileSize replaced, so after Cancel or a refused OK they
 * still hold the former values.
 */
#include "configuration/gui/CConflictDlg.h"

#include <QPushButton>

#include "configuration/core/FolderCheck.h"
#include "configuration/gui/GuiSupport.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/LogFile.h"
#include "handler/log/LogFolder.h"
#include "handler/log/Messages.h"
#include "ui_CConflictDlg.h"

namespace daskel::configuration::gui {

CConflictDlg::CConflictDlg(QWidget* parent, const std::string& logPath, int32_t logFileSize)
    : QDialog(parent),
      ui_(std::make_unique<Ui::CConflictDlg>()),
      logPath_(logPath),
      logFileSize_(logFileSize) {
    ui_->setupUi(this);
    setWindowTitle(Q(TextId::LogPath));
    ui_->buttonLogPath->setText(Q(TextId::LogPath));
    ui_->labelSize->setText(Q(TextId::LogFilesSize));
    ui_->buttons->button(QDialogButtonBox::Cancel)->setText(Q(TextId::Exit));
    ui_->editFolder->setText(Q(logPath_));
    // The spin box keeps the lower bound of 400 while the user types a larger number.
    ui_->spinSize->setMinimum(static_cast<int>(handler::kMinimumLogFileSize));
    ui_->spinSize->setValue(logFileSize_);
    connect(ui_->buttonLogPath, &QPushButton::clicked, this, &CConflictDlg::OnBnClickedLogPath);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &CConflictDlg::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CConflictDlg::~CConflictDlg() = default;

// An empty result means that the choice was cancelled. The outcome of the check does not matter
// here, because accept repeats it on whatever the field holds by then.
void CConflictDlg::OnBnClickedLogPath() {
    const QString folder = CurrentFileChooser().ExistingFolder(this);
    if (folder.isEmpty()) {
        return;
    }
    CheckLogFolder(S(folder));
    // Entered even when refused, so that the user sees what was chosen.
    ui_->editFolder->setText(folder);
}

void CConflictDlg::accept() {
    const std::string folder = S(ui_->editFolder->text());
    int size = logFileSize_;
    if (!ui_->spinSize->Take(size) || !CheckLogFolder(folder)) {
        return;
    }
    // The minimum itself is allowed: with a bound of 400, 400 passes, while 399 brings the warning
    // and keeps the dialog open.
    if (size < static_cast<int>(handler::kMinimumLogFileSize)) {
        ShowCaptioned(this, Text(TextId::LogFilesSizeTooSmall), Text(TextId::OstrelCaption),
                      handler::MB_ICONWARNING);
        return;
    }
    logPath_ = folder;
    logFileSize_ = size;
    QDialog::accept();
}

// Both checks return 0 for success and an error code otherwise. The plain folder check comes
// first, so that a bad path is reported as such before any attempt to write there.
bool CConflictDlg::CheckLogFolder(const std::string& folder) {
    if (const uint32_t rc = CheckFolder(folder)) {
        handler::ReportError(HandleOf(this), nullptr, handler::REPORT_BOX, rc,
                             Text(TextId::OpeningFile), std::nullopt, Text(TextId::BadLogPath),
                             {folder});
        return false;
    }
    // The handler proves the same at its start and refuses to run without it.
    if (const uint32_t rc = handler::ProveLogFolderWritable(folder)) {
        handler::ReportError(HandleOf(this), nullptr, handler::REPORT_BOX, rc,
                             handler::Msg(handler::MessageId::WriteToLogPath), std::nullopt,
                             Text(TextId::BadLogPath), {folder});
        return false;
    }
    return true;
}

}  // namespace daskel::configuration::gui
