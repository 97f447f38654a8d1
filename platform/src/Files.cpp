#include "platform/Files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/BusyProof.h"
#include "platform/Text.h"

namespace daskel::platform {

namespace {

constexpr std::string_view kPartSuffix = ".daskel-part";
constexpr size_t kNameMax = 255;
constexpr size_t kCopyBuffer = 1 << 20;

uint32_t LastError(ErrnoSite site = ErrnoSite::File) {
    return WindowsCodeFromErrno(errno, site);
}

fs::path FolderOf(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// The process umask, read without changing it (umask(2) cannot be read without a write,
// which would race with other threads).
mode_t ProcessUmask() {
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
            }
        }
        return static_cast<mode_t>(022);
    }();
    return mask;
}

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

// ".<name>.<random>.daskel-part", the name cut (at a character boundary) so that the whole
// stays within one component.
std::string PartName(const std::string& name) {
    const std::string random = RandomHex(8);
    const size_t room = kNameMax - 1 - 1 - random.size() - kPartSuffix.size();
    std::string stem = name;
    if (stem.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        stem.resize(cut);
    }
    return "." + stem + "." + random + std::string(kPartSuffix);
}

// O_NONBLOCK also keeps the open from waiting on someone else's lease or on a FIFO.
uint32_t OpenRegular(const fs::path& path, int access, UniqueFd& out, struct stat& st) {
    UniqueFd fd(open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return errno == ELOOP ? 5 : LastError();
    }
    if (fstat(fd.Get(), &st) != 0) {
        return LastError();
    }
    if (!S_ISREG(st.st_mode)) {
        return 5;
    }
    out = std::move(fd);
    return 0;
}

std::atomic<PartLedger*> partLedger{nullptr};

uint32_t PartStarted(const fs::path& path) {
    PartLedger* ledger = partLedger.load();
    return ledger != nullptr ? ledger->PartStarted(path) : 0;
}

void PartEnded(const fs::path& path) {
    if (PartLedger* ledger = partLedger.load()) {
        ledger->PartEnded(path);
    }
}

// Writes an open regular file into out, with the source's permission bits and times. With
// keepProof, a source changed since st was read gives 32.
uint32_t CopyInto(int source, const struct stat& st, OutputFile& out, bool keepProof) {
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        ssize_t n = read(source, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LastError();
        }
        if (n == 0) {
            break;
        }
        if (uint32_t rc = out.Write(buffer.data(), static_cast<size_t>(n)); rc != 0) {
            return rc;
        }
    }
    if (uint32_t rc = out.SetMode(st.st_mode & 0777); rc != 0) {
        return rc;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out.Fd(), times) != 0) {
        return LastError();
    }
    if (keepProof && !(StampOf(source) == FileStamp::Of(st))) {
        return 32;
    }
    return 0;
}

// Copies an open regular file into a new file that appears whole under `to`, with the
// source's permission bits and times. existsCode is what an existing target gives. With
// keepProof, a source changed since st was read gives 32 and the copy never appears.
uint32_t CopyOpenFile(int source, const struct stat& st, const fs::path& to, uint32_t existsCode,
                      bool keepProof = false) {
    struct stat target;
    if (lstat(to.c_str(), &target) == 0) {
        return existsCode;  // before copying what may be a large file for nothing
    }
    OutputFile out;
    if (uint32_t rc = out.Create(to); rc != 0) {
        return rc;
    }
    if (uint32_t rc = CopyInto(source, st, out, keepProof); rc != 0) {
        return rc;
    }
    uint32_t rc = out.Commit();
    return rc == 80 ? existsCode : rc;
}

// After a rename that kept a proof: should the file have been written in the moment around
// it (its size or modification time no longer the proved ones), it goes back (32). The
// rename itself may change the change time.
uint32_t UndoIfWritten(const fs::path& from, const fs::path& to, const FreeProof& proof) {
    FileStamp now = StampOf(to);
    now.changed = proof.stamp.changed;
    if (now == proof.stamp ||
        renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE) != 0) {
        return 0;  // whole as proved, or it cannot go back: it has moved
    }
    return 32;
}

}  // namespace

