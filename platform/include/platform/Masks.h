// File-name masks with '*' (any run of characters, also none) and '?' (exactly one
// character), matched against the whole name case-insensitively by Unicode case folding
// (Latin, Cyrillic...), whatever the locale; "*.*" matches every name, also one without a
// dot. An empty mask matches nothing that a folder can hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace daskel::platform {

bool MatchMask(std::string_view mask, std::string_view name);
bool MatchAnyMask(const std::vector<std::string>& masks, std::string_view name);

// The same matching with '*' as the only special character (search patterns of certificate
// subjects, where '?' is an ordinary character).
bool MatchStarPattern(std::string_view pattern, std::string_view text);

}  // namespace daskel::platform
