// File-name masks with '*' and '?', matched case-insensitively; "*.*" matches every name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace daskel::platform {

bool MatchMask(std::string_view mask, std::string_view name);
bool MatchAnyMask(const std::vector<std::string>& masks, std::string_view name);

}  // namespace daskel::platform
