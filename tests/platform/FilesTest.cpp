#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "TempFolder.h"
#include "platform/BusyProof.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"
#include "platform/PrivateFolders.h"

using namespace daskel::platform;
using daskel::testing::ReadText;
using daskel::testing::ScopedEnv;
using daskel::testing::TempFolder;
using daskel::testing::WriteText;

namespace {

mode_t CurrentUmask() {
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A child process that holds a file open (or flock'ed) until it is killed.
class Holder {
  public:
    Holder(const fs::path& path, bool withFlock, int access = O_RDWR) {
        int ready[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), access);
            if (fd < 0 || (withFlock && flock(fd, LOCK_EX) != 0)) {
                _exit(1);
            }
            char ok = 1;
            if (write(ready[1], &ok, 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1) << "holder did not start";
        close(ready[0]);
    }
    ~Holder() { Stop(); }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// A folder on another file system, when /dev/shm is one.
std::unique_ptr<TempFolder> OtherDevice(const fs::path& here) {
    struct stat a {
    }, b{};
    if (stat("/dev/shm", &a) != 0 || stat(here.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        return nullptr;
    }
    auto folder = std::make_unique<TempFolder>("/dev/shm");
    return folder->Path().empty() ? nullptr : std::move(folder);
}

}  // namespace

class FilesTest : public ::testing::Test {
  protected:
    TempFolder dir_;
};

TEST_F(FilesTest, MoveNeverReplaces) {
    WriteText(dir_ / "a.txt", "source");
    WriteText(dir_ / "b.txt", "target");
    EXPECT_EQ(MoveNoReplace(dir_ / "a.txt", dir_ / "b.txt"), 183u);
    EXPECT_EQ(ReadText(dir_ / "a.txt"), "source");
    EXPECT_EQ(ReadText(dir_ / "b.txt"), "target");

    EXPECT_EQ(MoveNoReplace(dir_ / "a.txt", dir_ / "c.txt"), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
    EXPECT_EQ(ReadText(dir_ / "c.txt"), "source");
    EXPECT_EQ(MoveNoReplace(dir_ / "missing", dir_ / "d.txt"), 2u);
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesWholeThenRemovesTheSource) {
    auto shm = OtherDevice(dir_.Path());
    if (!shm) {
        GTEST_SKIP() << "no second file system";
    }
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 131 + 7);
    }
    WriteText(*shm / "big.bin", payload);
    chmod((*shm / "big.bin").c_str(), 0640);

    EXPECT_EQ(MoveNoReplace(*shm / "big.bin", dir_ / "big.bin"), 0u);
    EXPECT_FALSE(fs::exists(*shm / "big.bin"));
    EXPECT_EQ(ReadText(dir_ / "big.bin"), payload);
    EXPECT_EQ(ModeOf(dir_ / "big.bin"), 0640u);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"big.bin"});

    // Back the other way onto a taken name: 183, both files as they were.
    WriteText(*shm / "big.bin", "occupant");
    EXPECT_EQ(MoveNoReplace(dir_ / "big.bin", *shm / "big.bin"), 183u);
    EXPECT_EQ(ReadText(*shm / "big.bin"), "occupant");
    EXPECT_EQ(ReadText(dir_ / "big.bin"), payload);
    EXPECT_EQ(shm->Names(), std::vector<std::string>{"big.bin"});
}

TEST_F(FilesTest, FailedMoveAcrossFileSystemsLeavesNothingBehind) {
    auto shm = OtherDevice(dir_.Path());
    if (!shm) {
        GTEST_SKIP() << "no second file system";
    }
    // An immutable source folder refuses the final unlink, even to root.
    fs::create_directory(dir_ / "in");
    WriteText(dir_ / "in" / "a.txt", "keep me");
    UniqueFd folder(open((dir_ / "in").c_str(), O_RDONLY | O_DIRECTORY));
    int flags = 0;
    if (ioctl(folder.Get(), FS_IOC_GETFLAGS, &flags) != 0) {
        GTEST_SKIP() << "no file flags here";
    }
    const int immutable = flags | FS_IMMUTABLE_FL;
    if (ioctl(folder.Get(), FS_IOC_SETFLAGS, &immutable) != 0) {
        GTEST_SKIP() << "cannot make a folder immutable here";
    }
    const uint32_t rc = MoveNoReplace(dir_ / "in" / "a.txt", *shm / "a.txt");
    ioctl(folder.Get(), FS_IOC_SETFLAGS, &flags);

    EXPECT_EQ(rc, 5u);
    EXPECT_EQ(ReadText(dir_ / "in" / "a.txt"), "keep me");
    EXPECT_TRUE(shm->Names().empty());
}

TEST_F(FilesTest, CopyNeverReplacesAndKeepsModeAndTime) {
    WriteText(dir_ / "a.txt", "content");
    chmod((dir_ / "a.txt").c_str(), 0604);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (dir_ / "a.txt").c_str(), old, 0);

