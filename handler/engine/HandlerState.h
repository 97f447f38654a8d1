// The handler's process-wide state as the window thread fills it and the worker reads it, and
// the window as the worker sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "handler/log/MessageBox.h"
#include "platform/Locks.h"

namespace daskel::handler {

// How the worker ended; the window shows a message for every kind but Normal.
enum class StopKind : uint32_t {
    Normal = 0,
    ProfileKey = 1,
    LogWrite = 2,
    CryptoContext = 3,
    // The profile's recovery journal cannot be had or written anew at start: without it a
    // crash would leave files only the user could sort out.
    RecoveryJournal = 4,
};

// The window as the worker sees it. The posts return at once; the window handles them
// later on its own thread.
class HandlerWindow {
  public:
    virtual ~HandlerWindow() = default;
    virtual void PostHideDialog() = 0;
    virtual void PostHandlerStopped(uint32_t code, StopKind kind) = 0;
    // The owner of the boxes the worker shows.
    virtual WindowHandle Owner() const = 0;
};

// Set by the window thread before the worker starts (the two flags excepted); the worker
// only reads the rest.
struct HandlerState {
    HandlerWindow* MainWindow = nullptr;
    std::string LogFolder;
    std::vector<std::string> ProfileList;
    std::string CurrentProfile;
    // The stop request: released by the window's Exit, obtained by the worker.
    platform::StopSignal ProfileMutex;
    // 1 while the worker waits between cycles.
    std::atomic<int> WorkerIdle{0};
    // 1 once the start record is written; the tray menu opens only then.
    std::atomic<int> WorkerInitialized{0};
    // Written by the worker before it posts its end: what its last record said about the
    // failure (the key, the crypto library's lines), shown with the end message.
    std::string StopDetail;
    // The description of the end's code as the worker found it: a system error without a
    // Windows counterpart is told by the worker's own reading of it, which the window's
    // thread cannot repeat.
    std::string StopDescription;
};

}  // namespace daskel::handler
