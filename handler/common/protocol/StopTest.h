// The profile's stop request as the operations see it: before each file they test it
// without waiting, and whoever obtains it stops.
#pragma once

#include "platform/Locks.h"

namespace daskel::handler {

// The signal of the running profile; set by the worker before its first rule.
void SetProfileStopSignal(const platform::StopSignal* signal);
const platform::StopSignal* ProfileStopSignal();

// True when a stop was requested (no wait); false when no signal is set.
bool ProfileStopRequested();

}  // namespace daskel::handler