    ASSERT_EQ(CopyNoReplace(dir_ / "a.txt", dir_ / "b.txt"), 0u);
    EXPECT_EQ(ReadText(dir_ / "a.txt"), "content");
    EXPECT_EQ(ReadText(dir_ / "b.txt"), "content");
    EXPECT_EQ(ModeOf(dir_ / "b.txt"), 0604u);
    struct stat st {};
    stat((dir_ / "b.txt").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

    WriteText(dir_ / "c.txt", "other");
    EXPECT_EQ(CopyNoReplace(dir_ / "a.txt", dir_ / "c.txt"), 80u);
    EXPECT_EQ(ReadText(dir_ / "c.txt"), "other");
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// A move that keeps the proof of a free file leaves a file written since where it is, whole,
// in one file system and across two.
TEST_F(FilesTest, MoveKeepingAProofLeavesAFileWrittenSinceWhereItIs) {
    const auto shm = OtherDevice(dir_.Path());
    fs::create_directory(dir_ / "to");
    std::vector<fs::path> targets = {dir_ / "to"};
    if (shm) {
        targets.push_back(shm->Path());
    }
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        WriteText(dir_ / "a.txt", "first");
        FreeProof proof;
        ASSERT_EQ(ProbeFileFree(dir_ / "a.txt", &proof), 0u);
        std::ofstream(dir_ / "a.txt", std::ios::app) << " and more";
        EXPECT_EQ(MoveNoReplace(dir_ / "a.txt", target / "a.txt", &proof), 32u);
        EXPECT_EQ(ReadText(dir_ / "a.txt"), "first and more");
        EXPECT_FALSE(fs::exists(target / "a.txt"));

        ASSERT_EQ(ProbeFileFree(dir_ / "a.txt", &proof), 0u);
        EXPECT_EQ(MoveNoReplace(dir_ / "a.txt", target / "a.txt", &proof), 0u);
        EXPECT_EQ(ReadText(target / "a.txt"), "first and more");
        EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
        fs::remove(target / "a.txt");
    }
}

TEST_F(FilesTest, CopyAndOpenRefuseWhatIsNotARegularFile) {
    WriteText(dir_ / "real.txt", "x");
    fs::create_symlink(dir_ / "real.txt", dir_ / "link.txt");
    fs::create_directory(dir_ / "folder");
    mkfifo((dir_ / "fifo").c_str(), 0600);
    struct Case {
        const char* name;
        uint32_t code;
    } cases[] = {{"link.txt", 5}, {"folder", 5}, {"fifo", 5}, {"missing", 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(CopyNoReplace(dir_ / c.name, dir_ / "copy"), c.code) << c.name;
        UniqueFd fd;
        EXPECT_EQ(OpenRegularFile(dir_ / c.name, false, fd), c.code) << c.name;
        EXPECT_FALSE(fd);
        EXPECT_EQ(ProbeFileFree(dir_ / c.name), c.code) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "copy"));
    UniqueFd fd;
    EXPECT_EQ(OpenRegularFile(dir_ / "real.txt", true, fd), 0u);
    EXPECT_TRUE(fd);
    EXPECT_NE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FilesTest, OutputAppearsOnlyAtCommitWithTheUsualMode) {
    for (bool needPath : {false, true}) {
        SCOPED_TRACE(needPath ? "hidden name" : "unnamed file");
        TempFolder dir;
        OutputFile out;
        ASSERT_EQ(out.Create(dir / "result.p7e", needPath), 0u);
        EXPECT_NE(fcntl(out.Fd(), F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(out.Write("whole", 5), 0u);
        if (needPath) {
            ASSERT_FALSE(out.WorkPath().empty());
            const std::string work = out.WorkPath().filename().string();
            EXPECT_TRUE(IsPartialOutputName(work)) << work;
            EXPECT_EQ(dir.Names(), std::vector<std::string>{work});
            EXPECT_EQ(ModeOf(out.WorkPath()), 0600u);
        } else {
            EXPECT_TRUE(out.WorkPath().empty());
            EXPECT_TRUE(dir.Names().empty());
        }
        ASSERT_EQ(out.Commit(), 0u);
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"result.p7e"});
        EXPECT_EQ(ReadText(dir / "result.p7e"), "whole");
        EXPECT_EQ(ModeOf(dir / "result.p7e"), 0666u & ~CurrentUmask());
    }
}

TEST_F(FilesTest, OutputDiscardedOrDestroyedLeavesNothing) {
    for (bool needPath : {false, true}) {
        SCOPED_TRACE(needPath ? "hidden name" : "unnamed file");
        TempFolder dir;
        {
            OutputFile out;
            ASSERT_EQ(out.Create(dir / "a.out", needPath), 0u);
            ASSERT_EQ(out.Write("part", 4), 0u);
        }
        OutputFile out;
        ASSERT_EQ(out.Create(dir / "b.out", needPath), 0u);
        ASSERT_EQ(out.Write("part", 4), 0u);
        out.Discard();
        EXPECT_TRUE(dir.Names().empty());
        EXPECT_NE(out.Commit(), 0u);
        EXPECT_TRUE(dir.Names().empty());
    }
}

TEST_F(FilesTest, OutputCommitNeverReplacesAnExistingName) {
    for (bool needPath : {false, true}) {
        SCOPED_TRACE(needPath ? "hidden name" : "unnamed file");
        TempFolder dir;
        {
            OutputFile out;
            ASSERT_EQ(out.Create(dir / "taken.txt", needPath), 0u);
            ASSERT_EQ(out.Write("new", 3), 0u);
            WriteText(dir / "taken.txt", "old");  // arrives while we write
            EXPECT_EQ(out.Commit(), 80u);
        }
        EXPECT_EQ(ReadText(dir / "taken.txt"), "old");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"taken.txt"});

