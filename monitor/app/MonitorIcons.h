// The monitor's pictures, drawn rather than stored: the lights, the row states, the arrows of
// the detail window and the window's document-with-clock.
#pragma once

#include <QIcon>

namespace daskel::monitor {

enum class MonitorIcon {
    Window,
    Success,              // green disc with a white tick
    Failure,              // red disc with a white cross
    AcknowledgedSuccess,  // the same on a dark-cyan square
    AcknowledgedFailure,
    NewError,           // nothing
    AcknowledgedError,  // a plain grey square
    GreenLight,
    RedLight,
    GreyLight,
    Up,
    Down,
};

const QIcon& IconOf(MonitorIcon icon);

}  // namespace daskel::monitor
