/*
 * Sends each message box one of three ways: to an installed handler, to a Qt box on screen, or to
 * standard error with the default answer. ShowBox blocks until there is an answer, while OpenBox
 * returns and delivers it through a callback. BoxReportSink builds on both: a report from its own
 * thread uses ShowBox, one from another thread is queued to OpenBox while the caller waits. The
 * handler is guarded by a mutex and the offscreen switch is atomic, as they may be read and set
 * from different threads.
 */
#include "monitor/app/MonitorBoxes.h"

#include <QGuiApplication>
#include <QThread>
#include <atomic>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>

#include "monitor/app/QtText.h"
#include "monitor/core/MonitorTexts.h"

namespace daskel::monitor {

namespace {

std::mutex g_handlerMutex;
BoxHandler g_handler;
std::atomic<bool> g_offscreenBoxes{false};

QString Caption() {
    return QText(TextId::MonitorTitle);
}

// Returns a copy so that the lock is released before the handler runs; a handler that calls
// SetBoxHandler or ShowBox would otherwise block on the mutex its own thread holds.
BoxHandler CurrentHandler() {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    return g_handler;
}

BoxRequest Prepared(const BoxRequest& request) {
    BoxRequest box = request;
    box.text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return box;
}

bool OnScreen() {
    return g_offscreenBoxes || HasDisplay();
}

QMessageBox* MakeBox(const BoxRequest& request) {
    // A hidden owner is not used as parent; the box then stands as a window of its own.
    auto* box = new QMessageBox(
        request.icon, Caption(), request.text, request.buttons,
        request.owner != nullptr && request.owner->isVisible() ? request.owner : nullptr);
    // Qt's default would detect markup and render it, so a name containing tags would not appear
    // as written.
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(request.defaultButton);
    if (request.systemModal) {
        box->setWindowModality(Qt::ApplicationModal);
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
    }
    return box;
}

QMessageBox::StandardButton ShowOnScreen(const BoxRequest& request) {
    std::unique_ptr<QMessageBox> box(MakeBox(request));
    const int answer = box->exec();
    // Closed without a button (Esc on a box without Cancel): the default answer.
    return box->clickedButton() != nullptr ? static_cast<QMessageBox::StandardButton>(answer)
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

void ShowBoxesOffscreen(bool show) {
    g_offscreenBoxes = show;
}

bool HasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

QMessageBox::StandardButton ShowBox(const BoxRequest& request) {
    const BoxRequest box = Prepared(request);
    if (const BoxHandler handler = CurrentHandler()) {
        return handler(box);
    }
    return OnScreen() ? ShowOnScreen(box) : ShowOnStderr(box);
}

void OpenBox(const BoxRequest& request, std::function<void(QMessageBox::StandardButton)> done) {
    const BoxRequest prepared = Prepared(request);
    if (const BoxHandler handler = CurrentHandler()) {
        done(handler(prepared));
        return;
    }
    if (!OnScreen()) {
        done(ShowOnStderr(prepared));
        return;
    }
    QMessageBox* box = MakeBox(prepared);
    // Nobody holds the box after this function returns, so it deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (!prepared.systemModal) {
        box->setWindowModality(Qt::NonModal);  // a message box is modal unless told
    }
    // Answered once: by a button, or by the box's end (closed, or gone with the program).
    auto answer =
        std::make_shared<std::function<void(QMessageBox::StandardButton)>>(std::move(done));
    const QMessageBox::StandardButton byDefault = prepared.defaultButton;
    // The function is shared by both connections and emptied after its call, so the destruction
    // that follows a normal close finds nothing left to answer.
    QObject::connect(box, &QMessageBox::finished, box, [box, answer, byDefault] {
        if (*answer) {
            // Without a clicked button this yields NoButton, which is replaced by the default
            // answer.
            const auto button = box->standardButton(box->clickedButton());
            (*answer)(button != QMessageBox::NoButton ? button : byDefault);
            *answer = nullptr;
        }
    });
    // Uses only captured values, because the object is no longer a QMessageBox when destroyed is
    // emitted.
    QObject::connect(box, &QObject::destroyed, [answer, byDefault] {
        if (*answer) {
            (*answer)(byDefault);
            *answer = nullptr;
        }
    });
    box->show();
}

QMessageBox::StandardButton ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton) {
    return ShowBox(BoxRequest{owner, icon, text, buttons, defaultButton, false});
}

BoxReportSink::BoxReportSink(QObject* parent) : QObject(parent) {}

void BoxReportSink::ShowError(Owner owner, const std::string& text, bool systemModal) {
    // The cast requires that callers pass a QWidget pointer, or null, as the owner.
    const BoxRequest request{static_cast<QWidget*>(owner),
                             QMessageBox::Critical,
                             QString::fromStdString(text),
                             QMessageBox::Ok,
                             QMessageBox::Ok,
                             systemModal};
    // Compares with the thread this object lives in, so the sink must belong to the window thread
    // for its boxes to open there.
    if (QThread::currentThread() == thread()) {
        ShowBox(request);
        return;
    }
    // The worker waits until its box is closed; the window goes on meanwhile. A box that
    // never opens (the program ends first) lets it go on too.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> waited = closed->get_future();
    // Queued, so the box opens only when the event loop of the sink's thread gets to it.
    QMetaObject::invokeMethod(
        this,
        [this, request, closed] {
            // The captured request is const in here, hence the copy. window_ is read at this
            // point, on the sink's thread, so that the owner is the window as it exists when the
            // box opens.
            BoxRequest owned = request;
            if (owned.owner == nullptr) {
                owned.owner = window_;
            }
            // A second set_value would throw, so this depends on OpenBox giving its answer just
            // once.
            OpenBox(owned, [closed](QMessageBox::StandardButton) { closed->set_value(); });
        },
        Qt::QueuedConnection);
    waited.wait();
}

}  // namespace daskel::monitor
