#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "TempFolder.h"
#include "platform/Locks.h"

using namespace daskel::platform;
using daskel::testing::ScopedEnv;
using daskel::testing::TempFolder;

namespace {

const std::string kCyrillic = "zorptray - \xD0\x9F\xD1\x80\xD0\xBE\xD1\x84\xD0\xB8\xD0\xBB\xD1\x8C";

}  // namespace

class LocksTest : public ::testing::Test {
  protected:
    TempFolder runtime_;
    ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.Path().c_str()};
};

TEST_F(LocksTest, LockFolderIsPrivateUnderTheRuntimeFolder) {
    std::string folder;
    ASSERT_EQ(LockDirectory(folder), 0u);
    EXPECT_EQ(folder, (runtime_ / "daskel").string());
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LocksTest, AnotherProcessCannotTakeAHeldLockUntilTheHolderDies) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        ProfileLock lock;
        char rc = lock.Acquire(kCyrillic) == 0 ? 1 : 0;
        if (write(ready[1], &rc, 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    ASSERT_EQ(taken, 1);

    ProfileLock lock;
    EXPECT_EQ(lock.Acquire(kCyrillic), 183u);
    EXPECT_FALSE(lock.Held());

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(lock.Acquire(kCyrillic), 0u);
    EXPECT_TRUE(lock.Held());
}

TEST_F(LocksTest, AnyNameIsOneComponentAndNamesStayApart) {
    const std::string names[] = {
        "zorptray - default",
        "zorptray - Default",  // named mutexes are case-sensitive
        "zorptray - a/b",
        "zorptray - ..",
        "..",
        "/etc/passwd",
        "zorptray - a%2Fb",  // looks like an encoding of "a/b"
        kCyrillic,
        "zorptray - " + std::string(200, 'x'),
        "zorptray - " + std::string(200, 'x') + "y",
        [] {
            std::string s = "zorptray - ";
            for (int i = 0; i < 150; ++i) {
                s += "\xD0\x96";
            }
            return s;
        }(),
    };
    std::vector<std::unique_ptr<ProfileLock>> locks;
    std::vector<std::string> files;
    for (const auto& name : names) {
        const std::string file = EncodeLockName(name);
        EXPECT_EQ(file.find('/'), std::string::npos) << name;
        EXPECT_NE(file[0], '.') << name;
        EXPECT_LE(file.size(), 255u) << name;
        files.push_back(file);
        locks.push_back(std::make_unique<ProfileLock>());
        EXPECT_EQ(locks.back()->Acquire(name), 0u) << name;
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(std::unique(files.begin(), files.end()), files.end());
    std::vector<std::string> expected = files;
    EXPECT_EQ(TempFolder::Names(runtime_ / "daskel"), expected);

    // Within one process too, a second holder of a taken name is refused.
    ProfileLock again;
    EXPECT_EQ(again.Acquire("zorptray - a/b"), 183u);
    locks[2]->Release();
    EXPECT_EQ(again.Acquire("zorptray - a/b"), 0u);
}

TEST_F(LocksTest, APlantedLinkIsNotFollowed) {
    std::string folder;
    ASSERT_EQ(LockDirectory(folder), 0u);
    TempFolder elsewhere;
    const fs::path target = elsewhere / "victim";
    fs::create_symlink(target, fs::path(folder) / EncodeLockName("zorptray - p"));
    ProfileLock lock;
    EXPECT_NE(lock.Acquire("zorptray - p"), 0u);
    EXPECT_FALSE(lock.Held());
    EXPECT_FALSE(fs::exists(target));
}

TEST(StopSignalTest, WaitTimesOutWithoutARequest) {
    StopSignal stop;
    EXPECT_FALSE(stop.Test());
    EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(20)));
    EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(0)));
}

TEST(StopSignalTest, RequestWakesAWaiterAndStaysUntilReset) {
    StopSignal stop;
    std::thread requester([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop.Request();
    });
    EXPECT_TRUE(stop.WaitFor(std::chrono::minutes(5)));
    requester.join();
    // Whoever obtains it stops, and so does everyone after.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(stop.Test());
        EXPECT_TRUE(stop.WaitFor(std::chrono::milliseconds(0)));
    }
    stop.Reset();
    EXPECT_FALSE(stop.Test());
    EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(1)));
}
