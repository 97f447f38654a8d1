/*
 * Turns the program's texts, sizes, pictures and file filters into Qt's forms, and sends modal
 * dialogs and file choices through two replaceable objects. RunModal and CurrentFileChooser read a
 * global pointer at each call and fall back to a function-local static when it is null, so a
 * replacement counts from the next call on. The pointers own nothing: whoever installs an object
 * must keep it alive until another one or nullptr is set.
 */
#include "configuration/gui/GuiSupport.h"

#include <QApplication>
#include <QFileDialog>
#include <QStringList>
#include <QStyle>
#include <atomic>

#include "handler/log/ErrorReport.h"

namespace daskel::configuration::gui {

namespace {

class ExecRunner : public DialogRunner {
  public:
    int Run(QDialog& dialog) override { return dialog.exec(); }
};

class SystemFileChooser : public FileChooser {
  public:
    QString SaveFileName(QWidget* parent, const QString& initialName, const QString& filter,
                         const QString& defaultSuffix) override {
        // The empty caption leaves the title to Qt. initialName goes in as the directory argument,
        // where a path may end in a file name to preselect.
        QFileDialog dialog(parent, QString(), initialName, filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // Qt adds the suffix only to a typed name that has none: "rules" with "prx" gives
        // "rules.prx".
        dialog.setDefaultSuffix(defaultSuffix);
        // The overwrite question is the dialog's own.
        return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
    }
    QString OpenFileName(QWidget* parent, const QString& initialName, const QString& filter,
                         const QString& defaultSuffix) override {
        QFileDialog dialog(parent, QString(), initialName, filter);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // Limits the choice to one file that exists, so value(0) is the whole answer.
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setDefaultSuffix(defaultSuffix);
        return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
    }
    QString ExistingFolder(QWidget* parent) override {
        return QFileDialog::getExistingDirectory(parent);
    }
};

std::atomic<DialogRunner*> g_runner{nullptr};
std::atomic<FileChooser*> g_chooser{nullptr};

// The switch has no default, so a compiler can warn when a new Picture lacks its case. Some
// pictures share an icon: EditProfile and InputFolder look alike.
QStyle::StandardPixmap PixmapOf(Picture picture) {
    switch (picture) {
        case Picture::Program:
            return QStyle::SP_FileDialogDetailedView;
        case Picture::Save:
            return QStyle::SP_DialogSaveButton;
        case Picture::LogPath:
            return QStyle::SP_FileDialogInfoView;
        case Picture::AddRule:
            return QStyle::SP_FileIcon;
        case Picture::CopyRule:
            return QStyle::SP_FileLinkIcon;
        case Picture::EditRule:
        case Picture::Edit:
            return QStyle::SP_FileDialogContentsView;
        case Picture::DeleteRule:
            return QStyle::SP_TrashIcon;
        case Picture::MakeFirst:
            return QStyle::SP_MediaSkipBackward;
        case Picture::MoveUp:
            return QStyle::SP_ArrowUp;
        case Picture::MoveDown:
            return QStyle::SP_ArrowDown;
        case Picture::MakeLast:
            return QStyle::SP_MediaSkipForward;
        case Picture::AddProfile:
            return QStyle::SP_FileDialogNewFolder;
        case Picture::EditProfile:
            return QStyle::SP_DirOpenIcon;
        case Picture::DeleteProfile:
            return QStyle::SP_DialogDiscardButton;
        case Picture::ExportRules:
            return QStyle::SP_ArrowForward;
        case Picture::ImportRules:
            return QStyle::SP_ArrowBack;
        case Picture::Add:
            return QStyle::SP_DialogApplyButton;
        case Picture::Remove:
            return QStyle::SP_DialogCancelButton;
        case Picture::InputFolder:
            return QStyle::SP_DirOpenIcon;
        case Picture::OutputFolder:
            return QStyle::SP_DirLinkIcon;
        case Picture::ErrorFolder:
            return QStyle::SP_DirIcon;
        case Picture::Certificates:
            return QStyle::SP_ComputerIcon;
        case Picture::SecondFolder:
            return QStyle::SP_DirClosedIcon;  // the style draws no "open link folder"
        case Picture::Program_File:
            return QStyle::SP_MediaPlay;
        case Picture::Information:
        case Picture::About:
            return QStyle::SP_MessageBoxInformation;
        case Picture::Warning:
            return QStyle::SP_MessageBoxWarning;
        case Picture::Error:
            return QStyle::SP_MessageBoxCritical;
    }
    // Reached only by a value outside the enumerators, since every named Picture returns above.
    return QStyle::SP_CustomBase;
}

}  // namespace

QSize DialogUnits(const QFontMetrics& font, QSize units) {
    const int letters = font.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // letters / 26 is twice the average width of the 52 letters; adding 1 before halving rounds up
    // an odd value. With 390 pixels: 15, then 16 / 2 = 8.
    const int width = (letters / 26 + 1) / 2;
    const int height = font.height();
    // Adding half the divisor rounds to the nearest pixel for sizes from zero up: 25 units at
    // width 7 give (175 + 2) / 4 = 44, for 43.75.
    return {(units.width() * width + 2) / 4, (units.height() * height + 4) / 8};
}

QString Whole(const std::string& text) {
    // No space replaces a break, so this suits breaks inside a word; two words parted only by a
    // break would run together.
    return Q(text).remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
}

int ShowMessage(QWidget* owner, const std::string& text, uint32_t type) {
    return handler::ShowMessage(HandleOf(owner), text, type);
}

int ShowCaptioned(QWidget* owner, const std::string& text, const std::string& caption,
                  uint32_t type) {
    // Goes straight to the current sink because the caption is the caller's own.
    return handler::CurrentMessageBoxSink().Show(HandleOf(owner), text, caption, type);
}

QIcon IconOf(Picture picture) {
    return QApplication::style()->standardIcon(PixmapOf(picture));
}

int RunModal(QDialog& dialog) {
    static ExecRunner exec;
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // stores a new one between them.
    DialogRunner* runner = g_runner.load();
    return (runner ? *runner : static_cast<DialogRunner&>(exec)).Run(dialog);
}

void SetDialogRunner(DialogRunner* runner) {
    g_runner.store(runner);
}

FileChooser& CurrentFileChooser() {
    static SystemFileChooser system;
    FileChooser* chooser = g_chooser.load();
    return chooser ? *chooser : system;
}

void SetFileChooser(FileChooser* chooser) {
    g_chooser.store(chooser);
}

QString FileFilter(const std::string& kind, const std::string& extension) {
    const QString spec = Q(Fill(TextId::FileFilterFormat, {kind, extension, extension}));
    // The closing "||" yields empty parts, dropped here so that the rest pairs up as description,
    // pattern, description, pattern.
    const QStringList parts = spec.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList entries;
    // Takes the descriptions and skips the patterns, as Qt reads the pattern from the brackets.
    // "Profiles (*.prx)|*.prx|All files (*.*)|*.*||" gives parts 0 and 2: "Profiles (*.prx);;All
    // files (*)". A last description without a pattern is left out.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i];
        description.replace(QStringLiteral("(*.*)"), QStringLiteral("(*)"));
        entries << description;
    }
    return entries.join(QStringLiteral(";;"));
}

}  // namespace daskel::configuration::gui