namespace {

uint32_t IdOfAt(int dirfd, const char* path, int flags, FileId& out) {
    struct statx sx {};
    if (statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
        return LastError();
    }
    out.device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    out.inode = sx.stx_ino;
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

bool OnOneMount(const fs::path& path, const fs::path& folder) {
    struct statx a {};
    struct statx b {};
    const unsigned mask = STATX_MNT_ID;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, mask, &a) != 0 ||
        statx(AT_FDCWD, folder.c_str(), 0, mask, &b) != 0) {
        return true;  // nothing says otherwise: the rename will tell what is wrong
    }
    if ((a.stx_mask & b.stx_mask & STATX_MNT_ID) != 0) {
        return a.stx_mnt_id == b.stx_mnt_id;
    }
    // A kernel that does not tell the mount: one device is the best sign there is.
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

void SetPartLedger(PartLedger* ledger) {
    partLedger.store(ledger);
}

PartLedger* CurrentPartLedger() {
    return partLedger.load();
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
    if (fd_ >= 0 && fd_ != fd) {
        close(fd_);
    }
    fd_ = fd;
}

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

uint32_t MoveNoReplace(const fs::path& from, const fs::path& to, const FreeProof* proof) {
    if (proof != nullptr) {
        if (const uint32_t rc = ProofHolds(from, *proof)) {
            return rc;
        }
    }
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return proof != nullptr ? UndoIfWritten(from, to, *proof) : 0;
    }
    const int err = errno;
    if (err == EINVAL) {
        // A file system without RENAME_NOREPLACE: link never replaces either.
        if (link(from.c_str(), to.c_str()) != 0) {
            return LastError(ErrnoSite::Rename);
        }
        if (unlink(from.c_str()) != 0) {
            const uint32_t rc = LastError();
            unlink(to.c_str());
            return rc;
        }
        return proof != nullptr ? UndoIfWritten(from, to, *proof) : 0;
    }
    if (err != EXDEV) {
        return WindowsCodeFromErrno(err, ErrnoSite::Rename);
    }
    UniqueFd source;
    struct stat st;
    if (uint32_t rc = OpenRegular(from, O_RDONLY, source, st); rc != 0) {
        return rc == 5 ? 17 : rc;  // only regular files are carried across file systems
    }
    if (proof != nullptr && !(FileStamp::Of(st) == proof->stamp)) {
        return 32;  // not the file that was proved free, or written since
    }
    if (uint32_t rc = CopyOpenFile(source.Get(), st, to, 183, true); rc != 0) {
        return rc;
    }
    SyncFolder(FolderOf(to));
    if (!(StampOf(source.Get()) == FileStamp::Of(st)) ||
        (proof != nullptr && ProofHolds(from, *proof) != 0)) {
        unlink(to.c_str());  // written in the last moment: the source stays whole
        return 32;
    }
    if (unlink(from.c_str()) != 0) {
        // The move did not happen: the source stays, so its copy must go.
        const uint32_t rc = LastError();
        unlink(to.c_str());
        return rc;
    }
    return 0;
}

uint32_t CopyNoReplace(const fs::path& from, const fs::path& to) {
    UniqueFd source;
    struct stat st;
    if (uint32_t rc = OpenRegular(from, O_RDONLY, source, st); rc != 0) {
        return rc;
    }
    return CopyOpenFile(source.Get(), st, to, 80);
}

uint32_t LinkOrCopyNoReplace(const fs::path& from, const fs::path& to) {
    UniqueFd source;
    struct stat st;
    if (uint32_t rc = OpenRegular(from, O_RDONLY, source, st); rc != 0) {
        return rc;
    }
    // Through the descriptor: the regular file opened is the one linked, never a symlink
    // put in its place since.
    const std::string self = "/proc/self/fd/" + std::to_string(source.Get());
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        if (fsync(source.Get()) != 0) {
            const uint32_t rc = LastError();
            unlink(to.c_str());
            return rc;
        }
        SyncFolder(FolderOf(to));
        return 0;
    }
    if (errno == EEXIST) {
        return 80;
    }
    // Another file system, another user's file under protected hard links, no /proc.
    return CopyOpenFile(source.Get(), st, to, 80);
}

uint32_t OpenRegularFile(const fs::path& path, bool write, UniqueFd& out) {
    struct stat st;
    return OpenRegular(path, write ? O_RDWR : O_RDONLY, out, st);
}

uint32_t OpenRegularFile(const fs::path& path, bool write, UniqueFd& out, struct stat& st) {
    return OpenRegular(path, write ? O_RDWR : O_RDONLY, out, st);
}

