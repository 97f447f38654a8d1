#include "monitor/app/MonitorBoxes.h"

#include <QGuiApplication>
#include <QThread>
#include <iostream>
#include <mutex>

#include "monitor/app/QtText.h"
#include "monitor/core/MonitorTexts.h"

namespace daskel::monitor {

namespace {

std::mutex g_handlerMutex;
BoxHandler g_handler;

QString Caption() {
    return QText(TextId::MonitorTitle);
}

QMessageBox::StandardButton ShowOnScreen(const BoxRequest& request) {
    QMessageBox box(
        request.icon, Caption(), request.text, request.buttons,
        request.owner != nullptr && request.owner->isVisible() ? request.owner : nullptr);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(request.defaultButton);
    if (request.systemModal) {
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    }
    const int answer = box.exec();
    // Closed without a button (Esc on a box without Cancel): the default answer.
    return box.clickedButton() != nullptr ? static_cast<QMessageBox::StandardButton>(answer)
                                          : request.defaultButton;
}

QMessageBox::StandardButton ShowOnStderr(const BoxRequest& request) {
    std::cerr << Caption().toStdString() << ": " << request.text.toStdString() << std::endl;
    return request.defaultButton;
}

}  // namespace

void SetBoxHandler(BoxHandler handler) {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    g_handler = std::move(handler);
}

bool HasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

QMessageBox::StandardButton ShowBox(const BoxRequest& request) {
    BoxRequest box = request;
    box.text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    BoxHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_handler;
    }
    if (handler) {
        return handler(box);
    }
    return HasDisplay() ? ShowOnScreen(box) : ShowOnStderr(box);
}

QMessageBox::StandardButton ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton) {
    return ShowBox(BoxRequest{owner, icon, text, buttons, defaultButton, false});
}

BoxReportSink::BoxReportSink(QObject* parent) : QObject(parent) {}

void BoxReportSink::ShowError(Owner owner, const std::string& text, bool systemModal) {
    const BoxRequest request{static_cast<QWidget*>(owner),
                             QMessageBox::Critical,
                             QString::fromStdString(text),
                             QMessageBox::Ok,
                             QMessageBox::Ok,
                             systemModal};
    if (QThread::currentThread() == thread()) {
        ShowBox(request);
        return;
    }
    QMetaObject::invokeMethod(
        this, [request] { ShowBox(request); }, Qt::BlockingQueuedConnection);
}

}  // namespace daskel::monitor
