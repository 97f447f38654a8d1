#include "monitor/app/Alerts.h"

#include <QApplication>
#include <QSoundEffect>
#include <QUrl>
#include <QWidget>

// Q_INIT_RESOURCE must be used outside any namespace; the sound lives in a static library.
static void RegisterMonitorQrc() {
    Q_INIT_RESOURCE(monitor);
}

namespace daskel::monitor {

SoundAlerts::SoundAlerts() {
    static const bool registered = (RegisterMonitorQrc(), true);
    (void)registered;
}

SoundAlerts::~SoundAlerts() {
    delete sound_;
}

void SoundAlerts::Alert(QWidget* window) {
    if (sound_ == nullptr) {
        sound_ = new QSoundEffect();
        sound_->setSource(QUrl(QStringLiteral("qrc:/monitor/alert.wav")));
    }
    // A sound still playing starts again rather than overlapping.
    sound_->stop();
    sound_->play();
    if (window != nullptr) {
        QApplication::alert(window->window(), 0);
    }
}

}  // namespace daskel::monitor
