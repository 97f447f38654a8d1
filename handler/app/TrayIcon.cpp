#include "handler/app/TrayIcon.h"

#include <QSystemTrayIcon>

namespace daskel::handler::app {

namespace {
constexpr uint32_t kErrorGenFailure = 31;
constexpr qsizetype kTipLength = 127;
}  // namespace

SystemTrayIcon::SystemTrayIcon(QObject* parent) : TrayIcon(parent) {}

SystemTrayIcon::~SystemTrayIcon() {
    Remove();
}

uint32_t SystemTrayIcon::Add(const QIcon& icon, const QString& tip) {
    icon_ = std::make_unique<QSystemTrayIcon>(icon);
    icon_->setToolTip(tip);
    // The menu is ours to open: it may only open once the worker is ready.
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Context) {
                    emit MenuRequested();
                }
            });
    icon_->show();
    if (!icon_->isVisible()) {
        icon_.reset();
        return kErrorGenFailure;
    }
    return 0;
}

void SystemTrayIcon::Remove() {
    if (icon_) {
        icon_->hide();
        icon_.reset();
    }
}

bool SystemTrayIcon::IsShown() const {
    return icon_ && icon_->isVisible();
}

std::unique_ptr<TrayIcon> MakeTrayIcon() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        return std::make_unique<SystemTrayIcon>();
    }
    return std::make_unique<NoTrayIcon>();
}

QString TrayTip(const QString& prefix, const QString& profile) {
    QString tip = prefix + profile;
    if (tip.size() > kTipLength) {
        qsizetype cut = kTipLength;
        // Never leave half of a surrogate pair at the end.
        if (tip.at(cut - 1).isHighSurrogate()) {
            --cut;
        }
        tip.truncate(cut);
    }
    return tip;
}

}  // namespace daskel::handler::app
