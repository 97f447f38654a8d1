// Profile names become file names and lock names, so some are refused.
#pragma once

#include <string_view>

namespace daskel::handler {

// False for "", ".", "..", and names holding '/', '\', NUL or a control character.
bool IsValidProfileName(std::string_view name);

}  // namespace daskel::handler
