/*
 * Starts a program with a clean set of descriptors and signals, then waits for it with an optional
 * time limit and a stop callback. SpawnProgram yields the pid that WaitForChild takes. The wait
 * never kills the child: when it gives up, the child runs on and a background thread collects it.
 * Each pid should therefore be waited for once, since after any result it is reaped or about to
 * be.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/OpenFiles.h"
#include "platform/Text.h"

extern char** environ;

namespace daskel::platform {

namespace {

// Upper bound on one sleep, and so on how long a stop request goes unnoticed between checks.
constexpr std::chrono::milliseconds kStopSlice{100};

// Reaps the child whenever it ends, so that no finished program stays a zombie.
void ReapLater(pid_t pid) {
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// True once the child has ended and is reaped.
bool Reaped(pid_t pid) {
    // WNOHANG yields 0 while the child runs. ECHILD means there is nothing left to collect, for
    // instance because SIGCHLD is ignored, and counts as ended; the exit status is dropped.
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    return rc == pid || (rc < 0 && errno == ECHILD);
}

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int Prepare() {
        // Standard input reads as empty, so the child cannot wait on or consume the parent's
        // input.
        if (int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
            return rc;
        }
        // Whatever the handler holds open (its lock file, the store, logs) stays its own.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) {
            return rc;
        }
        // Blocked and ignored signals would otherwise survive the exec. Both sets take effect only
        // through the flags below.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        return posix_spawnattr_setflags(&attributes_,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    posix_spawn_file_actions_t* Actions() { return &actions_; }
    posix_spawnattr_t* Attributes() { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

uint32_t SpawnProgram(const std::vector<std::string>& argv, pid_t& pid) {
    if (argv.empty() || argv.front().empty()) {
        return 87;
    }
    // posix_spawnp wants mutable, null-terminated strings; the pointers refer into args, which
    // must stay unchanged until the call.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    SpawnSetup setup;
    int rc = setup.Prepare();
    if (rc == 0) {
        rc = posix_spawnp(&pid, pointers[0], setup.Actions(), setup.Attributes(), pointers.data(),
                          environ);
    }
    // posix_spawnp returns the error number itself, so errno is not consulted.
    return rc == 0 ? 0 : WindowsCodeFromErrno(rc);
}

ChildWait WaitForChild(pid_t pid, std::chrono::milliseconds timeout,
                       const std::function<bool()>& stopRequested) {
    using Clock = std::chrono::steady_clock;
    // A negative timeout means no limit; zero checks once and gives up.
    const bool limited = timeout.count() >= 0;
    const auto deadline = Clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
    // The child's end wakes the wait at once; without pidfds it is looked for every slice.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
        // Checked first, so a child that has ended is reported as Ended even if a stop or the
        // deadline came too.
        if (Reaped(pid)) {
            return ChildWait::Ended;
        }
        if (stopRequested()) {
            ReapLater(pid);
            return ChildWait::Stopped;
        }
        auto slice = kStopSlice;
        if (limited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                ReapLater(pid);
                return ChildWait::TimedOut;
            }
            // A limit of 250 ms gives waits of about 100, 100 and 50 ms.
            slice = std::min(slice, left);
        }
        if (pidfd) {
            struct pollfd p = {pidfd.Get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(slice.count()));
        } else {
            std::this_thread::sleep_for(std::min(slice, std::chrono::milliseconds(10)));
        }
    }
}

}  // namespace daskel::platform
