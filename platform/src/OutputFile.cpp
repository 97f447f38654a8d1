/*
 * Builds a file out of sight and gives it its final name once its content is complete. Create,
 * ReservePath or CreateInPlace begins an output, Write or an outside writer fills it, and Commit
 * syncs and names it; Stage, or Hold with SyncTogether, can do the syncing earlier. An empty
 * workPath_ with an open fd_ means an unnamed file, otherwise workPath_ is the hidden name to
 * publish or delete. durable_ and modeSet_ record work Commit need not repeat, and Discard, also
 * run by the destructor, removes what was not committed.
 */
#include "platform/OutputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "FilesInternal.h"
#include "platform/OpenFiles.h"
#include "platform/Publishing.h"

namespace daskel::platform {

using namespace internal;

namespace {

// The ledger is not owned: whoever sets it must keep it alive while outputs may still report to
// it. The atomic covers the pointer, not the calls made through it.
std::atomic<PartLedger*> partLedger{nullptr};

}  // namespace

namespace internal {

// ".<name>.<random>.daskel-part", the name cut (at a character boundary) so that the whole
// stays within one component.
std::string PartName(const std::string& name) {
    // Sixteen random digits and two dots come off the limit along with the suffix; were kNameMax
    // 255 and the suffix 12 bytes, 225 would remain for the name.
    const std::string random = RandomHex(8);
    const size_t room = kNameMax - 1 - 1 - random.size() - kPartSuffix.size();
    std::string stem = name;
    if (stem.size() > room) {
        size_t cut = room;
        // stem[cut] is the first byte dropped. If it is a UTF-8 continuation byte, the cut would
        // split a character, so it moves back to the lead byte: with room 225 and a three-byte
        // character at 224 to 226, 224 bytes stay.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        stem.resize(cut);
    }
    return "." + stem + "." + random + std::string(kPartSuffix);
}

// Without a ledger this succeeds. A nonzero code from the ledger makes the callers stop before
// they use the name.
uint32_t PartStarted(const fs::path& path) {
    PartLedger* ledger = partLedger.load();
    return ledger != nullptr ? ledger->PartStarted(path) : 0;
}

void PartEnded(const fs::path& path) {
    if (PartLedger* ledger = partLedger.load()) {
        ledger->PartEnded(path);
    }
}
// st must be taken from source before the copy starts, as it supplies the mode and times and is
// the state the proof compares against.
uint32_t CopyInto(int source, const struct stat& st, OutputFile& out, bool keepProof,
                  bool keepMode) {
    // A clone shares the blocks until either file is written, and is a file of its own.
    const bool cloned = st.st_size > 0 && ioctl(out.Fd(), FICLONE, source) == 0;
    // When the clone fails, for instance across file systems, the bytes are read and written
    // instead; when it succeeds the buffer stays empty and the loop is skipped.
    std::vector<char> buffer(cloned ? 0 : kCopyBuffer);
    for (; !cloned;) {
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
    if (keepMode) {
        if (uint32_t rc = out.SetMode(st.st_mode & 0777); rc != 0) {
            return rc;
        }
    }
    // The times are set after the data, because each write would move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out.Fd(), times) != 0) {
        return LastError();
    }
    // A source whose stamp differs from the one at opening may have been copied half old, half
    // new, so the copy is refused with 32. Reading alone moves just the access time, which the
    // stamp leaves out.
    if (keepProof && !(StampOf(source) == FileStamp::Of(st))) {
        return 32;
    }
    return 0;
}
}  // namespace internal

void SetPartLedger(PartLedger* ledger) {
    partLedger.store(ledger);
}

PartLedger* CurrentPartLedger() {
    return partLedger.load();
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
    // A moved-from path has no guaranteed value; left set, the destructor of o would delete the
    // file that now belongs here.
    o.workPath_.clear();
    o.committed_ = false;
    o.reserved_ = false;
    o.inPlace_ = false;
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
    if (this != &o) {
        // The target's own uncommitted file must go before its path is overwritten, or nothing
        // would remember to delete it.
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

// Resets the object for a new output. The earlier one is discarded even when the new path is then
// refused with 123 for having no usable last component.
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
        // The file has no name and vanishes when its descriptor closes, so a crash leaves nothing
        // behind. The kernel applies the umask to 0666 here, so no later chmod is needed.
        fd_.Reset(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        if (fd_) {
            return 0;
        }
        // These errors are how a file system or kernel without O_TMPFILE answers, and lead to the
        // named file below; others, such as a missing folder, are final.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return LastError(ErrnoSite::Folder);
        }
    }
    // A visible but hidden name, private until Commit gives it the usual mode.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path work = folder / PartName(name);
        // Noted before the file exists, so that an interruption in between leaves a record without
        // a file and not a file without a record.
        if (const uint32_t rc = PartStarted(work)) {
            return rc;
        }
        fd_.Reset(open(work.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_) {
            workPath_ = std::move(work);
            return 0;
        }
        // Saved first, since the ledger call may change errno. Only a taken name is worth another
        // try with fresh random digits.
        const int err = errno;
        PartEnded(work);
        if (err != EEXIST) {
            return WindowsCodeFromErrno(err, ErrnoSite::CreateNew);
        }
    }
    return 80;
}

// Picks a hidden name but creates nothing, for a writer that insists on creating the file itself.
// reserved_ then lets Commit and Hold work without a descriptor.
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
        // lstat counts a dangling link as taken, which stat would report as missing.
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

// The other side of ReservePath: the given path is itself the work path, and Commit merely closes
// the file. The ledger is not told, because the name belongs to the reserver.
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

uint32_t OutputFile::Write(const void* data, size_t size) {
    if (!fd_) {
        return 6;
    }
    // New bytes are not covered by an earlier sync, so Commit has to sync again.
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
    // Keeps the umask default from replacing this mode when the file is synced or held.
    modeSet_ = true;
    return 0;
}

// Committing twice is harmless and returns 0. If syncing or naming fails, the hidden file stays
// with the object, so the caller may retry or discard it.
uint32_t OutputFile::Commit(FolderSync folderSync) {
    if (committed_) {
        return 0;
    }
    if (!fd_ && !reserved_) {
        return 6;
    }
    // The descriptor is released before close, so it is not closed a second time, and the result
    // is checked because some file systems report write errors only then.
    if (inPlace_) {
        // Complete; the reserver syncs and names it.
        if (close(fd_.Release()) != 0) {
            return LastError();
        }
        committed_ = true;
        return 0;
    }
    // Data is synced before the link is made, so the final name cannot outlive a power cut while
    // its content is lost.
    if (workPath_.empty()) {
        if (!durable_) {
            if (const uint32_t rc = SyncData(fd_.Get())) {
                return rc;
            }
            durable_ = true;
        }
        // Needs no privilege, unlike AT_EMPTY_PATH; linkat never replaces.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
        // AT_SYMLINK_FOLLOW makes linkat go through the /proc entry to the open file instead of
        // linking the entry itself.
        int rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath_.c_str(), AT_SYMLINK_FOLLOW);
        // ENOENT can also mean a missing target folder, so the other form is tried only when /proc
        // is really absent.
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
            UniqueFd written;
            if (const uint32_t rc = SyncWorkFile(written)) {
                return rc;
            }
        }
        if (const uint32_t rc = NameNoReplace(workPath_, finalPath_)) {
            return rc;
        }
        // Reported and cleared only after the naming succeeded; until then Discard still needs the
        // path.
        PartEnded(workPath_);
        workPath_.clear();
    }
    // Syncing the file does not secure its directory entry; that takes a sync of the folder.
    if (folderSync == FolderSync::Now) {
        if (const uint32_t rc = SyncFolder(FolderOf(finalPath_))) {
            // The name may not survive a power cut: it is no output yet.
            unlink(finalPath_.c_str());
            fd_.Reset();
            return rc;
        }
    }
    committed_ = true;
    reserved_ = false;
    fd_.Reset();
    return 0;
}

