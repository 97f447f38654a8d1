// Message boxes on the screen. Boxes asked for from the worker are shown on the GUI thread
// and hold the worker until they are answered.
#pragma once

#include <QObject>

#include "handler/log/MessageBox.h"

class QWidget;

namespace daskel::handler::app {

class QtMessageBoxSink : public QObject, public MessageBoxSink {
    Q_OBJECT
  public:
    // Lives on the thread that creates it, which must be the GUI thread.
    explicit QtMessageBoxSink(QObject* parent = nullptr);
    int Show(WindowHandle owner, const std::string& text, const std::string& caption,
             uint32_t type) override;

  private:
    int ShowHere(QWidget* owner, const std::string& text, const std::string& caption,
                 uint32_t type);
};

// The WindowHandle the engine passes around for a widget.
inline WindowHandle HandleOf(QWidget* widget) {
    return widget;
}

}  // namespace daskel::handler::app
