/*
 * Opens regular files, identifies them and moves bytes through raw descriptors, returning 0 or a
 * nonzero error code. A path is checked after it is opened, on the descriptor itself, so the
 * answer concerns the file in hand and not whatever the name points to later. FileId tells which
 * file it is, while FileStamp adds size and times, so two stamps taken apart show whether it
 * changed in between. UniqueFd owns the descriptors, and the internal helpers supply the umask and
 * random names used for new files.
 */
#include "platform/OpenFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "FilesInternal.h"

namespace daskel::platform {

using namespace internal;

namespace internal {

// Read from /proc because umask() can only report the mask by replacing it, which would affect
// files other threads create meanwhile. The static is filled once, so a later umask change goes
// unseen; without a Umask line it is 022.
mode_t ProcessUmask() {
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                // For "Umask:\t0022" the text after six characters is "\t0022"; strtoul skips the
                // tab and reads octal, giving 18.
                return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
            }
        }
        return static_cast<mode_t>(022);
    }();
    return mask;
}

// Each byte becomes two digits, so RandomHex(8) returns 16 characters.
std::string RandomHex(size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::vector<unsigned char> raw(bytes);
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // No entropy source at all: the O_EXCL retry loop still keeps names apart.
            auto seed = static_cast<uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid());
            // Fills just the bytes getrandom did not deliver. The top byte of the state is taken
            // because the low bits of a generator modulo a power of two repeat in short cycles.
            for (; got < bytes; ++got) {
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                raw[got] = static_cast<unsigned char>(seed >> 56);
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    for (unsigned char b : raw) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

}  // namespace internal

namespace {

// O_NONBLOCK also keeps the open from waiting on someone else's lease or on a FIFO.
uint32_t OpenRegular(const fs::path& path, int access, UniqueFd& out, struct stat& st) {
    UniqueFd fd(open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // O_NOFOLLOW makes a link as the last component fail with ELOOP, reported as 5 like the
        // non-regular file below.
        return errno == ELOOP ? 5 : LastError();
    }
    if (fstat(fd.Get(), &st) != 0) {
        return LastError();
    }
    if (!S_ISREG(st.st_mode)) {
        return 5;
    }
    // Handed over last, so a refused file leaves out as it was, though st may already be filled.
    out = std::move(fd);
    return 0;
}

uint32_t IdOfAt(int dirfd, const char* path, int flags, FileId& out) {
    struct statx sx {};
    if (statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
        return LastError();
    }
    // Major 8, minor 1 becomes 0x800000001.
    out.device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    out.inode = sx.stx_ino;
    // Birth time in nanoseconds helps tell apart files that reuse an inode number; 0 means the
    // file system reported none.
    out.birth = (sx.stx_mask & STATX_BTIME) != 0
                    ? static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec
                    : 0;
    return 0;
}

}  // namespace

uint32_t IdOf(const fs::path& path, FileId& out) {
    return IdOfAt(AT_FDCWD, path.c_str(), 0, out);
}

uint32_t IdOf(int fd, FileId& out) {
    return IdOfAt(fd, "", AT_EMPTY_PATH, out);
}
FileStamp FileStamp::Of(const struct stat& st) {
    FileStamp stamp;
    stamp.noted = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
}

// The change time is compared too, since a program can set the modification time back but not that
// one.
bool FileStamp::operator==(const FileStamp& o) const {
    const auto same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return noted == o.noted && device == o.device && inode == o.inode && size == o.size &&
           same(modified, o.modified) && same(changed, o.changed);
}

FileStamp StampOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? FileStamp::Of(st) : FileStamp{};
}

// lstat stamps a link itself, not its target.
FileStamp StampOf(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? FileStamp::Of(st) : FileStamp{};
}
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        Reset(o.Release());
    }
    return *this;
}

void UniqueFd::Reset(int fd) {
    // Resetting to the descriptor already held must not close it.
    if (fd_ >= 0 && fd_ != fd) {
        close(fd_);
    }
    fd_ = fd;
}
// write may take fewer bytes than offered, so the loop continues from where it stopped.
uint32_t WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LastError();
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// A result of 0 with *got below size means the end of the file came first; *got is also set after
// an error.
uint32_t ReadAll(int fd, void* data, size_t size, size_t* got) {
    auto* p = static_cast<char*>(data);
    size_t total = 0;
    uint32_t rc = 0;
    while (total < size) {
        ssize_t n = read(fd, p + total, size - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            rc = LastError();
            break;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<size_t>(n);
    }
    if (got != nullptr) {
        *got = total;
    }
    return rc;
}
uint32_t OpenRegularFile(const fs::path& path, bool write, UniqueFd& out) {
    struct stat st;
    return OpenRegular(path, write ? O_RDWR : O_RDONLY, out, st);
}

uint32_t OpenRegularFile(const fs::path& path, bool write, UniqueFd& out, struct stat& st) {
    return OpenRegular(path, write ? O_RDWR : O_RDONLY, out, st);
}

}  // namespace daskel::platform
