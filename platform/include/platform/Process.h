// Programs started for rules, never through a shell: an argument vector goes to the program
// as it stands, so no name inside it can add an argument or run anything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace daskel::platform {

// Starts argv[0] (searched in PATH when it holds no '/') with argv, in the current folder
// and environment: standard input from the null device, output and errors shared with the
// caller, no other descriptor, default signal handling and no blocked signals. 0, or the
// Windows-numbered code of the failure (2 for a program that does not exist, 87 for an
// empty vector).
uint32_t SpawnProgram(const std::vector<std::string>& argv, pid_t& pid);

enum class ChildWait {
    Ended,     // the program has ended (and is reaped)
    TimedOut,  // the time ran out first
    Stopped,   // stopRequested() said so first
};

// Waits for a child of SpawnProgram's until it ends, the timeout runs out (a negative one
// never does) or stopRequested() returns true, which is asked at least every 100 ms. The
// program is never stopped: one still running when the wait ends is reaped once it ends.
ChildWait WaitForChild(pid_t pid, std::chrono::milliseconds timeout,
                       const std::function<bool()>& stopRequested);

}  // namespace daskel::platform