uint32_t MakeDirectories(const fs::path& path, unsigned mode) {
    if (path.empty()) {
        return 3;
    }
    fs::path current;
    for (const auto& part : path.lexically_normal()) {
        current /= part;
        if (part.empty() || part == "/" || part == ".") {
            continue;
        }
        if (mkdir(current.c_str(), mode) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            return LastError(ErrnoSite::Folder);
        }
        struct stat st;
        if (stat(current.c_str(), &st) != 0) {
            return LastError(ErrnoSite::Folder);
        }
        if (!S_ISDIR(st.st_mode)) {
            return 3;
        }
    }
    return 0;
}

void SyncFolder(const fs::path& folder) {
    UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        fsync(dir.Get());  // some file systems refuse this; the data itself is synced
    }
}

OutputFile::~OutputFile() {
    Discard();
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      finalPath_(std::move(o.finalPath_)),
      workPath_(std::move(o.workPath_)),
      committed_(o.committed_),
      modeSet_(o.modeSet_),
      reserved_(o.reserved_),
      durable_(o.durable_),
      inPlace_(o.inPlace_) {
    o.workPath_.clear();
    o.committed_ = false;
    o.reserved_ = false;
    o.inPlace_ = false;
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
    if (this != &o) {
        Discard();
        fd_ = std::move(o.fd_);
        finalPath_ = std::move(o.finalPath_);
        workPath_ = std::move(o.workPath_);
        committed_ = o.committed_;
        modeSet_ = o.modeSet_;
        reserved_ = o.reserved_;
        durable_ = o.durable_;
        inPlace_ = o.inPlace_;
        o.workPath_.clear();
        o.committed_ = false;
        o.reserved_ = false;
        o.inPlace_ = false;
    }
    return *this;
}

uint32_t OutputFile::Start(const fs::path& finalPath) {
    Discard();
    const std::string name = finalPath.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return 123;
    }
    finalPath_ = finalPath;
    committed_ = false;
    modeSet_ = false;
    durable_ = false;
    inPlace_ = false;
    return 0;
}

uint32_t OutputFile::Create(const fs::path& finalPath, bool needPath) {
    if (const uint32_t rc = Start(finalPath); rc != 0) {
        return rc;
    }
    const std::string name = finalPath.filename().string();
    const fs::path folder = FolderOf(finalPath);
    if (!needPath) {
        fd_.Reset(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        if (fd_) {
            return 0;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return LastError(ErrnoSite::Folder);
        }
    }
    // A visible but hidden name, private until Commit gives it the usual mode.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path work = folder / PartName(name);
        if (const uint32_t rc = PartStarted(work)) {
            return rc;
        }
        fd_.Reset(open(work.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_) {
            workPath_ = std::move(work);
            return 0;
        }
        const int err = errno;
        PartEnded(work);
        if (err != EEXIST) {
            return WindowsCodeFromErrno(err, ErrnoSite::CreateNew);
        }
    }
    return 80;
}

uint32_t OutputFile::ReservePath(const fs::path& finalPath) {
    if (const uint32_t rc = Start(finalPath); rc != 0) {
        return rc;
    }
    const std::string name = finalPath.filename().string();
    // The name is random and hidden; the writer's own exclusive create catches the rare
    // name that is taken after all.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path work = FolderOf(finalPath) / PartName(name);
        struct stat st;
        if (lstat(work.c_str(), &st) != 0 && errno == ENOENT) {
            if (const uint32_t rc = PartStarted(work)) {
                return rc;
            }
            workPath_ = std::move(work);
            reserved_ = true;
            return 0;
        }
    }
    return 80;
}

uint32_t OutputFile::CreateInPlace(const fs::path& workPath) {
    if (const uint32_t rc = Start(workPath); rc != 0) {
        return rc;
    }
    // The reserver noted the name before handing it over; a name taken meanwhile is refused.
    fd_.Reset(open(workPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) {
        return WindowsCodeFromErrno(errno, ErrnoSite::CreateNew);
    }
    workPath_ = workPath;
    inPlace_ = true;
    return 0;
}

uint32_t OutputFile::LinkFrom(int fd, const fs::path& finalPath) {
    if (const uint32_t rc = Start(finalPath); rc != 0) {
        return rc;
    }
    const std::string name = finalPath.filename().string();
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path work = FolderOf(finalPath) / PartName(name);
        if (const uint32_t rc = PartStarted(work)) {
            return rc;
        }
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, work.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            workPath_ = std::move(work);
            reserved_ = true;
            modeSet_ = true;  // the file's own mode: it is the same file
            return 0;
        }
        const int err = errno;
        PartEnded(work);
        if (err != EEXIST) {
            return WindowsCodeFromErrno(err, ErrnoSite::CreateNew);
        }
    }
    return 80;
}

