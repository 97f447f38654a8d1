/*
 * Lets the user type or browse for a log folder and closes with success only when the folder
 * passes the checks. Both ways of entry end in the same edit field, and accept() judges whatever
 * stands there; when it refuses, the dialog stays open with the text kept.
 */
#include "monitor/app/OpenDialog.h"

#include <QFileDialog>
#include <filesystem>

#include "monitor/app/MonitorBoxes.h"
#include "monitor/app/QtText.h"
#include "monitor/core/LogFolderChoice.h"
#include "monitor/core/MonitorTexts.h"
#include "ui_OpenDialog.h"

namespace daskel::monitor {

namespace {

constexpr uint32_t kErrorPathNotFound = 3;

}  // namespace

OpenDialog::OpenDialog(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::OpenDialog>()) {
    ui_->setupUi(this);
    setWindowTitle(QText(TextId::LogPath));
    ui_->buttonBrowse->setText(QText(TextId::LogPath));
    connect(ui_->buttonBrowse, &QPushButton::clicked, this, &OpenDialog::OnBrowse);
}

OpenDialog::~OpenDialog() = default;

QString OpenDialog::Path() const {
    return ui_->editPath->text();
}

void OpenDialog::SetPath(const QString& path) {
    ui_->editPath->setText(path);
}

void OpenDialog::OnBrowse() {
    TakePickedFolder(QFileDialog::getExistingDirectory(this));
}

void OpenDialog::TakePickedFolder(const QString& folder) {
    // Cancelled: what was typed stays.
    if (folder.isEmpty()) {
        return;
    }
    std::error_code ec;
    // The error_code overload returns false for a path that cannot be queried instead of throwing.
    // After the warning the folder is still put in the field, and accept() checks it again.
    if (!std::filesystem::is_directory(folder.toStdString(), ec)) {
        ShowBox(this, QMessageBox::Warning, QText(TextId::BadLogPath));
    }
    ui_->editPath->setText(folder);
}

// QDialog::accept() is reached only by a path that is not empty, is an existing directory and
// passes IsUsableLogFolder.
void OpenDialog::accept() {
    const std::filesystem::path path = Path().toStdString();
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_directory(path, ec)) {
        ShowBox(this, QMessageBox::Warning, QText(TextId::BadLogPath));
        return;
    }
    if (!IsUsableLogFolder(path)) {
        // A relative path means a different folder for every working directory.
        ReportError(this, 0, kErrorPathNotFound, Text(TextId::OpeningFile, path.string()), {},
                    Text(TextId::BadLogPath));
        return;
    }
    QDialog::accept();
}

}  // namespace daskel::monitor
