#include "platform/PrivateFolders.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "FilesInternal.h"
#include "platform/Files.h"

namespace daskel::platform {

using namespace internal;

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

bool IsPrivateTemporary(const fs::path& path) {
    fs::path folder;
    return PrivateTempDir(folder) == 0 && path.parent_path() == folder;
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
