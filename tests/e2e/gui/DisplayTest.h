// What the tests on a real display share: the display they run on, and waits on what the
// window manager and the X server do in their own time.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>
#include <functional>

#include "XDisplay.h"

namespace daskel::e2e {

inline constexpr int kScreenWidth = 1024;
inline constexpr int kScreenHeight = 768;

XDisplay& TestDisplay();

// Runs the event loop until the condition holds; false when it did not within the limit.
inline bool WaitUntil(const std::function<bool()>& condition, int limitMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets the events of the next moment arrive: for what must not happen.
inline void Settle(int ms = 700) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Shown, framed by the window manager and standing still: the frame the server holds is the
// same twice in a row and the window is exposed.
inline bool WaitUntilFramed(QWidget& window) {
    ScreenRect last;
    int same = 0;
    return WaitUntil([&] {
        if (window.windowHandle() == nullptr || !window.windowHandle()->isExposed()) {
            return false;
        }
        const ScreenRect frame = TestDisplay().FrameOf(window.winId());
        const bool framed = frame.height > window.height();
        same = framed && frame.x == last.x && frame.y == last.y && frame.width == last.width &&
                       frame.height == last.height
                   ? same + 1
                   : 0;
        last = frame;
        return same >= 5;
    });
}

}  // namespace daskel::e2e
