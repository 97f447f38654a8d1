// Moving failed inputs into a rule's error folder. Nothing already there is ever replaced:
// an occupied name makes up to 100 conflict-free names. A move that needed a new name, or
// that failed, is told in the errors log; a plain move is told by the caller's record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "handler/config/ProfileSettings.h"

namespace daskel::handler {

// Where records go: the log folder, the rotation state and the profile name.
struct LogTarget {
    const std::filesystem::path& folder;
    LogFileNames& names;
    const std::string& profile;
};

inline constexpr int kConflictAttempts = 100;

// Moves source to errorPath (deleting deleteFirst before, when it names a file). errorPath
// receives the name the file got. moved tells whether the file is now in the error folder;
// when it is not, it stays at source and the errors log says so. Returns 0, or the error of
// a record that could not be written.
uint32_t MoveToErrorFolder(const LogTarget& log, const std::filesystem::path& source,
                           std::filesystem::path& errorPath,
                           const std::filesystem::path& deleteFirst, bool* moved = nullptr);

struct PairMove {
    bool firstMoved = false;
    bool secondMoved = false;
};

// Moves a file and its companion (a data file and its signature file) so that they keep
// related names: when either needs a new name, both end with the same new part before
// their first '.'. The second is not moved when the first could not be. A missing second
// source counts as moved.
uint32_t MovePairToErrorFolder(const LogTarget& log, const std::filesystem::path& firstSource,
                               std::filesystem::path& firstErrorPath,
                               const std::filesystem::path& firstDeleteFirst,
                               const std::filesystem::path& secondSource,
                               std::filesystem::path& secondErrorPath,
                               const std::filesystem::path& secondDeleteFirst,
                               PairMove* outcome = nullptr);

}  // namespace daskel::handler