        // What was written survives a refused name and goes under another one.
        OutputFile out;
        ASSERT_EQ(out.Create(dir / "taken.txt", needPath), 0u);
        ASSERT_EQ(out.Write("new", 3), 0u);
        EXPECT_EQ(out.Commit(), 80u);
        EXPECT_EQ(out.CommitAs(dir / "taken~1a2b.txt"), 0u);
        EXPECT_EQ(ReadText(dir / "taken.txt"), "old");
        EXPECT_EQ(ReadText(dir / "taken~1a2b.txt"), "new");
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"taken.txt", "taken~1a2b.txt"}));
    }
}

TEST_F(FilesTest, OutputWrittenByPathThroughALibraryIsTheOneCommitted) {
    OutputFile out;
    ASSERT_EQ(out.Create(dir_ / "lib.zip", true), 0u);
    // A library that writes to a temporary and renames it over the path it was given.
    const fs::path staged = dir_ / "staged";
    WriteText(staged, "from the library");
    fs::rename(staged, out.WorkPath());
    ASSERT_EQ(out.Commit(), 0u);
    EXPECT_EQ(ReadText(dir_ / "lib.zip"), "from the library");
    EXPECT_EQ(ModeOf(dir_ / "lib.zip"), 0666u & ~CurrentUmask());
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"lib.zip"});
}

TEST_F(FilesTest, ReservedPathIsNamedOnlyWhenCommitted) {
    OutputFile out;
    ASSERT_EQ(out.ReservePath(dir_ / "r.txt"), 0u);
    EXPECT_TRUE(IsPartialOutputName(out.WorkPath().filename().string()));
    EXPECT_EQ(out.WorkPath().parent_path(), dir_.Path());
    EXPECT_TRUE(dir_.Names().empty());  // the writer creates the file itself
    WriteText(out.WorkPath(), "by the library");
    ASSERT_EQ(out.Commit(), 0u);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"r.txt"});
    EXPECT_EQ(ReadText(dir_ / "r.txt"), "by the library");

    OutputFile dropped;
    ASSERT_EQ(dropped.ReservePath(dir_ / "s.txt"), 0u);
    WriteText(dropped.WorkPath(), "half");
    dropped.Discard();
    OutputFile unwritten;
    ASSERT_EQ(unwritten.ReservePath(dir_ / "t.txt"), 0u);
    EXPECT_EQ(unwritten.Commit(), 2u);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"r.txt"});
}

