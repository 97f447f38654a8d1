// The watch of the input folders: which files it knows, what it counts as held open, and the
// proofs that rest on it (the busy probe, and the proof kept until a file is deleted or moved).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "TempFolder.h"
#include "platform/BusyProof.h"
#include "platform/FolderWatch.h"
#include "platform/OpenFiles.h"
#include "tests/handler/support/FileHolder.h"

using namespace daskel::platform;
using daskel::handler::testing::FileHolder;
using daskel::testing::ReadText;
using daskel::testing::TempFolder;
using daskel::testing::WriteText;

namespace {

class FolderWatchTest : public ::testing::Test {
  protected:
    void SetUp() override { SetCurrentFolderWatch(&watch_); }
    void TearDown() override { SetCurrentFolderWatch(nullptr); }

    TempFolder dir_;
    TempFolder elsewhere_;
    FolderWatch watch_;
};

// Starts fn in a child process under the account uid; fn's result is its exit status.
pid_t AsAccount(uid_t uid, const std::function<int()>& fn) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(200);
        }
        _exit(fn());
    }
    return child;
}

int ExitStatus(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// A one-way signal between the processes of a test: a byte through a pipe.
class Signal {
  public:
    Signal() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
    ~Signal() {
        close(fds_[0]);
        close(fds_[1]);
    }
    void Give() { (void)!write(fds_[1], "s", 1); }
    // False when nothing came within 30 s (the other process failed).
    bool Take() {
        struct pollfd ready = {fds_[0], POLLIN, 0};
        char c = 0;
        return poll(&ready, 1, 30000) == 1 && read(fds_[0], &c, 1) == 1;
    }

  private:
    int fds_[2] = {-1, -1};
};

TEST_F(FolderWatchTest, KnowsTheFilesWhoseEveryOpenItSaw) {
    WriteText(dir_ / "before.txt", "there already");
    WriteText(elsewhere_ / "carried.txt", "from elsewhere");
    WriteText(elsewhere_ / "staged.txt", "written elsewhere, linked in");
    watch_.Watch(dir_.Path());
    WriteText(dir_ / "created.txt", "new");
    WriteText(dir_ / "renamed-from.txt", "new too");
    ASSERT_EQ(rename((dir_ / "renamed-from.txt").c_str(), (dir_ / "renamed.txt").c_str()), 0);
    ASSERT_EQ(rename((elsewhere_ / "carried.txt").c_str(), (dir_ / "carried.txt").c_str()), 0);
    // Created with no open of its own: its writers' opens are of the other folder, and an
    // open seen after is anyone's.
    ASSERT_EQ(link((elsewhere_ / "staged.txt").c_str(), (dir_ / "linked.txt").c_str()), 0);
    FileHolder(dir_ / "linked.txt", O_RDONLY);
    struct Case {
        const char* name;
        bool known;
    } cases[] = {{"before.txt", false},
                 {"created.txt", true},
                 {"renamed.txt", true},
                 {"carried.txt", false},
                 {"linked.txt", false}};
    for (const auto& c : cases) {
        const FileSight sight = watch_.Look(dir_ / c.name);
        EXPECT_TRUE(sight.watched) << c.name;
        EXPECT_EQ(sight.known, c.known) << c.name;
        EXPECT_EQ(sight.open, 0) << c.name;
    }
    EXPECT_FALSE(watch_.Look(elsewhere_ / "other.txt").watched);
}

TEST_F(FolderWatchTest, CountsWhoHoldsAFileOpen) {
    watch_.Watch(dir_.Path());
    WriteText(dir_ / "a.txt", "data");
    auto holder = std::make_unique<FileHolder>(dir_ / "a.txt");
    EXPECT_EQ(watch_.Look(dir_ / "a.txt").open, 1);
    EXPECT_EQ(ProbeFileFree(dir_ / "a.txt"), 32u);
    {
        // This process's own descriptor holds nothing.
        UniqueFd own;
        ASSERT_EQ(OpenRegularFile(dir_ / "a.txt", false, own), 0u);
        EXPECT_EQ(ProbeOpenFileFree(dir_ / "a.txt", own.Get()), 32u);
        holder.reset();
        EXPECT_EQ(watch_.Look(dir_ / "a.txt").open, 1);
        EXPECT_EQ(ProbeOpenFileFree(dir_ / "a.txt", own.Get()), 0u);
    }
    EXPECT_EQ(watch_.Look(dir_ / "a.txt").open, 0);
    EXPECT_EQ(ProbeFileFree(dir_ / "a.txt"), 0u);
}

// The proof holds against readers; a writer's open, or a write, since it was given ends it,
// also where the file's size and times say nothing.
TEST_F(FolderWatchTest, AProofIsLostToAnOpenForWritingOrAWrite) {
    watch_.Watch(dir_.Path());
    WriteText(dir_ / "a.txt", "data");
    FreeProof proof;
    ASSERT_EQ(ProbeFileFree(dir_ / "a.txt", &proof), 0u);
    FileHolder(dir_ / "a.txt", O_RDONLY);  // opened and closed again
    EXPECT_EQ(ProofHolds(dir_ / "a.txt", proof), 0u);
    {
        FileHolder writer(dir_ / "a.txt", O_WRONLY);  // holds it, has not written yet
        EXPECT_EQ(ProofHolds(dir_ / "a.txt", proof), 32u);
    }
    EXPECT_EQ(ProofHolds(dir_ / "a.txt", proof), 32u);  // it may have written by closing
    EXPECT_EQ(ReadText(dir_ / "a.txt"), "data");

    ASSERT_EQ(ProbeFileFree(dir_ / "a.txt", &proof), 0u);
    EXPECT_EQ(ProofHolds(dir_ / "a.txt", proof), 0u);
    ASSERT_EQ(unlink((dir_ / "a.txt").c_str()), 0);
    EXPECT_EQ(ProofHolds(dir_ / "a.txt", proof), 2u);
}

TEST_F(FolderWatchTest, AFolderReplacedIsWatchedAnew) {
    const fs::path folder = dir_ / "in";
    fs::create_directory(folder);
    watch_.Watch(folder);
    WriteText(folder / "a.txt", "first");
    EXPECT_TRUE(watch_.Look(folder / "a.txt").known);
    fs::rename(folder, dir_ / "old");
    fs::create_directory(folder);
    WriteText(folder / "a.txt", "second");
    EXPECT_FALSE(watch_.Look(folder / "a.txt").watched);
    watch_.Watch(folder);
    WriteText(folder / "b.txt", "third");
    EXPECT_FALSE(watch_.Look(folder / "a.txt").known);
    EXPECT_TRUE(watch_.Look(folder / "b.txt").known);
}

// Where no lease can be had (the file is another account's), a writer that holds its file
// open and has paused long enough to look finished is still seen by the watch.
TEST_F(FolderWatchTest, AnotherAccountsPausedWriterIsSeen) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the writer and the probe as two other accounts";
    }
    chmod(dir_.Path().c_str(), 0777);
    const fs::path file = dir_ / "slow.txt";
    Signal watching, wrote, written, probed, closed;
    const pid_t prober = AsAccount(65534, [&] {
        FolderWatch watch;
        SetCurrentFolderWatch(&watch);
        watch.Watch(dir_.Path());
        watching.Give();
        if (!written.Take()) {
            return 2;
        }
        const uint32_t held = ProbeFileFree(file);
        probed.Give();
        if (!closed.Take()) {
            return 3;
        }
        // Closed moments ago: free on the watch's word only after 2 s without a write, and
        // then it is.
        const uint32_t closedNow = ProbeFileFree(file);
        bool freed = false;
        for (int look = 0; look < 600 && !freed; ++look) {
            freed = ProbeFileFree(file) == 0;
            if (!freed) {
                usleep(50000);
            }
        }
        return held == 32 && closedNow == 32 && freed ? 0 : 1;
    });
    ASSERT_TRUE(watching.Take());
    const pid_t writer = AsAccount(65533, [&] {
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        if (fd < 0 || write(fd, "half", 4) != 4 || futimens(fd, old) != 0) {
            return 1;
        }
        wrote.Give();
        pause();
        return 0;
    });
    EXPECT_TRUE(wrote.Take());
    written.Give();
    EXPECT_TRUE(probed.Take());
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    closed.Give();
    EXPECT_EQ(ExitStatus(prober), 0);
}

