/*
 * Keeps the interface painting while a long call runs: RunWhileWaiting shows the window, starts
 * the worker and spins a local event loop until the worker ends it. Finish() then clears working_,
 * which until that point makes reject() do nothing.
 */
#include "configuration/gui/AwaitDlg.h"

#include <QEventLoop>
#include <QMetaObject>
#include <thread>

#include "configuration/gui/GuiSupport.h"
#include "ui_AwaitDlg.h"

namespace daskel::configuration::gui {

AwaitDlg::AwaitDlg(QWidget* owner, const std::string& waitText)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint), ui_(std::make_unique<Ui::AwaitDlg>()) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("AwaitDlg"));
    ui_->labelWait->setText(Q(waitText));
    setWindowModality(Qt::ApplicationModal);
}

AwaitDlg::~AwaitDlg() = default;

QString AwaitDlg::WaitText() const {
    return ui_->labelWait->text();
}

void AwaitDlg::Finish() {
    working_ = false;
    done(Accepted);
}

void AwaitDlg::reject() {
    if (!working_) {
        QDialog::reject();
    }
}

void RunWhileWaiting(QWidget* owner, const std::string& waitText,
                     const std::function<void()>& work) {
    AwaitDlg wait(owner, waitText);
    // The size must be final before the move, which centres by width and height.
    wait.adjustSize();
    if (owner != nullptr) {
        const QRect frame = owner->frameGeometry();
        wait.move(frame.left() + frame.width() / 2 - wait.width() / 2,
                  frame.top() + frame.height() / 2 - wait.height() / 2);
    }
    wait.show();
    QEventLoop loop;
    // The quit is queued to the loop's thread, so it is not lost when work() ends before exec()
    // has begun. work() must not throw: an exception leaving the thread ends the program.
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // The wait window is modal: clicks elsewhere are held, painting goes on.
    loop.exec();
    worker.join();
    wait.Finish();
}

}  // namespace daskel::configuration::gui
