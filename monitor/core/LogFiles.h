// The handler's log files in a folder, found by the exact form of their names, and the
// profiles they belong to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/log/LogFormat.h"

namespace daskel::monitor {

struct LogFileEntry {
    std::string name;
    handler::LogFileDate date;
    std::string base;  // the profile name, or it with " - errors"
};

// The regular files of the folder whose names have the log files' form, in no particular
// order. 0, or the Windows code of a failure to list the folder.
uint32_t ListLogFiles(const std::filesystem::path& folder, std::vector<LogFileEntry>& entries);

// The profiles that have both an operations log and an errors log among the entries, sorted
// by name; names that are not UTF-8 and names no profile may have (see IsValidProfileName)
// are passed over.
std::vector<std::string> DiscoverProfiles(const std::vector<LogFileEntry>& entries);

// The search pattern a report names for a base name: "<folder>/????.??.??* <base>.txt".
std::string LogFilePattern(const std::filesystem::path& folder, const std::string& base);

}  // namespace daskel::monitor