uint32_t OutputFile::Write(const void* data, size_t size) {
    if (!fd_) {
        return 6;
    }
    durable_ = false;
    return WriteAll(fd_.Get(), data, size);
}

uint32_t OutputFile::SetMode(unsigned mode) {
    if (!fd_) {
        return 6;
    }
    if (fchmod(fd_.Get(), mode) != 0) {
        return LastError();
    }
    modeSet_ = true;
    return 0;
}

uint32_t OutputFile::Commit(FolderSync folderSync) {
    if (committed_) {
        return 0;
    }
    if (!fd_ && !reserved_) {
        return 6;
    }
    if (inPlace_) {
        // Complete; the reserver syncs and names it.
        if (close(fd_.Release()) != 0) {
            return LastError();
        }
        committed_ = true;
        return 0;
    }
    if (workPath_.empty()) {
        if (!durable_ && fsync(fd_.Get()) != 0) {
            return LastError();
        }
        // Needs no privilege, unlike AT_EMPTY_PATH; linkat never replaces.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
        int rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath_.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
            rc = linkat(fd_.Get(), "", AT_FDCWD, finalPath_.c_str(), AT_EMPTY_PATH);
        }
        if (rc != 0) {
            return LastError(ErrnoSite::CreateNew);
        }
    } else {
        // A library may have written through the path, even replaced the file: sync and
        // set the mode of what is there now (once: a staged file is durable already).
        if (!durable_) {
            UniqueFd written(open(workPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!written) {
                return LastError();
            }
            if (!modeSet_ && fchmod(written.Get(), 0666 & ~ProcessUmask()) != 0) {
                return LastError();
            }
            if (fsync(written.Get()) != 0) {
                return LastError();
            }
            modeSet_ = true;
            durable_ = true;
        }
        if (renameat2(AT_FDCWD, workPath_.c_str(), AT_FDCWD, finalPath_.c_str(),
                      RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL) {
                return LastError(ErrnoSite::CreateNew);
            }
            if (link(workPath_.c_str(), finalPath_.c_str()) != 0) {
                return LastError(ErrnoSite::CreateNew);
            }
            unlink(workPath_.c_str());
        }
        PartEnded(workPath_);
        workPath_.clear();
    }
    if (folderSync == FolderSync::Now) {
        SyncFolder(FolderOf(finalPath_));
    }
    committed_ = true;
    reserved_ = false;
    fd_.Reset();
    return 0;
}

uint32_t OutputFile::CommitAs(const fs::path& finalPath, FolderSync folderSync) {
    if (committed_) {
        return 87;
    }
    finalPath_ = finalPath;
    return Commit(folderSync);
}

uint32_t OutputFile::CommitReplacing() {
    if (committed_) {
        return 0;
    }
    if (!fd_ || workPath_.empty()) {
        return 6;
    }
    if (!modeSet_ && fchmod(fd_.Get(), 0666 & ~ProcessUmask()) != 0) {
        return LastError();
    }
    if (fsync(fd_.Get()) != 0) {
        return LastError();
    }
    if (rename(workPath_.c_str(), finalPath_.c_str()) != 0) {
        return LastError(ErrnoSite::Rename);
    }
    PartEnded(workPath_);
    workPath_.clear();
    SyncFolder(FolderOf(finalPath_));
    committed_ = true;
    fd_.Reset();
    return 0;
}

