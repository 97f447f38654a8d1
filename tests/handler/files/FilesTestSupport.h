// One rule over fresh in/out/err folders (ProtocolFixture), the fixed clock of HandlerTest,
// the logs of its profile, and the system's own tools as independent readers.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "handler/ops/files/FileOperations.h"
#include "platform/Text.h"
#include "tests/handler/support/ArchiveTestSupport.h"
#include "tests/handler/support/ProtocolFixture.h"
#include "tests/handler/support/ScriptedRandom.h"

namespace daskel::handler::testing {

namespace fs = std::filesystem;
using test::Quote;
using test::Shell;

// Another process holding a file open (as a writer still busy with it would) for a scope.
class HeldOpen {
  public:
    explicit HeldOpen(const fs::path& path) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        child_ = fork();
        if (child_ == 0) {
            const int fd = open(path.c_str(), O_RDONLY);
            const char c = fd >= 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            pause();
            _exit(0);
        }
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        close(ready[0]);
        close(ready[1]);
    }
    ~HeldOpen() {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

  private:
    pid_t child_ = -1;
};

// Runs an operation in a child process that may write no file larger than `limit` bytes,
// as a full disk would stop it; the operation's result, or -1.
inline int WithFileSizeLimit(rlim_t limit, const std::function<uint32_t()>& operation) {
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit bound = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &bound);
        _exit(static_cast<int>(operation()));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

class FileOpsTest : public ProtocolFixture {
  protected:
    RuleSettings& Rule() { return profile.Rules[0]; }

    // Every file below a folder, as paths relative to it, sorted.
    static std::vector<std::string> Tree(const fs::path& folder) {
        std::vector<std::string> all;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
            all.push_back(fs::relative(e.path(), folder).string() +
                          (e.is_directory() && !e.is_symlink() ? "/" : ""));
        }
        std::sort(all.begin(), all.end());
        return all;
    }
    static void MakeReadOnly(const fs::path& path) { ASSERT_EQ(::chmod(path.c_str(), 0444), 0); }
    // The operations log's records, one string each (continuation lines kept).
    std::vector<std::string> Records() const {
        std::vector<std::string> records;
        const std::string log = OperationsLog();
        size_t pos = 0;
        while (pos < log.size()) {
            size_t next = log.find("\r\n", pos);
            while (next != std::string::npos && next + 2 < log.size() &&
                   !std::isdigit(static_cast<unsigned char>(log[next + 2]))) {
                next = log.find("\r\n", next + 2);
            }
            const size_t end = next == std::string::npos ? log.size() : next;
            records.push_back(log.substr(pos, end - pos));
            pos = end + 2;
        }
        return records;
    }
};

}  // namespace daskel::handler::testing