// A proof counts opens from the count it was given at, whatever that count was: here one off by
// the close of a descriptor opened before the watch began, so that the count shows -1 while
// nobody holds the file. A writer's open after the proof still ends it.
TEST_F(FolderWatchTest, AProofCountsOpensFromTheCountItWasGivenAt) {
    WriteText(dir_ / "a.txt", "data");
    auto early = std::make_unique<FileHolder>(dir_ / "a.txt");
    watch_.Watch(dir_.Path());
    early.reset();
    EXPECT_EQ(watch_.Look(dir_ / "a.txt").open, -1);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "a.txt").c_str(), old, 0), 0);
    FreeProof proof;
    ASSERT_EQ(ProbeFileFree(dir_ / "a.txt", &proof), 0u);
    EXPECT_EQ(ProofHolds(dir_ / "a.txt", proof), 0u);
    FileHolder writer(dir_ / "a.txt", O_WRONLY);
    EXPECT_EQ(ProofHolds(dir_ / "a.txt", proof), 32u);
}

// Where this process may lease every file (CAP_LEASE, as root has it), the lease proves a file
// of another account that the watch cannot know: one its writer opened before the watch began,
// its times long past.
TEST_F(FolderWatchTest, TheLeaseProvesWhatTheWatchCannotKnow) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hold CAP_LEASE and give the file away";
    }
    EXPECT_EQ(ProofForOtherAccounts(), OtherAccountsProof::Lease);
    const fs::path file = dir_ / "written.txt";
    WriteText(file, "half");
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    auto writer = std::make_unique<FileHolder>(file, O_WRONLY);
    watch_.Watch(dir_.Path());
    EXPECT_EQ(ProbeFileFree(file), 32u);
    UniqueFd own;
    ASSERT_EQ(OpenRegularFile(file, false, own), 0u);
    EXPECT_EQ(ProbeOpenFileFree(file, own.Get()), 32u);
    writer.reset();
    EXPECT_EQ(ProbeOpenFileFree(file, own.Get()), 0u);
    own.Reset();
    EXPECT_EQ(ProbeFileFree(file), 0u);
}

}  // namespace