uint32_t OutputFile::Stage(FileId& id) {
    if (committed_ || workPath_.empty()) {
        return 6;
    }
    UniqueFd written(open(workPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!written) {
        return LastError();
    }
    if (!modeSet_ && fchmod(written.Get(), 0666 & ~ProcessUmask()) != 0) {
        return LastError();
    }
    modeSet_ = true;
    if (fsync(written.Get()) != 0) {
        return LastError();
    }
    durable_ = true;
    return IdOf(written.Get(), id);
}

uint32_t OutputFile::Hold() {
    if (committed_ || inPlace_ || (!fd_ && !reserved_)) {
        return 6;
    }
    if (workPath_.empty()) {
        return 0;  // unnamed, created with its final mode
    }
    if (reserved_ && !fd_) {
        // What the writer left at the hidden name, whatever it did with the name.
        fd_.Reset(open(workPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd_) {
            return LastError();
        }
    }
    if (!modeSet_ && fchmod(fd_.Get(), 0666 & ~ProcessUmask()) != 0) {
        return LastError();
    }
    modeSet_ = true;
    return 0;
}

namespace {

// File systems on a disk of this machine, where one sync of the file system makes every file
// written to it durable. Elsewhere (network shares, user-space file systems) only a file's own
// sync is sure to reach where the file is kept.
bool OnLocalDisk(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // Btrfs
        case 0xF2F52010:  // F2FS
        case 0x01021994:  // tmpfs
            return true;
        default:
            return false;
    }
}

}  // namespace

void OutputFile::SyncTogether(const std::vector<OutputFile*>& outputs,
                              std::vector<uint32_t>& codes) {
    codes.assign(outputs.size(), 0);
    std::vector<std::pair<dev_t, size_t>> byDevice;
    for (size_t i = 0; i < outputs.size(); ++i) {
        struct stat st;
        if (!outputs[i]->fd_ || fstat(outputs[i]->fd_.Get(), &st) != 0) {
            codes[i] = outputs[i]->fd_ ? LastError() : 6;
            continue;
        }
        byDevice.emplace_back(st.st_dev, i);
    }
    std::stable_sort(byDevice.begin(), byDevice.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t first = 0; first < byDevice.size();) {
        size_t end = first;
        while (end < byDevice.size() && byDevice[end].first == byDevice[first].first) {
            ++end;
        }
        const int any = outputs[byDevice[first].second]->fd_.Get();
        // A failed sync of the whole file system may be another file's failure: then each
        // file's own sync tells which of ours are durable.
        const bool whole = end - first > 1 && OnLocalDisk(any) && syncfs(any) == 0;
        for (size_t k = first; k < end; ++k) {
            OutputFile& output = *outputs[byDevice[k].second];
            if (!whole && fsync(output.fd_.Get()) != 0) {
                codes[byDevice[k].second] = LastError();
                continue;
            }
            output.durable_ = true;
        }
        first = end;
    }
}

uint32_t OutputFile::LinkOrCopyFrom(const fs::path& source, const fs::path& finalPath) {
    UniqueFd from;
    struct stat st;
    if (uint32_t rc = OpenRegular(source, O_RDONLY, from, st); rc != 0) {
        return rc;
    }
    const uint32_t rc = LinkFrom(from.Get(), finalPath);
    if (rc == 0 || rc == 80) {
        return rc;
    }
    return CopyOpened(from.Get(), st, finalPath);
}

uint32_t OutputFile::CopyFrom(const fs::path& source, const fs::path& finalPath) {
    UniqueFd from;
    struct stat st;
    if (uint32_t rc = OpenRegular(source, O_RDONLY, from, st); rc != 0) {
        return rc;
    }
    return CopyOpened(from.Get(), st, finalPath);
}

uint32_t OutputFile::CopyOpened(int source, const struct stat& st, const fs::path& finalPath) {
    if (uint32_t rc = Create(finalPath, true); rc != 0) {
        return rc;
    }
    if (uint32_t rc = CopyInto(source, st, *this, true); rc != 0) {
        Discard();
        return rc;
    }
    return 0;
}

void OutputFile::Discard() {
    if (!committed_ && !workPath_.empty()) {
        unlink(workPath_.c_str());
        if (!inPlace_) {
            PartEnded(workPath_);  // a reserved name ends with its reserver
        }
    }
    workPath_.clear();
    reserved_ = false;
    inPlace_ = false;
    fd_.Reset();
}

bool IsPartialOutputName(const std::string& name) {
    return name.size() > kPartSuffix.size() && name[0] == '.' &&
           name.compare(name.size() - kPartSuffix.size(), kPartSuffix.size(), kPartSuffix) == 0;
}

namespace {

// Takes folder as this user's private one: refused (5) when it is a link, not a folder, or
// another user's, and, with refuseShared, when others may write it; otherwise closed to 0700.
uint32_t ClaimPrivateFolder(const fs::path& folder, bool refuseShared, fs::path& out) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
        return LastError(ErrnoSite::Folder);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        return 5;
    }
    if (refuseShared && (st.st_mode & 022) != 0) {
        return 5;
    }
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        return LastError(ErrnoSite::Folder);
    }
    out = folder;
    return 0;
}

uint32_t PrivateFolderUnder(const fs::path& base, bool runtimeDir, fs::path& out) {
    const fs::path folder =
        runtimeDir ? base / "daskel" : base / ("daskel-" + std::to_string(geteuid()));
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return LastError(ErrnoSite::Folder);
    }
    // Someone else's folder, or a link planted in a shared /tmp, is never used.
    return ClaimPrivateFolder(folder, false, out);
}

