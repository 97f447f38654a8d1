// Profile names become file names and lock names, so some are refused.
#pragma once

#include <string>
#include <string_view>

namespace daskel::handler {

// Which rule a profile name breaks, if any.
enum class ProfileNameFault {
    None,
    Empty,
    DotName,           // "." or "..": folder names
    Separator,         // '/' or '\'
    ControlCharacter,  // NUL, another C0 control or DEL
    TooLong,           // "YYYY.MM.DD.NN <name> - errors.txt" beyond 255 bytes
};
ProfileNameFault CheckProfileName(std::string_view name);

// True when the name breaks none of the rules above.
inline bool IsValidProfileName(std::string_view name) {
    return CheckProfileName(name) == ProfileNameFault::None;
}

// The name of the profile's lock: "zorptray - " and the profile name.
std::string ProfileLockName(std::string_view profile);

}  // namespace daskel::handler
