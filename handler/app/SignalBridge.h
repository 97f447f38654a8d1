// SIGTERM, SIGINT and SIGHUP delivered into the Qt event loop: the handler stops the way
// the tray menu's Exit does, also where there is no tray to click.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace daskel::handler::app {

class SignalBridge : public QObject {
    Q_OBJECT
  public:
    // Installs the handlers; one bridge per process.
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