// A writer handed a reserved name writes that very file: its Commit() only completes it,
// the reserver's names it with the usual mode; a writer that fails leaves nothing, and a name
// taken meanwhile is refused.
TEST_F(FilesTest, ReservedPathWrittenInPlaceIsNamedByItsReserver) {
    OutputFile reserved;
    ASSERT_EQ(reserved.ReservePath(dir_ / "r.txt"), 0u);
    OutputFile writer;
    ASSERT_EQ(writer.CreateInPlace(reserved.WorkPath()), 0u);
    ASSERT_EQ(writer.Write("in place", 8), 0u);
    ASSERT_EQ(writer.Commit(), 0u);
    EXPECT_EQ(ReadText(reserved.WorkPath()), "in place");
    ASSERT_EQ(reserved.Commit(), 0u);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"r.txt"});
    EXPECT_EQ(ReadText(dir_ / "r.txt"), "in place");
    EXPECT_EQ(ModeOf(dir_ / "r.txt"), 0666u & ~CurrentUmask());

    OutputFile dropped;
    ASSERT_EQ(dropped.ReservePath(dir_ / "s.txt"), 0u);
    {
        OutputFile failing;
        ASSERT_EQ(failing.CreateInPlace(dropped.WorkPath()), 0u);
        ASSERT_EQ(failing.Write("half", 4), 0u);
    }
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"r.txt"});

    OutputFile taken;
    ASSERT_EQ(taken.ReservePath(dir_ / "t.txt"), 0u);
    WriteText(taken.WorkPath(), "someone else's");
    OutputFile late;
    EXPECT_EQ(late.CreateInPlace(taken.WorkPath()), 80u);
    EXPECT_EQ(ReadText(taken.WorkPath()), "someone else's");
}

// A data copy is the handler's own file: its own inode, owner and mode, whatever the source's
// owner, mode or other names, so that writing the source through any name never changes it.
TEST_F(FilesTest, DataCopyIsAFileOfItsOwn) {
    WriteText(dir_ / "data.bin", "the data");
    fs::create_hard_link(dir_ / "data.bin", dir_ / "elsewhere.bin");
    ASSERT_EQ(chmod((dir_ / "data.bin").c_str(), 0666), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((dir_ / "data.bin").c_str(), 4242, 4242), 0);  // a writer's account
    }
    fs::create_directories(dir_ / "out");

    OutputFile dropped;
    ASSERT_EQ(dropped.CopyDataFrom(dir_ / "data.bin", dir_ / "out" / "data.bin"), 0u);
    EXPECT_TRUE(IsPartialOutputName(dropped.WorkPath().filename().string()));
    dropped.Discard();
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));

    OutputFile out;
    ASSERT_EQ(out.CopyDataFrom(dir_ / "data.bin", dir_ / "out" / "data.bin"), 0u);
    ASSERT_EQ(out.Commit(), 0u);
    const fs::path copy = dir_ / "out" / "data.bin";
    struct stat source {
    }, published{};
    ASSERT_EQ(stat((dir_ / "data.bin").c_str(), &source), 0);
    ASSERT_EQ(stat(copy.c_str(), &published), 0);
    EXPECT_NE(published.st_ino, source.st_ino);
    EXPECT_EQ(published.st_nlink, 1u);
    EXPECT_EQ(published.st_uid, geteuid());
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(published.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(published.st_mtim.tv_sec, source.st_mtim.tv_sec);

    WriteText(dir_ / "elsewhere.bin", "rewritten");
    EXPECT_EQ(ReadText(copy), "the data");
    EXPECT_EQ(TempFolder::Names(dir_ / "out"), std::vector<std::string>{"data.bin"});
}

TEST_F(FilesTest, HiddenNameFitsInOneComponentForLongNames) {
    std::string name;  // 250 bytes with two-byte characters at the cut
    for (int i = 0; i < 123; ++i) {
        name += "\xD0\x96";  // Ж
    }
    name += ".p7";
    OutputFile out;
    ASSERT_EQ(out.Create(dir_ / name, true), 0u);
    const std::string work = out.WorkPath().filename().string();
    EXPECT_LE(work.size(), 255u);
    EXPECT_TRUE(IsPartialOutputName(work));
    ASSERT_EQ(out.Commit(), 0u);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{name});
}

TEST_F(FilesTest, OutputIntoAMissingFolderFails) {
    OutputFile out;
    EXPECT_EQ(out.Create(dir_ / "no" / "a.txt"), 3u);
    EXPECT_EQ(out.Create(dir_ / "no" / "a.txt", true), 3u);
    EXPECT_EQ(out.Create(dir_.Path() / ".."), 123u);
}

