// The real handler started with the fault injector (LD_PRELOAD) loaded.
#pragma once

#include <filesystem>
#include <string>

#include "HandlerSandbox.h"

namespace daskel::e2e {

// Starts the handler with the fault injector counting the calls below folder, tracing them
// to trace.txt in the sandbox's root and acting on plan ("<kind>:<n>:<action>[:<times>]",
// see FaultInjector.c; none: only counting).
void StartWithFault(HandlerSandbox& box, const fs::path& folder, const std::string& plan);

}  // namespace daskel::e2e
