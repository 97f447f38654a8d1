#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "handler/app/AppTexts.h"
#include "handler/app/CommandLine.h"
#include "handler/app/HandlerDialog.h"
#include "handler/app/QtMessageBoxSink.h"
#include "handler/app/SignalBridge.h"
#include "handler/app/TrayIcon.h"
#include "handler/log/MessageBox.h"
#include "platform/ProgramStart.h"
#include "platform/qt/EditionTranslations.h"

namespace {

// Offscreen and minimal platforms have no screen: nobody can answer a box or choose.
bool HasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// Answers --help and --version; false when the line asks for neither.
bool AnswerInformation(const daskel::handler::app::CommandLine& line) {
    using daskel::handler::app::CommandLine;
    if (line.action == CommandLine::Action::Help) {
        std::fputs(daskel::handler::app::UsageText(daskel::platform::CurrentEdition()).c_str(),
                   stdout);
        return true;
    }
    if (line.action == CommandLine::Action::Version) {
        const std::string version =
            daskel::handler::app::VersionText(daskel::platform::CurrentEdition());
        std::printf("%s\n", version.c_str());
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace daskel::handler;
    using namespace daskel::handler::app;

    // First of all: a stop signal that comes while the program starts ends it with its stop
    // record, never by the signal's default.
    CatchStopSignals();
    daskel::platform::IgnoreFileSizeSignal();
    // Answered before Qt starts, so that they need no display at all.
    const std::vector<std::string> given(argv + 1, argv + argc);
    if (AsksForHelpOrVersion(given) && AnswerInformation(ParseCommandLine(given))) {
        return 0;
    }
    daskel::platform::SelectOffscreenWithoutDisplay();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("daskel-handler"));
    daskel::platform::InstallEditionTranslations();
    // The dialog hides while the profile runs; only the end protocol ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // What is left once Qt has taken its own options.
    std::vector<std::string> args;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        args.push_back(arguments[i].toStdString());
    }
    const CommandLine line = ParseCommandLine(args);
    if (line.action == CommandLine::Action::Refuse) {
        std::fprintf(stderr, "daskel-handler: %s\n\n%s", line.refusal.c_str(),
                     UsageText(daskel::platform::CurrentEdition()).c_str());
        return 2;
    }
    if (AnswerInformation(line)) {
        return 0;
    }

    const bool display = HasDisplay();
    // Without a display boxes go to standard error with their default answer.
    QtMessageBoxSink boxes;
    if (display) {
        SetMessageBoxSink(&boxes);
    }

    HandlerOptions options;
    options.interactive = display;
    options.profile = line.profile;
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
