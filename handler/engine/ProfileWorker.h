// The handler's worker: loads the running profile, opens one crypto context per CS profile,
// and runs the rules in cycles until it obtains the stop signal or a failure ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "handler/config/ProfileSettings.h"
#include "handler/engine/CryptoLibrary.h"
#include "handler/engine/RuleDispatch.h"
#include "handler/log/MessageBox.h"
#include "platform/Locks.h"

namespace daskel::handler {

// How the worker ended, as the window is told.
enum class WorkerEndKind : uint32_t {
    Normal = 0,
    ProfileRegistryKey = 1,
    LogWrite = 2,
    CryptoContext = 3,
};

// What the worker tells the window (posted, never waited for).
class WorkerWindow {
  public:
    virtual ~WorkerWindow() = default;
    // Once at the start when the profile list holds exactly one profile.
    virtual void HideDialog() = 0;
    // Exactly once, as the worker's last act.
    virtual void HandlerStopped(uint32_t code, WorkerEndKind kind) = 0;
};

// What the window sets before it starts the worker, and the two flags the worker sets.
struct WorkerEnvironment {
    std::filesystem::path LogFolder;
    std::string CurrentProfile;
    size_t ProfileCount = 0;
    WindowHandle MainWindow = nullptr;                   // owner of the worker's boxes
    const platform::StopSignal* ProfileMutex = nullptr;  // the stop request
    WorkerWindow* Window = nullptr;
    std::atomic<int> WorkerIdle{0};         // set only while waiting between cycles
    std::atomic<int> WorkerInitialized{0};  // set after the start record
    // Seams; the real library and the built-in table when null.
    CryptoLibrary* Crypto = nullptr;
    const DispatchTable* Dispatch = nullptr;
};

// The worker thread's body; returns the thread's exit code (0).
int HandlerThreadProc(WorkerEnvironment& environment);

// The rule's folders (input, output when set, error, second output when set): the first
// missing one sets skip and is recorded, at most once per clock hour while it lasts.
// 0, or the error of the record that could not be written.
uint32_t CheckRuleFolders(const std::filesystem::path& logFolder, LogFileNames& names,
                          const std::string& profile, RuleSettings& rule, int ruleNumber,
                          bool& skip);

// The flags QCERT_Initialize gets for the CS profile at index i of the profile's lists.
uint32_t ContextFlags(const ProfileSettings& settings, size_t i);

// The context list of the rules (each CS profile once, resign profiles after their rule's)
// with every rule's ContextIndex and ResignContextIndex set.
std::vector<CsProfileContext> BuildContextList(ProfileSettings& settings);

}  // namespace daskel::handler
