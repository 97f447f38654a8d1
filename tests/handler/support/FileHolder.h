// Another process that holds a file open until it is destroyed: what the busy probes must see.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace daskel::handler::testing {

// The constructor forks a child that opens the file and reports 'y' or 'n' through a pipe; the
// destructor ends that child.
class FileHolder {
  public:
    explicit FileHolder(const std::filesystem::path& path, int access = O_RDONLY) {
        int ready[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            const char c = open(path.c_str(), access) >= 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            // The child never leaves this loop, so it runs no test code and keeps its descriptor
            // open.
            for (;;) {
                pause();
            }
        }
        // With the parent's write end closed, a child that dies early gives end of file instead of
        // a hang.
        close(ready[1]);
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y') << "the holder could not open " << path;
        close(ready[0]);
    }
    ~FileHolder() {
        kill(pid_, SIGKILL);
        // Once the child is reaped, its descriptor is closed.
        waitpid(pid_, nullptr, 0);
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

  private:
    pid_t pid_ = -1;
};

}  // namespace daskel::handler::testing
