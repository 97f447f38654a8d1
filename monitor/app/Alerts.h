// The alert for a new failure: a sound and the window asking for attention (the taskbar
// entry flashes until the window is activated). Behind an interface so tests can count them.
#pragma once

class QWidget;
class QSoundEffect;

namespace daskel::monitor {

class Alerts {
  public:
    virtual ~Alerts() = default;
    virtual void Alert(QWidget* window) = 0;
};

class SoundAlerts : public Alerts {
  public:
    SoundAlerts();
    ~SoundAlerts() override;
    void Alert(QWidget* window) override;

  private:
    QSoundEffect* sound_ = nullptr;  // made at the first alert
};

}  // namespace daskel::monitor