// $<variable>, else ~/<fallback>; empty when there is no home to find.
fs::path XdgHome(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    if (set != nullptr && set[0] == '/') {
        return set;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return fs::path(home) / fallback;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir) / fallback;
    }
    return {};
}

// A private folder below base, every missing level created; out names it even when it is
// refused (for the record that says so).
uint32_t PrivateFolderBelow(const fs::path& base, const fs::path& below, fs::path& out) {
    if (base.empty()) {
        return 3;
    }
    const fs::path folder = base / below;
    uint32_t rc = MakeDirectories(folder, 0700);
    if (rc == 0) {
        rc = ClaimPrivateFolder(folder, true, out);
    }
    if (rc != 0) {
        out = folder;
    }
    return rc;
}

// Whether folder is still the private folder it was found to be: ours, not a link, closed to
// others.
bool StillPrivate(const fs::path& folder) {
    struct stat st;
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

std::mutex scopeMutex;
std::string tempScope;
fs::path scopeFolder;  // the scope's folder as last made

}  // namespace

uint32_t PrivateFolder(const char* sharedBase, fs::path& out) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat st;
        if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
            return PrivateFolderUnder(runtime, true, out);
        }
    }
    return PrivateFolderUnder(sharedBase, false, out);
}

uint32_t PrivateTempRoot(fs::path& out) {
    // On disk, not in the runtime folder: a packed archive of a large file does not fit in
    // memory, and plaintext must not sit in a folder others can reach.
    return PrivateFolderBelow(XdgHome("XDG_CACHE_HOME", ".cache"), fs::path("daskel") / "tmp", out);
}

void SetPrivateTempScope(const std::string& scope) {
    std::lock_guard<std::mutex> lock(scopeMutex);
    tempScope = scope;
    scopeFolder.clear();
}

uint32_t PrivateTempDir(fs::path& out) {
    std::lock_guard<std::mutex> lock(scopeMutex);
    if (!scopeFolder.empty() && StillPrivate(scopeFolder)) {
        out = scopeFolder;
        return 0;
    }
    fs::path root;
    if (uint32_t rc = PrivateTempRoot(root); rc != 0 || tempScope.empty()) {
        out = root;
        return rc;
    }
    fs::path folder;
    if (uint32_t rc = PrivateFolderBelow(root, tempScope, folder); rc != 0) {
        out = folder;
        return rc;
    }
    scopeFolder = folder;
    out = folder;
    return 0;
}

uint32_t PrivateStateDir(const std::string& name, fs::path& out) {
    return PrivateFolderBelow(XdgHome("XDG_STATE_HOME", ".local/state"), fs::path("daskel") / name,
                              out);
}

TempFile::~TempFile() {
    Remove();
}

TempFile::TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)) {
    o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        Remove();
        fd_ = std::move(o.fd_);
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

namespace {

std::string SafePrefix(const std::string& prefix) {
    std::string safe = prefix.empty() ? "tmp" : prefix;
    for (char& ch : safe) {
        if (ch == '/') {
            ch = '_';
        }
    }
    return safe;
}

}  // namespace

uint32_t TempFile::Create(const std::string& prefix) {
    Remove();
    fs::path folder;
    if (uint32_t rc = PrivateTempDir(folder); rc != 0) {
        return rc;
    }
    std::string templ = (folder / (SafePrefix(prefix) + "-XXXXXX")).string();
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    fd_.Reset(mkostemp(buffer.data(), O_CLOEXEC));
    if (!fd_) {
        return LastError(ErrnoSite::CreateNew);
    }
    path_ = buffer.data();
    return 0;
}

uint32_t TempFile::ReserveName(const std::string& prefix) {
    Remove();
    fs::path folder;
    if (uint32_t rc = PrivateTempDir(folder); rc != 0) {
        return rc;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = folder / (SafePrefix(prefix) + "-" + RandomHex(8));
        struct stat st;
        if (lstat(candidate.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return LastError(ErrnoSite::CreateNew);
            }
            path_ = std::move(candidate);
            return 0;
        }
    }
    return 80;
}

void TempFile::Remove() {
    if (!path_.empty()) {
        unlink(path_.c_str());
        path_.clear();
    }
    fd_.Reset();
}

}  // namespace daskel::platform
