#include "handler/engine/HandlerThread.h"

#include <chrono>

#include "handler/config/ProfileSettings.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"

namespace daskel::handler {

void HandlerThreadProc(HandlerState& state) {
    if (state.ProfileList.size() == 1) {
        state.MainWindow->PostHideDialog();
    }
    state.WorkerIdle = 0;

    // The log file names live for the whole run, so rotation is followed record by record.
    LogFileNames names;
    uint32_t rc =
        WriteLog(state.LogFolder, names, state.CurrentProfile, 0, Msg(MessageId::Initialization));
    if (rc != 0) {
        state.MainWindow->PostHandlerStopped(rc, StopKind::LogWrite);
        return;
    }
    state.WorkerInitialized = 1;

    // No rules are run here yet: the worker waits between cycles until it is stopped.
    state.WorkerIdle = 1;
    while (!state.ProfileMutex.WaitFor(std::chrono::hours(1))) {
    }

    rc =
        WriteLog(state.LogFolder, names, state.CurrentProfile, 0, Msg(MessageId::Uninitialization));
    if (rc != 0) {
        state.MainWindow->PostHandlerStopped(rc, StopKind::LogWrite);
        return;
    }
    state.MainWindow->PostHandlerStopped(0, StopKind::Normal);
}

}  // namespace daskel::handler
