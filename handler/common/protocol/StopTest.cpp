/*
 * Keeps one process-wide pointer to a stop signal, which it does not own, and tests that signal on
 * request.
 */
#include "handler/common/protocol/StopTest.h"

#include <atomic>

namespace daskel::handler {

namespace {

std::atomic<const platform::StopSignal*> g_signal{nullptr};

}  // namespace

void SetProfileStopSignal(const platform::StopSignal* signal) {
    g_signal.store(signal);
}

const platform::StopSignal* ProfileStopSignal() {
    return g_signal.load();
}

bool ProfileStopRequested() {
    // Loaded once, so the null check and the test use the same pointer.
    const platform::StopSignal* signal = g_signal.load();
    return signal != nullptr && signal->Test();
}

}  // namespace daskel::handler
