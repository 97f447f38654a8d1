#include <unistd.h>

#include <QApplication>
#include <cstdio>

#include "handler/app/HandlerDialog.h"
#include "handler/app/QtMessageBoxSink.h"
#include "handler/app/SignalBridge.h"
#include "handler/app/TrayIcon.h"
#include "handler/log/MessageBox.h"

namespace {

// Offscreen and minimal platforms have no screen: nobody can answer a box or choose.
bool HasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace daskel::handler;
    using namespace daskel::handler::app;

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("daskel-handler"));
    // The dialog hides while the profile runs; only the end protocol ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    const bool display = HasDisplay();
    // Without a display boxes go to standard error with their default answer.
    QtMessageBoxSink boxes;
    if (display) {
        SetMessageBoxSink(&boxes);
    }

    HandlerOptions options;
    options.interactive = display;
    HandlerDialog dialog(display ? MakeTrayIcon() : std::make_unique<NoTrayIcon>(), options);
    SignalBridge stopSignals;
    QObject::connect(&stopSignals, &SignalBridge::StopRequested, &dialog,
                     &HandlerDialog::OnStopSignal);
    QObject::connect(&dialog, &HandlerDialog::Ended, &application, &QApplication::exit);

    dialog.Start();
    const int code = dialog.CurrentPhase() == HandlerDialog::Phase::Ended ? dialog.ExitCode()
                                                                          : application.exec();
    SetMessageBoxSink(nullptr);
    if (dialog.WorkerRunning()) {
        // "Close at once" or a wait that ran out: the worker ends with the process, and
        // nothing may run the destructors it still depends on.
        std::fflush(nullptr);
        _exit(code);
    }
    return code;
}
