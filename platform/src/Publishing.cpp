/*
 * Makes files durable and gives them their names so that a reader finds either the old content or
 * the whole new one. ReplaceWhole writes a work file beside the target, syncs it, renames it over
 * the target and then syncs the folder. NameNoReplace names a file without overwriting, and
 * NamesGiven records names so that TakeBack can undo them. Results are 0 or a Windows error code,
 * in most cases made from errno.
 */
#include "platform/Publishing.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "FilesInternal.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace daskel::platform {

using internal::FolderOf;

namespace fs = std::filesystem;

uint32_t SyncData(int fd) {
    if (fd < 0) {
        return 6;
    }
    if (fdatasync(fd) != 0) {
        return WindowsCodeFromErrno(errno);
    }
    return 0;
}

// The threads share one counter, and each next++ hands an index to a single thread, so no two
// write the same element of codes. codes gets its full size first, and the helpers are joined
// before return because they refer to locals here.
void SyncDataTogether(const std::vector<int>& fds, std::vector<uint32_t>& codes) {
    codes.assign(fds.size(), 0);
    std::atomic<size_t> next{0};
    const auto syncSome = [&fds, &codes, &next] {
        for (size_t i = next++; i < fds.size(); i = next++) {
            codes[i] = SyncData(fds[i]);
        }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(fds.size(), kSyncsAtOnce);
    for (size_t k = 1; k < wanted; ++k) {
        try {
            helpers.emplace_back(syncSome);
        } catch (const std::system_error&) {
            break;  // a helper saves time; the caller syncs what no helper took
        }
    }
    syncSome();
    for (auto& helper : helpers) {
        helper.join();
    }
}

uint32_t SyncFolderAt(int folderFd) {
    if (fsync(folderFd) == 0) {
        return 0;
    }
    const int err = errno;
    // Refused as such (a file system that keeps no folder to sync), not failed.
    return err == EINVAL || err == ENOTSUP ? 0 : WindowsCodeFromErrno(err, ErrnoSite::Folder);
}

uint32_t SyncFolder(const fs::path& folder) {
    // open() fails on an empty path, so an empty folder is taken as the current one.
    const fs::path at = folder.empty() ? fs::path(".") : folder;
    UniqueFd dir(open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return WindowsCodeFromErrno(errno, ErrnoSite::Folder);
    }
    return SyncFolderAt(dir.Get());
}

void FolderSyncs::Add(const fs::path& folder) {
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
        folders_.push_back(folder);
    }
}

std::vector<std::pair<fs::path, uint32_t>> FolderSyncs::SyncAll() {
    std::vector<std::pair<fs::path, uint32_t>> failed;
    for (const auto& folder : folders_) {
        if (const uint32_t rc = SyncFolder(folder)) {
            failed.emplace_back(folder, rc);
        }
    }
    folders_.clear();
    return failed;
}

uint32_t NameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
    if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // EINVAL is what a file system without RENAME_NOREPLACE answers. linkat also refuses an
    // existing name, so link and unlink take its place.
    if (errno != EINVAL) {
        return WindowsCodeFromErrno(errno, ErrnoSite::CreateNew);
    }
    if (linkat(fromDir, from, toDir, to, 0) != 0) {
        return WindowsCodeFromErrno(errno, ErrnoSite::CreateNew);
    }
    if (unlinkat(fromDir, from, 0) != 0) {
        // The code is taken before the second unlinkat, which may change errno.
        const uint32_t rc = WindowsCodeFromErrno(errno);
        unlinkat(toDir, to, 0);
        return rc;
    }
    return 0;
}

uint32_t NameNoReplace(const fs::path& from, const fs::path& to) {
    return NameNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

uint32_t ReplaceWhole(const fs::path& path, std::string_view content, unsigned mode,
                      ReplaceStep* failed) {
    const auto fail = [&](ReplaceStep step, uint32_t code) {
        if (failed != nullptr) {
            *failed = step;
        }
        return code;
    };
    const fs::path folder = FolderOf(path);
    fs::path work;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        // In the target's own folder, because rename cannot cross file systems. A name already
        // taken gets another try.
        work = folder / internal::PartName(path.filename().string());
        // Private while it is written: the mode comes once it is whole.
        fd.Reset(open(work.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            return fail(ReplaceStep::Create, WindowsCodeFromErrno(errno, ErrnoSite::CreateNew));
        }
    }
    if (!fd) {
        return fail(ReplaceStep::Create, 80);
    }
    uint32_t rc = WriteAll(fd.Get(), content.data(), content.size());
    // fchmod ignores the umask, so it is applied by hand: 0666 under umask 022 gives 0644.
    if (rc == 0 && fchmod(fd.Get(), mode & ~internal::ProcessUmask()) != 0) {
        rc = WindowsCodeFromErrno(errno);
    }
    // Synced before the rename, or a crash could leave the name on content that never reached the
    // disk.
    if (rc == 0) {
        rc = SyncData(fd.Get());
    }
    if (rc != 0) {
        unlink(work.c_str());
        return fail(ReplaceStep::Write, rc);
    }
    fd.Reset();
    if (rename(work.c_str(), path.c_str()) != 0) {
        rc = WindowsCodeFromErrno(errno, ErrnoSite::Rename);
        unlink(work.c_str());
        return fail(ReplaceStep::Name, rc);
    }
    // The new content already stands at path here and is not taken back.
    if (const uint32_t synced = SyncFolder(folder)) {
        return fail(ReplaceStep::FolderSync, synced);
    }
    return 0;
}

void NamesGiven::Named(const fs::path& path) {
    given_.push_back({path, {}});
}

void NamesGiven::Moved(const fs::path& from, const fs::path& to) {
    given_.push_back({to, from});
}

void NamesGiven::TakeBack() {
    // Newest first: if a was moved to b and a new a was then named, the new a must go before b can
    // return.
    for (auto it = given_.rbegin(); it != given_.rend(); ++it) {
        if (it->movedFrom.empty()) {
            unlink(it->path.c_str());
        } else {
            // A moved file that cannot go back stays where it is.
            static_cast<void>(NameNoReplace(it->path, it->movedFrom));
        }
    }
    given_.clear();
}

}  // namespace daskel::platform
