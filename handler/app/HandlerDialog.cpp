#include "handler/app/HandlerDialog.h"

#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QStyle>
#include <cstdio>
#include <system_error>

#include "handler/app/AboutDialog.h"
#include "handler/app/HandlerResources.h"
#include "handler/app/HandlerStartup.h"
#include "handler/app/QtMessageBoxSink.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ProfileName.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/Text.h"
#include "platform/Unicode.h"
#include "ui_HandlerDialog.h"

namespace daskel::handler::app {

namespace {

constexpr uint32_t kErrorInvalidName = 123;
constexpr int kExitFailure = 1;

QString Q(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

void ReportWithEventLog(WindowHandle owner, uint32_t code, const std::string& format,
                        const std::string& argument = {}) {
    OpenEventSource();
    ReportError(owner, nullptr, REPORT_BOX | REPORT_EVENT_LOG, code, format, std::nullopt, {},
                {argument});
    CloseEventSource();
}

MessageId CriticalTextOf(StopKind kind) {
    switch (kind) {
        case StopKind::ProfileKey:
            return MessageId::CriticalProfileRegisterKey;
        case StopKind::LogWrite:
            return MessageId::CriticalWriteToLog;
        case StopKind::RecoveryJournal:
            return MessageId::CriticalRecoveryJournal;
        default:
            return MessageId::CriticalCryptocontextInitialization;
    }
}

}  // namespace

HandlerDialog::HandlerDialog(std::unique_ptr<TrayIcon> tray, HandlerOptions options,
                             QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::HandlerDialog>()),
      tray_(std::move(tray)),
      options_(std::move(options)) {
    InitHandlerResources();
    ui_->setupUi(this);
    state_.MainWindow = this;
    waitTimer_.setSingleShot(true);
    connect(&waitTimer_, &QTimer::timeout, this, &HandlerDialog::OnWaitTimeout);
    connect(ui_->comboProfile, &QComboBox::activated, this, &HandlerDialog::OnSelchangeProfile);
    connect(ui_->buttonOk, &QPushButton::clicked, this, &HandlerDialog::OnChooseProfile);
    connect(ui_->buttonCancel, &QPushButton::clicked, this, &HandlerDialog::reject);
    connect(ui_->buttonAbout, &QPushButton::clicked, this, &HandlerDialog::OnAbout);
    connect(tray_.get(), &TrayIcon::MenuRequested, this, &HandlerDialog::OnTrayMenuRequested);
}

HandlerDialog::~HandlerDialog() {
    if (worker_.joinable()) {
        state_.ProfileMutex.Request();
        worker_.join();
    }
    tray_->Remove();
}

void HandlerDialog::Start() {
    state_.WorkerInitialized = 0;
    ui_->buttonCancel->setText(Q(Msg(MessageId::Exit)));
    ui_->buttonAbout->setText(Q(Msg(MessageId::AboutProgramm)));
    ui_->labelChoose->setText(Q(Msg(MessageId::ChooseProfile)));
    setWindowTitle(Q(Msg(MessageId::ProgramTitle)));
    setWindowIcon(QIcon(QStringLiteral(":/handler/handler-32.png")));
    // Without a display there is nobody to show it to; a profile named on the command line
    // needs no choice.
    if (options_.interactive && options_.profile.empty()) {
        show();
    }

    StartupResult startup;
    if (!RunStartupChecks(Owner(), options_.csProfileQuery, startup)) {
        EndDialog(kExitFailure);
        return;
    }
    state_.LogFolder = startup.LogFolder.string();
    SetLogSizeLimit(startup.LogSizeLimit);
    state_.ProfileList = startup.ProfileList;
    if (startup.FirstRunProfileCreated) {
        std::fprintf(stderr, "%s\n", Msg(MessageId::FirstRunProfileCreated).c_str());
    }

    for (const std::string& name : state_.ProfileList) {
        ui_->comboProfile->addItem(Q(name));
    }
    ui_->comboProfile->setCurrentIndex(-1);

    if (!options_.profile.empty()) {
        StartNamedProfile();
        return;
    }
    if (state_.ProfileList.size() == 1) {
        StartProfile(state_.ProfileList.front(), true);
        return;
    }
    if (!options_.interactive) {
        // Nobody can choose: say which profiles there are, where an operator looks.
        RefuseStart(FillPlaceholders(Msg(MessageId::NoDisplayForChoice), {ProfileNames()}));
        return;
    }
    phase_ = Phase::Choosing;
}

std::string HandlerDialog::ProfileNames() const {
    std::string names;
    for (const std::string& name : state_.ProfileList) {
        names += names.empty() ? name : ", " + name;
    }
    return platform::EscapeControls(names);
}

void HandlerDialog::RefuseStart(const std::string& text) {
    OpenEventSource();
    WriteEventLog(text);
    CloseEventSource();
    ShowMessage(Owner(), text, MB_ICONERROR);
    CloseConfigKey();
    EndDialog(kExitFailure);
}

void HandlerDialog::StartNamedProfile() {
    // The store compares key names without regard to case; the stored spelling is used.
    const std::string folded = platform::FoldCase(options_.profile);
    const std::string* found = nullptr;
    for (const std::string& name : state_.ProfileList) {
        if (name == options_.profile) {
            found = &name;
            break;
        }
        if (found == nullptr && platform::FoldCase(name) == folded) {
            found = &name;
        }
    }
    if (found == nullptr) {
        RefuseStart(FillPlaceholders(Msg(MessageId::ProfileNotFound),
                                     {platform::EscapeControls(options_.profile), ProfileNames()}));
        return;
    }
    StartProfile(*found, true);
}

bool HandlerDialog::WorkerRunning() const {
    return worker_.joinable() && !workerDone_;
}

void HandlerDialog::PostHideDialog() {
    QMetaObject::invokeMethod(this, &HandlerDialog::OnHideDialog, Qt::QueuedConnection);
}

void HandlerDialog::PostHandlerStopped(uint32_t code, StopKind kind) {
    QMetaObject::invokeMethod(
        this, [this, code, kind] { OnHandlerStopped(code, static_cast<uint32_t>(kind)); },
        Qt::QueuedConnection);
}

WindowHandle HandlerDialog::Owner() const {
    return HandleOf(const_cast<HandlerDialog*>(this));
}

void HandlerDialog::OnSelchangeProfile(int index) {
    if (index < 0 || static_cast<size_t>(index) >= state_.ProfileList.size()) {
        return;
    }
    chosen_ = state_.ProfileList[static_cast<size_t>(index)];
    ui_->buttonOk->setEnabled(true);
}

void HandlerDialog::OnChooseProfile() {
    if (phase_ != Phase::Choosing || !isVisible() || chosen_.empty()) {
        return;
    }
    StartProfile(chosen_, false);
}

void HandlerDialog::StartProfile(const std::string& profile, bool automatic) {
    auto refuse = [&] {
        if (automatic) {
            CloseConfigKey();
            EndDialog(kExitFailure);
        }
    };
    // The name becomes a lock name and log file names: refuse what cannot be one.
    if (!IsValidProfileName(profile)) {
        ReportWithEventLog(Owner(), kErrorInvalidName, Msg(MessageId::ProfileNameNotAllowed),
                           profile);
        refuse();
        return;
    }

    state_.CurrentProfile = profile;
    const uint32_t rc = lock_.Acquire(ProfileLockName(profile));
    if (rc == kErrorAlreadyExists) {
        const std::string text =
            FillPlaceholders(Msg(MessageId::ProfileAllreadyOpened), &profile, 1);
        ShowMessage(Owner(), text, MB_ICONWARNING);
        refuse();
        return;
    }
    if (rc != 0) {
        ReportWithEventLog(Owner(), rc, Msg(MessageId::CreateMutex));
        refuse();
        return;
    }
    state_.ProfileMutex.Reset();

    if (!automatic) {
        hide();
    }
    const uint32_t trayRc = tray_->Add(QIcon(QStringLiteral(":/handler/handler-32.png")),
                                       TrayTip(Q(Msg(MessageId::TrayTipPrefix)), Q(profile)));
    if (trayRc != 0) {
        ReportWithEventLog(Owner(), trayRc, Msg(MessageId::CreateTrayIcon));
        lock_.Release();
        CloseConfigKey();
        EndDialog(kExitFailure);
        return;
    }
    if (automatic) {
        CloseConfigKey();
    }

    // Which store, profile and log folder this run uses, where an operator looks first: a
    // mistyped DASKEL_REGISTRY shows here.
    std::fprintf(stderr, "%s\n",
                 FillPlaceholders(Msg(MessageId::RunningWith),
                                  {platform::EscapeControls(profile), ConfigStoreName(),
                                   platform::EscapeControls(state_.LogFolder)})
                     .c_str());
    workerDone_ = false;
    try {
        worker_ = std::thread([this] {
            options_.worker(state_);
            workerDone_ = true;
            QMetaObject::invokeMethod(this, &HandlerDialog::OnWorkerFinished, Qt::QueuedConnection);
        });
    } catch (const std::system_error& e) {
        ReportWithEventLog(Owner(), platform::WindowsCodeFromErrno(e.code().value()),
                           Msg(MessageId::StartWorker));
        tray_->Remove();
        lock_.Release();
        EndDialog(kExitFailure);
        return;
    }
    phase_ = Phase::Running;
}

void HandlerDialog::OnHideDialog() {
    if (phase_ != Phase::Ended) {
        hide();
    }
}

void HandlerDialog::OnTrayMenuRequested() {
    if (state_.WorkerInitialized != 1 || phase_ == Phase::Ended) {
        return;
    }
    if (trayMenu_) {
        trayMenu_->close();
    }
    trayMenu_ = new QMenu(this);
    trayMenu_->setAttribute(Qt::WA_DeleteOnClose);
    QAction* exit = trayMenu_->addAction(Q(Msg(MessageId::Exit)));
    exit->setEnabled(true);
    connect(exit, &QAction::triggered, this, &HandlerDialog::OnExit, Qt::QueuedConnection);
    trayMenu_->popup(QCursor::pos());
}

void HandlerDialog::OnExit() {
    if (phase_ != Phase::Running && phase_ != Phase::Stopping) {
        return;
    }
    if (state_.WorkerIdle == 1) {
        BeginStop(IDYES, false);
        return;
    }
    const int answer = ShowMessage(Owner(), Msg(MessageId::PerformingOperationQuestion),
                                   MB_YESNOCANCEL | MB_ICONQUESTION);
    // The worker may have ended while the question was open.
    if (phase_ != Phase::Running && phase_ != Phase::Stopping) {
        return;
    }
    // Any answer but Yes, No and Cancel waits like an idle worker.
    BeginStop(answer, answer == IDYES);
}

void HandlerDialog::OnStopSignal() {
    if (phase_ == Phase::Starting || phase_ == Phase::Choosing) {
        EndDialog(0);
        return;
    }
    if (phase_ == Phase::Running || phase_ == Phase::Stopping) {
        BeginStop(IDYES, state_.WorkerIdle != 1);
    }
}

void HandlerDialog::BeginStop(int answer, bool keepRunningOnTimeout) {
    if (answer == IDCANCEL) {
        return;
    }
    state_.ProfileMutex.Request();
    if (answer == IDNO) {
        // Closing at once: a worker still running ends with the process.
        tray_->Remove();
        EndDialog(0);
        return;
    }
    keepRunningOnTimeout_ = keepRunningOnTimeout;
    phase_ = Phase::ExitWaiting;
    if (workerDone_) {
        JoinWorker();
        tray_->Remove();
        EndDialog(0);
        return;
    }
    waitTimer_.start(options_.workerWait);
}

void HandlerDialog::OnHandlerStopped(uint32_t code, uint32_t kind) {
    // During an Exit wait the thread's end finishes the program.
    if (phase_ != Phase::Running && phase_ != Phase::Stopping) {
        return;
    }
    stopCode_ = code;
    stopKind_ = static_cast<StopKind>(kind);
    phase_ = Phase::EndWaiting;
    if (workerDone_) {
        FinishWorkerEnd();
        return;
    }
    waitTimer_.start(options_.workerWait);
}

void HandlerDialog::FinishWorkerEnd() {
    waitTimer_.stop();
    JoinWorker();
    if (stopKind_ != StopKind::Normal) {
        // With what the worker's last record said, so that standard error tells it too.
        std::optional<std::string_view> description;
        if (!state_.StopDescription.empty()) {
            description = state_.StopDescription;
        }
        ReportError(Owner(), nullptr, REPORT_BOX | REPORT_SYSTEM_MODAL, stopCode_,
                    Msg(CriticalTextOf(stopKind_)), description, state_.StopDetail);
        if (phase_ == Phase::Ended) {
            return;
        }
    }
    tray_->Remove();
    EndDialog(stopKind_ == StopKind::Normal ? 0 : kExitFailure);
}

void HandlerDialog::OnWorkerFinished() {
    JoinWorker();
    if (phase_ == Phase::ExitWaiting) {
        waitTimer_.stop();
        tray_->Remove();
        EndDialog(0);
    } else if (phase_ == Phase::EndWaiting) {
        FinishWorkerEnd();
    } else if (phase_ == Phase::Running || phase_ == Phase::Stopping) {
        // The end message comes before the thread ends; a worker gone without one must
        // not leave the program waiting for it forever.
        tray_->Remove();
        EndDialog(phase_ == Phase::Stopping ? 0 : kExitFailure);
    }
}

void HandlerDialog::OnWaitTimeout() {
    if (phase_ == Phase::EndWaiting) {
        FinishWorkerEnd();
        return;
    }
    if (phase_ != Phase::ExitWaiting) {
        return;
    }
    const bool keepRunning = keepRunningOnTimeout_;
    // Set first: the box below runs a nested event loop in which the worker may end.
    phase_ = keepRunning ? Phase::Stopping : Phase::ExitWaiting;
    const std::string text = Msg(MessageId::TimeoutForHandlerToClose);
    ReportError(Owner(), nullptr, REPORT_BOX | REPORT_SYSTEM_MODAL, 0, text, text);
    if (keepRunning || phase_ == Phase::Ended) {
        return;
    }
    tray_->Remove();
    EndDialog(0);
}

void HandlerDialog::OnAbout() {
    AboutDialog about(this);
    about.exec();
}

void HandlerDialog::reject() {
    // The Exit button, Esc and the close box end the program only while choosing.
    if (isVisible() && (phase_ == Phase::Choosing || phase_ == Phase::Starting)) {
        EndDialog(0);
    }
}

void HandlerDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
    reject();
}

void HandlerDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    const int scroll = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const QSize ok = ui_->buttonOk->size();
    setMinimumSize(2 * (ok.width() + 2 * scroll), 6 * ok.height() + 2 * scroll);
}

void HandlerDialog::JoinWorker() {
    if (worker_.joinable() && workerDone_) {
        worker_.join();
    }
}

void HandlerDialog::EndDialog(int exitCode) {
    if (phase_ == Phase::Ended) {
        return;
    }
    phase_ = Phase::Ended;
    exitCode_ = exitCode;
    waitTimer_.stop();
    if (trayMenu_) {
        trayMenu_->close();
    }
    hide();
    // A worker that still runs keeps the profile until the process is gone.
    if (!WorkerRunning()) {
        lock_.Release();
    }
    emit Ended(exitCode);
}

}  // namespace daskel::handler::app
