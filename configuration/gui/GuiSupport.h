// What every dialog of the configuration program shares: text conversions, the icons, and
// the two seams that tests replace so that nothing waits for a person: how a dialog is run
// modally and how files and folders are chosen.
#pragma once

#include <QDialog>
#include <QFontMetrics>
#include <QIcon>
#include <QSize>
#include <QString>
#include <functional>
#include <string>

#include "configuration/core/ConfigTexts.h"
#include "handler/log/MessageBox.h"

class QWidget;

namespace daskel::configuration::gui {

inline QString Q(const std::string& text) {
    return QString::fromStdString(text);
}
inline QString Q(TextId id) {
    return QString::fromStdString(Text(id));
}
inline std::string S(const QString& text) {
    return text.toStdString();
}
// Message texts keep CR LF; widgets want LF.
inline QString Lines(const std::string& text) {
    return Q(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The engine's handle of a widget, for the owner of a box.
inline handler::WindowHandle HandleOf(QWidget* widget) {
    return widget;
}
// A box with the program's title: text with the box type, the answer returned.
int ShowMessage(QWidget* owner, const std::string& text, uint32_t type);
// The same with a caption of its own.
int ShowCaptioned(QWidget* owner, const std::string& text, const std::string& caption,
                  uint32_t type);

// A size in dialog units in pixels of the font: a horizontal unit is a quarter of the font's
// average character width (of the Latin letters, rounded as the original platform does), a
// vertical one an eighth of its height.
QSize DialogUnits(const QFontMetrics& font, QSize units);

// The text of a label whose line breaks only fitted it to the narrow place the original form
// had: shown whole, the breaks taken out ("Descrip\ntion" is "Description").
QString Whole(const std::string& text);

// The pictures of the program's buttons and windows.
enum class Picture {
    Program,
    Save,
    LogPath,
    AddRule,
    CopyRule,
    EditRule,
    DeleteRule,
    MakeFirst,
    MoveUp,
    MoveDown,
    MakeLast,
    AddProfile,
    EditProfile,
    DeleteProfile,
    ExportRules,
    ImportRules,
    Add,
    Edit,
    Remove,
    InputFolder,
    OutputFolder,
    ErrorFolder,
    Certificates,
    SecondFolder,
    Program_File,
    Information,
    Warning,
    Error,
    About,
};
QIcon IconOf(Picture picture);

// Runs a dialog modally and returns its result.
class DialogRunner {
  public:
    virtual ~DialogRunner() = default;
    virtual int Run(QDialog& dialog) = 0;
};
// exec(), unless a test installed its own runner.
int RunModal(QDialog& dialog);
void SetDialogRunner(DialogRunner* runner);  // nullptr restores exec()

// The file and folder pickers. A picker that is cancelled gives an empty text.
class FileChooser {
  public:
    virtual ~FileChooser() = default;
    // filter is in Qt's form ("Profiles (*.prx);;All files (*)").
    virtual QString SaveFileName(QWidget* parent, const QString& initialName, const QString& filter,
                                 const QString& defaultSuffix) = 0;
    virtual QString OpenFileName(QWidget* parent, const QString& initialName, const QString& filter,
                                 const QString& defaultSuffix) = 0;
    virtual QString ExistingFolder(QWidget* parent) = 0;
};
FileChooser& CurrentFileChooser();
void SetFileChooser(FileChooser* chooser);  // nullptr restores the system's pickers

// The filter of the file pickers for one kind of file: "<kind> (*.<ext>);;All files (*)", from
// the edition's text "%s (*.%s)|*.%s|All files (*.*)|*.*||" (all files match "*" here: names
// need no dot).
QString FileFilter(const std::string& kind, const std::string& extension);

}  // namespace daskel::configuration::gui
