// Profile names become file names and lock names, so some are refused.
#pragma once

#include <string>
#include <string_view>

namespace daskel::handler {

// False for "", ".", "..", names holding '/', '\', NUL or a control character, and names
// too long for their log files ("YYYY.MM.DD.NN <name> - errors.txt" within 255 bytes).
bool IsValidProfileName(std::string_view name);

// The name of the profile's lock: "zorptray - " and the profile name.
std::string ProfileLockName(std::string_view profile);

}  // namespace daskel::handler
