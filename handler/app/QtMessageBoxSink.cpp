#include "handler/app/QtMessageBoxSink.h"

#include <QMessageBox>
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
    if (type & MB_SYSTEMMODAL) {
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    }
    return AnswerOf(box.exec(), type);
}

}  // namespace daskel::handler::app
