// Open files as the platform hands them around: owned descriptors, what identifies a file and
// tells whether it was written, and whole reads and writes.
// Every function returns 0 or a Windows-numbered code (see Text.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace daskel::platform {

namespace fs = std::filesystem;

// An owned descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// What shows that a file was written, replaced or touched since it was noted: its identity,
// size, modification time and change time. A file nobody writes keeps all of them.
struct FileStamp {
    bool noted = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    static FileStamp Of(const struct stat& st);
    bool operator==(const FileStamp& o) const;
};
// The stamp of an open file, or of the file at path (not following a link); a stamp that
// cannot be read is not noted.
FileStamp StampOf(int fd);
FileStamp StampOf(const fs::path& path);

// Which file a name stands for: its device and inode, and its birth time where the file
// system keeps one, so that an inode number reused for a new file is not taken for the old.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birth = 0;  // nanoseconds; 0 where unknown

    bool operator==(const FileId& o) const {
        return device == o.device && inode == o.inode && birth == o.birth;
    }
    bool operator!=(const FileId& o) const { return !(*this == o); }
};
// The identity of the file at path (not following a link), or of an open file; 0 or the code.
uint32_t IdOf(const fs::path& path, FileId& out);
uint32_t IdOf(int fd, FileId& out);

// Opens an existing regular file for reading (or read-write) with O_NOFOLLOW|O_NONBLOCK,
// refusing anything that is not a regular file.
uint32_t OpenRegularFile(const fs::path& path, bool write, UniqueFd& out);
// The same, with the file's status as the open found it.
uint32_t OpenRegularFile(const fs::path& path, bool write, UniqueFd& out, struct stat& st);

// Reads or writes all bytes, retrying on EINTR and short counts.
uint32_t WriteAll(int fd, const void* data, size_t size);
uint32_t ReadAll(int fd, void* data, size_t size, size_t* got);

}  // namespace daskel::platform
