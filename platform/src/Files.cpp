#include "platform/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FilesInternal.h"
#include "platform/BusyProof.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"
#include "platform/Publishing.h"

namespace daskel::platform {

using namespace internal;

namespace {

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
    if (uint32_t rc = CopyInto(source, st, out, keepProof, true); rc != 0) {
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
    // A file system that refuses RENAME_NOREPLACE takes it back by a link, as it moved.
    if (now == proof.stamp || NameNoReplace(to, from) != 0) {
        return 0;  // whole as proved, or it cannot go back: it has moved
    }
    return 32;
}

}  // namespace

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
    if (uint32_t rc = OpenRegularFile(from, false, source, st); rc != 0) {
        return rc == 5 ? 17 : rc;  // only regular files are carried across file systems
    }
    if (proof != nullptr && !(FileStamp::Of(st) == proof->stamp)) {
        return 32;  // not the file that was proved free, or written since
    }
    if (uint32_t rc = CopyOpenFile(source.Get(), st, to, 183, true); rc != 0) {
        return rc;
    }
    if (const uint32_t rc = SyncFolder(FolderOf(to))) {
        unlink(to.c_str());  // a name that may not last: the source stays
        return rc;
    }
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
    if (uint32_t rc = OpenRegularFile(from, false, source, st); rc != 0) {
        return rc;
    }
    return CopyOpenFile(source.Get(), st, to, 80);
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
bool IsPartialOutputName(const std::string& name) {
    return name.size() > kPartSuffix.size() && name[0] == '.' &&
           name.compare(name.size() - kPartSuffix.size(), kPartSuffix.size(), kPartSuffix) == 0;
}

}  // namespace daskel::platform
