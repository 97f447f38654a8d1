/*
 * Finds the log files of a folder by the form of their names and works out which profiles they
 * belong to. The listing reads the folder once into entries; the discovery then uses those entries
 * alone and does not touch the disk. The pattern is only text built for messages: no search here
 * uses it.
 */
#include "monitor/core/LogFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "handler/config/ProfileName.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::monitor {

namespace {

// Trusts the type in the directory entry where the file system gives one and asks for the status
// only when it is unknown. Links are not followed, so a symbolic link to a log does not count
// either way.
bool IsRegularFile(DIR* dir, const dirent* entry) {
    if (entry->d_type == DT_REG) {
        return true;
    }
    if (entry->d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat st {};
    return fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

uint32_t ListLogFiles(const std::filesystem::path& folder, std::vector<LogFileEntry>& entries) {
    entries.clear();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return platform::WindowsCodeFromErrno(errno, platform::ErrnoSite::Folder);
    }
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name(entry->d_name);
        const auto parts = handler::ParseAnyLogFileName(name);
        if (parts && IsRegularFile(dir, entry)) {
            entries.push_back({std::string(name), parts->date, std::string(parts->base)});
        }
        // readdir returns null both at the end and on a failure, and only errno tells them apart;
        // the calls above may have set it.
        errno = 0;
    }
    // Saved first, as closedir may change errno.
    const int err = errno;
    closedir(dir);
    return err != 0 ? platform::WindowsCodeFromErrno(err, platform::ErrnoSite::Folder) : 0;
}

std::vector<std::string> DiscoverProfiles(const std::vector<LogFileEntry>& entries) {
    // A base name recurs for every day it has a log; the set keeps it once and in sorted order.
    std::set<std::string> bases;
    for (const auto& entry : entries) {
        bases.insert(entry.base);
    }
    std::vector<std::string> profiles;
    for (const auto& base : bases) {
        // A name that is not UTF-8 (a log copied from the other platform, or put there to
        // stop the monitor) makes no key of the acknowledgements: it is passed over.
        if (platform::IsValidUtf8(base) && handler::IsValidProfileName(base) &&
            bases.count(handler::ErrorsLogBaseName(base))) {
            profiles.push_back(base);
        }
    }
    return profiles;
}

std::string LogFilePattern(const std::filesystem::path& folder, const std::string& base) {
    return (folder / ("????.??.??* " + base + ".txt")).string();
}

}  // namespace daskel::monitor
