// The handler's one worker thread. The window thread fills the state (HandlerState.h) and
// starts the worker; the worker talks back only through posted messages.
#pragma once

#include "handler/engine/HandlerState.h"

namespace daskel::handler {

// The worker's entry. Posts HandlerStopped exactly once, as its last act.
void HandlerThreadProc(HandlerState& state);

}  // namespace daskel::handler
