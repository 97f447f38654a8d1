// The notification-area icon behind a small interface: the system tray where there is one,
// nothing where there is none (a headless session), a fake in tests.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

class QSystemTrayIcon;

namespace daskel::handler::app {

class TrayIcon : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    // 0 when the icon is shown, else an error code.
    virtual uint32_t Add(const QIcon& icon, const QString& tip) = 0;
    virtual void Remove() = 0;
    virtual bool IsShown() const = 0;

  signals:
    // The user asked for the icon's menu (right button).
    void MenuRequested();
};

class SystemTrayIcon : public TrayIcon {
    Q_OBJECT
  public:
    explicit SystemTrayIcon(QObject* parent = nullptr);
    ~SystemTrayIcon() override;
    uint32_t Add(const QIcon& icon, const QString& tip) override;
    void Remove() override;
    bool IsShown() const override;

  private:
    std::unique_ptr<QSystemTrayIcon> icon_;
};

// No notification area: the handler runs without an icon and is stopped by a signal.
class NoTrayIcon : public TrayIcon {
    Q_OBJECT
  public:
    using TrayIcon::TrayIcon;
    uint32_t Add(const QIcon&, const QString&) override { return 0; }
    void Remove() override {}
    bool IsShown() const override { return false; }
};

// The system tray when the session has one, else NoTrayIcon.
std::unique_ptr<TrayIcon> MakeTrayIcon();

// The tip: prefix and profile, cut to the 127 characters the tip always held.
QString TrayTip(const QString& prefix, const QString& profile);

}  // namespace daskel::handler::app
