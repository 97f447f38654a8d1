// daskel-configuration: edits the profiles and rules that daskel-handler runs.
#include <QApplication>
#include <QLocale>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configuration/core/ConfigTexts.h"
#include "configuration/core/KeyReports.h"
#include "configuration/gui/CAboutDlg.h"
#include "configuration/gui/CLumbraDlg.h"
#include "handler/app/QtMessageBoxSink.h"
#include "handler/log/ErrorReport.h"
#include "platform/Locks.h"
#include "platform/ProgramStart.h"
#include "platform/Registry.h"
#include "platform/qt/EditionTranslations.h"

namespace {

using namespace daskel;
using namespace daskel::configuration;

// Offscreen and minimal platforms have no screen: nobody can answer a box or edit.
bool HasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Why nobody can edit here: no display named at all, or a platform without a screen chosen
// through QT_QPA_PLATFORM although a display is there.
std::string NoDisplayReason() {
    if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) {
        return Text(TextId::NoDisplayVariables);
    }
    return Fill(TextId::NoDisplayPlatform, {QGuiApplication::platformName().toStdString()});
}

// --help and --version print and end; anything else on the command line is refused.
// -1 when the program goes on.
int HandleArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Text(TextId::Usage).c_str(), stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts(gui::VersionText(platform::CurrentEdition()).c_str());
            return 0;
        }
        std::fputs(Fill(TextId::UnknownOption, {argv[i]}).c_str(), stderr);
        std::fputs(Text(TextId::Usage).c_str(), stderr);
        return 2;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    platform::IgnoreFileSizeSignal();
    if (const int code = HandleArguments(argc, argv); code >= 0) {
        return code;
    }
    platform::SelectOffscreenWithoutDisplay();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("daskel-configuration"));
    platform::InstallEditionTranslations();
    handler::SetReportingProgram(ConfigurationReporting());

    const bool display = HasDisplay();
    // Without a display boxes go to standard error with their default answer.
    handler::app::QtMessageBoxSink boxes;
    if (display) {
        handler::SetMessageBoxSink(&boxes);
    }

    // One copy at a time: a second one would save over the first one's work.
    platform::ProfileLock instance;
    if (const uint32_t rc = instance.Acquire(Text(TextId::ProgramTitle))) {
        if (rc == 183) {
            handler::ShowMessage(nullptr,
                                 Fill(TextId::AllreadyStarted, {Text(TextId::ProgramTitle)}),
                                 handler::MB_ICONWARNING);
        } else {
            handler::ReportError(nullptr, nullptr, handler::REPORT_BOX, rc,
                                 Text(TextId::CreateProgrammProcessMutex));
        }
        handler::SetMessageBoxSink(nullptr);
        return 1;
    }
    if (platform::CurrentEdition() == platform::Edition::Russian) {
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        std::setlocale(LC_ALL, "ru_RU.UTF-8");
    }

    ConfigModel model;
    gui::CLumbraDlg window(model);
    int code = 1;
    if (window.OnInitDialog()) {
        if (display) {
            window.exec();
        } else {
            std::fputs(
                Fill(TextId::NoDisplay, {NoDisplayReason(), platform::RegistryDatabasePath()})
                    .c_str(),
                stderr);
            std::fputs("\n", stderr);
        }
        code = 0;
    }
    handler::SetMessageBoxSink(nullptr);
    return code;
}
