// SIGTERM, SIGINT and SIGHUP delivered into the Qt event loop: the handler stops the way
// the tray menu's Exit does, also where there is no tray to click.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace daskel::handler::app {

// Catches the stop signals from the first moment of main(), long before Qt and the event loop
// run: a signal that comes meanwhile waits until a SignalBridge reads it, so that even a
// SIGHUP in the first milliseconds ends the handler with its stop record rather than killing
// it. Also unblocks them, since a parent may have left them blocked. Once per process.
void CatchStopSignals();

class SignalBridge : public QObject {
    Q_OBJECT
  public:
    // Reads what CatchStopSignals caught (catching them first when that has not been done);
    // one bridge per process.
    explicit SignalBridge(QObject* parent = nullptr);
    ~SignalBridge() override;
    SignalBridge(const SignalBridge&) = delete;
    SignalBridge& operator=(const SignalBridge&) = delete;

  signals:
    void StopRequested(int signalNumber);

  private:
    void Drain();
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace daskel::handler::app
