// The handler's main dialog: start-up, the profile choice, the profile lock, the tray icon
// and the protocol that stops the worker and ends the program. The dialog never blocks its
// thread: every wait for the worker runs on a timer.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "handler/app/TrayIcon.h"
#include "handler/config/FirstRunProfile.h"
#include "handler/engine/HandlerThread.h"
#include "platform/Locks.h"

namespace Ui {
class HandlerDialog;
}

namespace daskel::handler::app {

struct HandlerOptions {
    // False without a display: nobody can choose a profile, so several profiles end the
    // program with a message.
    bool interactive = true;
    // How long the window waits for the worker at exit and at the worker's end.
    std::chrono::milliseconds workerWait{10000};
    std::function<void(HandlerState&)> worker = HandlerThreadProc;
    DefaultCsProfileQuery csProfileQuery = QueryDefaultCsProfile;
    // --profile: this profile is started without the chooser; empty: chosen as usual.
    std::string profile;
};

class HandlerDialog : public QDialog, public HandlerWindow {
    Q_OBJECT
  public:
    enum class Phase {
        Starting,     // before the start-up checks have run
        Choosing,     // several profiles: waiting for the user's choice
        Running,      // lock held, worker started
        ExitWaiting,  // Exit asked the worker to stop; waiting for it
        Stopping,     // that wait ran out after "Yes": the worker's end message ends us
        EndWaiting,   // the worker's end message came; waiting for the thread
        Ended,
    };

    HandlerDialog(std::unique_ptr<TrayIcon> tray, HandlerOptions options,
                  QWidget* parent = nullptr);
    ~HandlerDialog() override;

    // Shows the dialog and runs the start-up; emits Ended when the program must end.
    void Start();

    Phase CurrentPhase() const { return phase_; }
    int ExitCode() const { return exitCode_; }
    // True while the worker thread has not finished (also after the dialog ended).
    bool WorkerRunning() const;
    // True while a wait for the worker is timed: its time-out will act.
    bool WaitTimed() const { return waitTimer_.isActive(); }
    const HandlerState& State() const { return state_; }
    TrayIcon& Tray() { return *tray_; }
    // The tray menu while it is open.
    QMenu* TrayMenu() const { return trayMenu_; }

    // HandlerWindow: called from the worker thread.
    void PostHideDialog() override;
    void PostHandlerStopped(uint32_t code, StopKind kind) override;
    WindowHandle Owner() const override;

  public slots:
    void OnSelchangeProfile(int index);
    void OnChooseProfile();
    void OnTrayMenuRequested();
    void OnExit();
    // SIGTERM, SIGINT: Exit, waiting for the current task without asking.
    void OnStopSignal();
    void OnAbout();

  signals:
    void Ended(int exitCode);

  protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private slots:
    void OnHideDialog();
    void OnHandlerStopped(uint32_t code, uint32_t kind);
    void OnWorkerFinished();
    void OnWaitTimeout();

  private:
    void StartProfile(const std::string& profile, bool automatic);
    // --profile: that profile, or the end with a message naming the profiles there are.
    void StartNamedProfile();
    // Ends the start with text in a box (standard error without a display) and the event log.
    void RefuseStart(const std::string& text);
    std::string ProfileNames() const;
    // Asks the worker to stop after the answer to the Exit question.
    void BeginStop(int answer, bool keepRunningOnTimeout);
    void FinishWorkerEnd();
    void JoinWorker();
    void EndDialog(int exitCode);

    std::unique_ptr<Ui::HandlerDialog> ui_;
    std::unique_ptr<TrayIcon> tray_;
    HandlerOptions options_;
    HandlerState state_;
    platform::ProfileLock lock_;
    std::string chosen_;
    std::thread worker_;
    std::atomic<bool> workerDone_{false};
    QTimer waitTimer_;
    QPointer<QMenu> trayMenu_;
    Phase phase_ = Phase::Starting;
    bool keepRunningOnTimeout_ = false;
    uint32_t stopCode_ = 0;
    StopKind stopKind_ = StopKind::Normal;
    int exitCode_ = 0;
};

}  // namespace daskel::handler::app
