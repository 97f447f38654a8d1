// The names of the regular files in a folder that match a rule's masks, and path helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace daskel::handler {

// Appends to selected the names (without folder) of the folder's regular files that match
// each mask in turn (case-insensitive; "*.*" matches every name), sorted by name within a
// mask and never twice. Links, folders, devices and unfinished outputs are never taken.
// 0, or the error of a folder that cannot be listed (3 for a missing one).
uint32_t CollectFilesByMasks(const std::filesystem::path& folder,
                             std::vector<std::string>& selected, std::vector<std::string> masks);

// Every '/' of a path that does not begin with '/' replaced by '\' (archive entry names).
std::string ConvertSlashesToBackslashes(std::string path);

// folder + '/' + name, name taken as one component even when it holds '\'.
std::filesystem::path JoinPath(const std::filesystem::path& folder, const std::string& name);

}  // namespace daskel::handler
