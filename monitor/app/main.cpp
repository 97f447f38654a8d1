/*
 * Starts the monitor: answers help and version requests, settles the log folder, then runs the
 * window until the event loop ends. The command line is parsed twice, once before Qt exists and
 * once after Qt has removed its own options, and only the second parse rejects unknown ones. The
 * exit code is 2 for an unknown option, 1 when no folder can be had or the window does not start,
 * and 0 when the user cancels the folder dialog.
 */
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <iostream>

#include "monitor/app/Alerts.h"
#include "monitor/app/MonitorBoxes.h"
#include "monitor/app/MonitorIcons.h"
#include "monitor/app/MonitorWindow.h"
#include "monitor/app/OpenDialog.h"
#include "monitor/core/LogFolderChoice.h"
#include "monitor/core/MonitorTexts.h"
#include "monitor/core/ProgramOptions.h"
#include "platform/ProgramStart.h"
#include "platform/qt/EditionTranslations.h"

int main(int argc, char** argv) {
    using namespace daskel::monitor;

    daskel::platform::IgnoreFileSizeSignal();
    // --help and --version need no display.
    const ProgramOptions early = ParseProgramOptions(argc, argv);
    if (early.help) {
        std::cout << Text(TextId::Usage);
        return 0;
    }
    if (early.version) {
        std::cout << VersionOutput();
        return 0;
    }
    // Must precede the QApplication, which picks its platform plugin while it is constructed.
    daskel::platform::SelectOffscreenWithoutDisplay();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("daskel-monitor"));
    daskel::platform::InstallEditionTranslations();
    QApplication::setWindowIcon(IconOf(MonitorIcon::Window));
    // Qt has taken its own options out of argv by now.
    const ProgramOptions options = ParseProgramOptions(argc, argv);
    if (!options.unknownOption.empty()) {
        std::cerr << Text(TextId::UnknownOption, options.unknownOption);
        return 2;
    }

    BoxReportSink reports;
    // Set before the folder is chosen, since that step can already report a failure.
    SetReportSink(&reports);

    LogFolderChoice choice = ChooseLogFolder(options.arguments);
    if (choice.next == LogFolderChoice::Next::AskUser) {
        if (!HasDisplay()) {
            std::cerr << Text(TextId::MonitorTitle) << ": " << Text(TextId::NoDisplayForLogPath)
                      << std::endl;
            return 1;
        }
        OpenDialog dialog;
        if (dialog.exec() != QDialog::Accepted) {
            return 0;
        }
        choice.folder = dialog.Path().toStdString();
    } else if (choice.next == LogFolderChoice::Next::End) {
        return 1;
    }

    SoundAlerts alerts;
    // Stands when Start() fails; otherwise the event loop's result replaces it.
    int code = 1;
    auto* window = new MonitorWindow(choice.folder, alerts);
    reports.SetWindow(window);
    if (window->Start()) {
        window->show();
        code = application.exec();
    }
    if (!window->WorkerEnded()) {
        // "Close at once": the worker ends with the process, and nothing may run the
        // destructors it still depends on.
        SetReportSink(nullptr);
        // _exit does not flush the C streams, so their pending output is written out first.
        std::fflush(nullptr);
        _exit(code);
    }
    // Deleted by hand while the application and the alerts it was given still exist; the branch
    // above has to leave it undestroyed, hence the heap.
    delete window;
    SetReportSink(nullptr);
    return code;
}
