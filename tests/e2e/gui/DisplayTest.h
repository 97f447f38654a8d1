// What the tests on a real display share: the display they run on, and waits on what the
// window manager and the X server do in their own time.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <functional>
#include <string>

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

// The letter after a text's mnemonic mark ('&'), case folded; empty without one.
inline QString MnemonicOf(const QString& text) {
    for (qsizetype at = 0; at + 1 < text.size(); ++at) {
        if (text[at] == QLatin1Char('&')) {
            if (text[at + 1] != QLatin1Char('&')) {
                return QString(text[at + 1]).toCaseFolded();
            }
            ++at;
        }
    }
    return {};
}

// The key of a letter as xdotool names it. A Cyrillic one by the code of its key in the
// Russian layout (X numbers them in the order of KOI8-R: 0x6d0 is "п"), so that the keyboard
// must be in that layout (XDisplay::SetKeyboardLayout("ru")), as a Russian user's is.
inline std::string KeyOf(const QString& letter) {
    static const QString koi8 = QString::fromUtf8("юабцдефгхийклмнопярстужвьызшэщчъ");
    const qsizetype at = koi8.indexOf(letter.toLower());
    if (at < 0) {
        return letter.toStdString();
    }
    char name[16];
    std::snprintf(name, sizeof name, "0x%x", 0x6c0 + static_cast<unsigned>(at));
    return name;
}

}  // namespace daskel::e2e
