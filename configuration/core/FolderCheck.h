// The check of a folder the user enters (log folder, rule folders): on Linux an absolute path
// to a folder that exists, in place of the other platform's drive or network prefix.
#pragma once

#include <cstdint>
#include <string_view>

namespace daskel::configuration {

// 0, or the code to report: 3 for a relative path (or an empty one), the system's code when
// the path cannot be looked at (3 for a missing one), 267 when it is no folder.
uint32_t CheckFolder(std::string_view path);

}  // namespace daskel::configuration
