#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "TempFolder.h"
#include "platform/ProgramStart.h"

using daskel::testing::ScopedEnv;
using daskel::testing::TempFolder;
using namespace daskel::platform;

// Under a file-size limit the write past it fails (EFBIG) instead of killing the program.
TEST(ProgramStartTest, AWritePastTheFileSizeLimitFailsInsteadOfKilling) {
    TempFolder dir;
    const auto path = dir / "big";
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_DFL);
        IgnoreFileSizeSignal();
        const struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(100);
        }
        FILE* f = fopen(path.c_str(), "w");
        char block[8192] = {};
        const bool refused = write(fileno(f), block, sizeof block) == 4096 &&
                             write(fileno(f), block, sizeof block) < 0 && errno == EFBIG;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgramStartTest, OffscreenIsChosenOnlyWithoutAnyDisplay) {
    struct Case {
        const char* platform;
        const char* display;
        const char* wayland;
        bool chosen;
        const char* result;
    } cases[] = {
        {nullptr, nullptr, nullptr, true, "offscreen"},
        {nullptr, "", "", true, "offscreen"},
        {nullptr, ":0", nullptr, false, nullptr},
        {nullptr, nullptr, "wayland-0", false, nullptr},
        {"xcb", nullptr, nullptr, false, "xcb"},
    };
    for (const auto& c : cases) {
        ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
        ScopedEnv display("DISPLAY", c.display);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(SelectOffscreenWithoutDisplay(), c.chosen);
        const char* now = getenv("QT_QPA_PLATFORM");
        EXPECT_EQ(now == nullptr ? std::string("(unset)") : std::string(now),
                  c.result == nullptr ? std::string("(unset)") : std::string(c.result));
    }
}