TEST_F(FilesTest, PartialOutputNames) {
    struct Case {
        const char* name;
        bool partial;
    } cases[] = {
        {".a.txt.0123456789abcdef.daskel-part", true},
        {"..daskel-part", true},
        {".daskel-part", false},
        {"a.txt.daskel-part", false},
        {".a.txt", false},
        {"a.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPartialOutputName(c.name), c.partial) << c.name;
    }
}

TEST_F(FilesTest, BusyProbeSeesAFileHeldByAnotherProcess) {
    WriteText(dir_ / "arriving.txt", "half");
    for (int access : {O_WRONLY, O_RDWR, O_RDONLY}) {
        SCOPED_TRACE(access);
        Holder holder(dir_ / "arriving.txt", false, access);
        EXPECT_EQ(ProbeFileFree(dir_ / "arriving.txt"), 32u);
        holder.Stop();
        EXPECT_EQ(ProbeFileFree(dir_ / "arriving.txt"), 0u);
    }
    // The probe itself leaves the file as it found it: a second probe is free too.
    EXPECT_EQ(ProbeFileFree(dir_ / "arriving.txt"), 0u);
    EXPECT_EQ(ReadText(dir_ / "arriving.txt"), "half");
}

TEST_F(FilesTest, BusyProbeFallsBackWhereTheLeaseIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to probe as another user";
    }
    // Another user may not lease our file: the probe must still answer, by the fallback.
    chmod(dir_.Path().c_str(), 0755);
    WriteText(dir_ / "a.txt", "x");
    chmod((dir_ / "a.txt").c_str(), 0644);
    const struct timespec stamp[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (dir_ / "a.txt").c_str(), stamp, 0);
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1000000000));
    struct Case {
        std::chrono::seconds sinceWrite;
        uint32_t code;
    } cases[] = {{std::chrono::seconds(1), 32}, {std::chrono::seconds(3), 0}};
    for (const auto& c : cases) {
        const pid_t child = fork();
        if (child == 0) {
            FixedClock clock(mtime + c.sinceWrite);
            SetClock(&clock);
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(200);
            }
            _exit(static_cast<int>(ProbeFileFree(dir_ / "a.txt")));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(static_cast<uint32_t>(WEXITSTATUS(status)), c.code) << c.sinceWrite.count();
    }
}

