#include "handler/app/QtMessageBoxSink.h"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QStyle>
#include <QThread>
#include <QWidget>

namespace daskel::handler::app {

namespace {

QMessageBox::Icon IconOf(uint32_t type) {
    switch (type & MB_ICON_MASK) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

struct ButtonSet {
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton first;
    QMessageBox::StandardButton second;
};

ButtonSet ButtonsOf(uint32_t type) {
    switch (type & MB_BUTTONS_MASK) {
        case MB_OKCANCEL:
            return {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, QMessageBox::Cancel};
        case MB_YESNOCANCEL:
            return {QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes,
                    QMessageBox::No};
        case MB_YESNO:
            return {QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::No};
        default:
            return {QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok};
    }
}

// The window manager writes the caption beside its title-bar buttons: a short box sized to
// its text alone has the caption cut ("dask…ation"). Room for the caption in a bold title
// font and for the buttons around it.
void MakeRoomForCaption(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        return;
    }
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int buttons = 5 * box.style()->pixelMetric(QStyle::PM_TitleBarHeight);
    const int width = QFontMetrics(font).horizontalAdvance(box.windowTitle()) + buttons;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

int AnswerOf(int button, uint32_t type) {
    switch (button) {
        case QMessageBox::Ok:
            return IDOK;
        case QMessageBox::Cancel:
            return IDCANCEL;
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        default:
            // Closed without a button (Esc on a box without Cancel): the box's default.
            return DefaultAnswer(type);
    }
}

}  // namespace

QtMessageBoxSink::QtMessageBoxSink(QObject* parent) : QObject(parent) {}

int QtMessageBoxSink::Show(WindowHandle owner, const std::string& text, const std::string& caption,
                           uint32_t type) {
    auto* widget = static_cast<QWidget*>(owner);
    if (QThread::currentThread() == thread()) {
        return ShowHere(widget, text, caption, type);
    }
    int answer = DefaultAnswer(type);
    QMetaObject::invokeMethod(
        this, [&] { answer = ShowHere(widget, text, caption, type); },
        Qt::BlockingQueuedConnection);
    return answer;
}

int QtMessageBoxSink::ShowHere(QWidget* owner, const std::string& text, const std::string& caption,
                               uint32_t type) {
    const ButtonSet set = ButtonsOf(type);
    QString body = QString::fromStdString(text);
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(IconOf(type), QString::fromStdString(caption), body, set.buttons,
                    owner && owner->isVisible() ? owner : nullptr);
    // Paths and names come from outside: never rich text.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton((type & MB_DEFBUTTON2) ? set.second : set.first);
    MakeRoomForCaption(box);
    if (type & MB_SYSTEMMODAL) {
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    }
    return AnswerOf(box.exec(), type);
}

}  // namespace daskel::handler::app
