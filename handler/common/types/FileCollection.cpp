#include "handler/common/types/FileCollection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "platform/Files.h"
#include "platform/Masks.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::handler {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The names of the folder's regular files; links, folders, devices, pipes and sockets are
// passed over, and so are outputs still being written.
uint32_t ListRegularFiles(const std::filesystem::path& folder, std::vector<std::string>& names) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return platform::WindowsCodeFromErrno(errno, platform::ErrnoSite::Folder);
    }
    UniqueDir dir(fdopendir(fd));
    if (!dir) {
        const int err = errno;
        close(fd);
        return platform::WindowsCodeFromErrno(err, platform::ErrnoSite::Folder);
    }
    for (;;) {
        // Only readdir's own errno tells a failed listing: a skipped entry's stat (a file
        // removed meanwhile) must not be taken for one.
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || platform::IsPartialOutputName(name)) {
            continue;
        }
        struct stat st {};
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;  // gone meanwhile, or not a plain file
        }
        names.push_back(name);
    }
    if (errno != 0) {
        return platform::WindowsCodeFromErrno(errno, platform::ErrnoSite::Folder);
    }
    // A stable order whatever the file system lists first: by folded name, then by bytes.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names) {
        keyed.emplace_back(platform::FoldCase(name), std::move(name));
    }
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& [key, name] : keyed) {
        names.push_back(std::move(name));
    }
    return 0;
}

}  // namespace

uint32_t CollectFilesByMasks(const std::filesystem::path& folder,
                             std::vector<std::string>& selected, std::vector<std::string> masks) {
    if (masks.empty()) {
        return 0;
    }
    std::vector<std::string> files;
    if (uint32_t rc = ListRegularFiles(folder, files)) {
        return rc;
    }
    std::unordered_set<std::string> taken(selected.begin(), selected.end());
    for (const auto& mask : masks) {
        for (const auto& name : files) {
            if (platform::MatchMask(mask, name) && taken.insert(name).second) {
                selected.push_back(name);
            }
        }
    }
    return 0;
}

std::string ConvertSlashesToBackslashes(std::string path) {
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::filesystem::path JoinPath(const std::filesystem::path& folder, const std::string& name) {
    return folder / std::filesystem::path(name);
}

}  // namespace daskel::handler
