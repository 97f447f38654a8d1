// Another program run next to ours in a benchmark: its time and its own peak memory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace daskel::bench {

struct ToolRun {
    double seconds = 0;
    long peakKib = 0;  // its own resident peak (ru_maxrss)
    bool ok = false;   // started and ended with status 0
};

// Runs argv (no shell unless argv says so), its output and errors to /dev/null.
inline ToolRun RunTool(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolRun run;
    int status = 0;
    struct rusage usage {};
    if (rc == 0 && wait4(pid, &status, 0, &usage) == pid) {
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.peakKib = usage.ru_maxrss;
    }
    return run;
}

}  // namespace daskel::bench
