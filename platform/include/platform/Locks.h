// The profile lock (one process per name across the machine) and the in-process stop
// signal that goes with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/OpenFiles.h"

namespace daskel::platform {

// Folder of lock files: $XDG_RUNTIME_DIR/daskel, else a 0700 folder under /tmp named
// with the uid.
uint32_t LockDirectory(std::string& out);

// The lock file's name for a lock name: one component whatever the name holds ('/', "..",
// Cyrillic), case kept, distinct names giving distinct files.
std::string EncodeLockName(std::string_view name);

// Takes the lock of the file at path (made when missing, 0600, never through a link), without
// waiting: 0 with the descriptor that holds it in out, 183 when another holder has it, other
// codes on error. The lock goes when that descriptor is closed; the file stays (removing it
// would let two holders lock two files).
uint32_t TryLockFile(const fs::path& path, UniqueFd& out);

// An flock'ed file named from the lock name (encoded so any name is one safe component).
// Acquire is one atomic step; the lock goes when the holder closes it or dies.
class ProfileLock {
  public:
    ProfileLock() = default;
    ~ProfileLock() { Release(); }
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;

    // 0 when taken; 183 (already exists) when another holder has it; other codes on error.
    uint32_t Acquire(const std::string& name);
    void Release();
    bool Held() const { return bool(fd_); }

  private:
    UniqueFd fd_;
};

// The stop request inside a process. Whoever obtains it stops: once requested, every
// wait and test returns true from then on.
class StopSignal {
  public:
    void Request();
    bool Test() const;  // no wait
    // true when the stop was requested before the timeout ran out.
    bool WaitFor(std::chrono::milliseconds timeout) const;
    void Reset();  // for a new run

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool requested_ = false;
};

}  // namespace daskel::platform