TEST_F(FilesTest, BusyFallbackUsesFlockAndAFreshModificationTime) {
    WriteText(dir_ / "a.txt", "data");
    struct stat st {};
    stat((dir_ / "a.txt").c_str(), &st);
    const auto mtime = FromTimespec(st.st_mtim);
    FixedClock clock(mtime);
    SetClock(&clock);
    UniqueFd fd(open((dir_ / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
    struct Case {
        std::chrono::milliseconds sinceWrite;
        uint32_t code;
    } cases[] = {{std::chrono::milliseconds(0), 32},
                 {std::chrono::milliseconds(1900), 32},
                 {std::chrono::milliseconds(2000), 0},
                 {std::chrono::milliseconds(60000), 0},
                 {std::chrono::milliseconds(-60000), 0}};  // stamped in the future
    for (const auto& c : cases) {
        clock.Set(mtime + c.sinceWrite);
        EXPECT_EQ(ProbeDescriptorFree(fd.Get(), false), c.code) << c.sinceWrite.count();
    }
    clock.Set(mtime + std::chrono::seconds(10));
    {
        Holder holder(dir_ / "a.txt", true);
        EXPECT_EQ(ProbeDescriptorFree(fd.Get(), false), 32u);
    }
    EXPECT_EQ(ProbeDescriptorFree(fd.Get(), false), 0u);
    SetClock(nullptr);
}

TEST_F(FilesTest, MakeDirectoriesCreatesEveryLevel) {
    EXPECT_EQ(MakeDirectories(dir_ / "a" / "b" / "c", 0750), 0u);
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    EXPECT_EQ(ModeOf(dir_ / "a" / "b" / "c"), 0750u & ~CurrentUmask());
    EXPECT_EQ(MakeDirectories(dir_ / "a" / "b"), 0u);  // exists already
    WriteText(dir_ / "file", "x");
    EXPECT_EQ(MakeDirectories(dir_ / "file" / "sub"), 3u);
    EXPECT_EQ(MakeDirectories(dir_ / "file"), 3u);
}

TEST_F(FilesTest, PrivateFolderIsOwnedAndClosedOrRefused) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    fs::path folder;
    TempFolder shared;
    ASSERT_EQ(PrivateFolder(shared.Path().c_str(), folder), 0u);
    EXPECT_EQ(folder, shared / ("daskel-" + std::to_string(geteuid())));
    EXPECT_EQ(ModeOf(folder), 0700u);

    chmod(folder.c_str(), 0755);  // opened up by mistake: closed again
    ASSERT_EQ(PrivateFolder(shared.Path().c_str(), folder), 0u);
    EXPECT_EQ(ModeOf(folder), 0700u);

    const fs::path planted = shared / ("daskel-" + std::to_string(geteuid()));
    fs::remove(planted);
    fs::create_directory_symlink(dir_.Path(), planted);
    EXPECT_EQ(PrivateFolder(shared.Path().c_str(), folder), 5u);
    fs::remove(planted);
    fs::create_directory(planted);
    if (chown(planted.c_str(), geteuid() + 1, getegid()) == 0) {
        EXPECT_EQ(PrivateFolder(shared.Path().c_str(), folder), 5u);
    }
}

// Temporary files live on disk below the user's cache folder, never in the runtime folder
// (a small memory file system: a packed archive of a large file does not fit there).
TEST_F(FilesTest, PrivateTempFolderIsOnDiskBelowTheCacheFolder) {
    TempFolder runtimeFolder;
    ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeFolder.Path().c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (dir_ / "cache").c_str());
    fs::path folder;
    ASSERT_EQ(PrivateTempDir(folder), 0u);
    EXPECT_EQ(folder, dir_ / "cache" / "daskel" / "tmp");
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_TRUE(runtimeFolder.Names().empty());

    chmod(folder.c_str(), 0750);  // readable by the group: closed again
    ASSERT_EQ(PrivateTempDir(folder), 0u);
    EXPECT_EQ(ModeOf(folder), 0700u);
    chmod(folder.c_str(), 0770);  // writable by others: never used
    EXPECT_EQ(PrivateTempDir(folder), 5u);
    chmod(folder.c_str(), 0700);
    if (chown(folder.c_str(), geteuid() + 1, getegid()) == 0) {
        EXPECT_EQ(PrivateTempDir(folder), 5u);
    }
    ScopedEnv noCache("XDG_CACHE_HOME", nullptr);
    ScopedEnv home("HOME", (dir_ / "home").c_str());
    ASSERT_EQ(PrivateTempDir(folder), 0u);
    EXPECT_EQ(folder, dir_ / "home" / ".cache" / "daskel" / "tmp");
}

TEST_F(FilesTest, TempFileIsPrivateAndGoesAway) {
    ScopedEnv cache("XDG_CACHE_HOME", dir_.Path().c_str());
    fs::path path;
    {
        TempFile file;
        ASSERT_EQ(file.Create("pack/../x"), 0u);
        path = file.Path();
        EXPECT_EQ(path.parent_path(), dir_ / "daskel" / "tmp");
        EXPECT_EQ(ModeOf(path), 0600u);
        EXPECT_EQ(WriteAll(file.Fd(), "abc", 3), 0u);
        EXPECT_EQ(ReadText(path), "abc");
        EXPECT_NE(fcntl(file.Fd(), F_GETFD) & FD_CLOEXEC, 0);
        TempFile moved = std::move(file);
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

// A reserved name is only a name: nothing to remove beforehand (a removal that could fail),
// and what a writer leaves under it goes with the owner.
TEST_F(FilesTest, ReservedTempNameIsFreeAndGoesAway) {
    ScopedEnv cache("XDG_CACHE_HOME", dir_.Path().c_str());
    fs::path path;
    {
        TempFile file;
        ASSERT_EQ(file.ReserveName("~xx"), 0u);
        path = file.Path();
        EXPECT_EQ(path.parent_path(), dir_ / "daskel" / "tmp");
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(file.Fd(), -1);
        TempFile other;
        ASSERT_EQ(other.ReserveName("~xx"), 0u);
        EXPECT_NE(other.Path(), path);
        WriteText(path, "written by the library");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FilesTest, ReadAllStopsAtTheEnd) {
    WriteText(dir_ / "a", "12345");
    UniqueFd fd;
    ASSERT_EQ(OpenRegularFile(dir_ / "a", false, fd), 0u);
    char buffer[16];
    size_t got = 0;
    EXPECT_EQ(ReadAll(fd.Get(), buffer, sizeof(buffer), &got), 0u);
    EXPECT_EQ(std::string(buffer, got), "12345");
}