// Changes the target chosen at the start, for example when that name is taken. An unnamed file can
// only be linked within its own file system.
uint32_t OutputFile::CommitAs(const fs::path& finalPath, FolderSync folderSync) {
    if (committed_) {
        return 87;
    }
    finalPath_ = finalPath;
    return Commit(folderSync);
}

// Makes the hidden file durable ahead of Commit and returns the identity of what is there now. An
// unnamed output has no path to stage and gets 6.
uint32_t OutputFile::Stage(FileId& id) {
    if (committed_ || workPath_.empty()) {
        return 6;
    }
    UniqueFd written;
    if (const uint32_t rc = SyncWorkFile(written)) {
        return rc;
    }
    return IdOf(written.Get(), id);
}

uint32_t OutputFile::SyncWorkFile(UniqueFd& written) {
    written = UniqueFd(open(workPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!written) {
        return LastError();
    }
    // With a umask of 022 this gives 0644, the mode an ordinary create would have had.
    if (!modeSet_ && fchmod(written.Get(), 0666 & ~ProcessUmask()) != 0) {
        return LastError();
    }
    modeSet_ = true;
    if (const uint32_t rc = SyncData(written.Get())) {
        return rc;
    }
    durable_ = true;
    return 0;
}

// Leaves the output with an open descriptor and its final mode but unsynced; a reserved output
// needs this before SyncTogether, which collects descriptors.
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

// codes[i] belongs to outputs[i]; an output whose sync failed stays not durable, so its Commit
// syncs again.
void OutputFile::SyncTogether(const std::vector<OutputFile*>& outputs,
                              std::vector<uint32_t>& codes) {
    std::vector<int> fds;
    for (const OutputFile* output : outputs) {
        fds.push_back(output->fd_.Get());
    }
    SyncDataTogether(fds, codes);
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (codes[i] == 0) {
            outputs[i]->durable_ = true;
        }
    }
}

uint32_t OutputFile::CopyFrom(const fs::path& source, const fs::path& finalPath) {
    return CopyOf(source, finalPath, true);
}

uint32_t OutputFile::CopyDataFrom(const fs::path& source, const fs::path& finalPath) {
    return CopyOf(source, finalPath, false);
}

// The source is opened first, so an unreadable one leaves any output already in progress
// untouched. With keepMode false the mode is left to the umask default.
uint32_t OutputFile::CopyOf(const fs::path& source, const fs::path& finalPath, bool keepMode) {
    UniqueFd from;
    struct stat st;
    if (uint32_t rc = OpenRegularFile(source, false, from, st); rc != 0) {
        return rc;
    }
    if (uint32_t rc = Create(finalPath, true); rc != 0) {
        return rc;
    }
    if (uint32_t rc = CopyInto(from.Get(), st, *this, true, keepMode); rc != 0) {
        Discard();
        return rc;
    }
    return 0;
}

// A committed file stays, and an unnamed one disappears with its descriptor. A reserved name may
// never have been written, so a failing unlink is ignored.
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

}  // namespace daskel::platform
