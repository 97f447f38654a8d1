/*
 * Ignores SIGXFSZ, so an oversized write returns an error instead of ending the process, and
 * selects Qt's offscreen platform when no display is configured.
 */
#include "platform/ProgramStart.h"

#include <signal.h>

#include <cstdlib>

namespace daskel::platform {

namespace {

// An empty variable counts as unset.
bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

void IgnoreFileSizeSignal() {
    ::signal(SIGXFSZ, SIG_IGN);
}

bool SelectOffscreenWithoutDisplay() {
    if (Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY")) {
        return false;
    }
    return ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;
}

}  // namespace daskel::platform
