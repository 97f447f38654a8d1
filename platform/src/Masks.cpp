#include "platform/Masks.h"

#include "platform/Unicode.h"

namespace daskel::platform {

namespace {

// Greedy matching that only ever returns to the latest '*': linear in practice and never
// exponential, however many stars a mask holds. '?' is special only in file-name masks.
bool Match(std::u32string_view mask, std::u32string_view name, bool questionMark) {
    size_t m = 0;
    size_t n = 0;
    size_t star = std::u32string_view::npos;
    size_t resume = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == U'*') {
            star = m++;
            resume = n;
        } else if (m < mask.size() && ((questionMark && mask[m] == U'?') || mask[m] == name[n])) {
            ++m;
            ++n;
        } else if (star != std::u32string_view::npos) {
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == U'*') {
        ++m;
    }
    return m == mask.size();
}

}  // namespace

bool MatchMask(std::string_view mask, std::string_view name) {
    if (mask == "*.*") {
        return true;  // every name, also one without a dot
    }
    return Match(FoldCase(Utf8ToUtf32(mask)), FoldCase(Utf8ToUtf32(name)), true);
}

bool MatchStarPattern(std::string_view pattern, std::string_view text) {
    return Match(FoldCase(Utf8ToUtf32(pattern)), FoldCase(Utf8ToUtf32(text)), false);
}

bool MatchAnyMask(const std::vector<std::string>& masks, std::string_view name) {
    for (const auto& mask : masks) {
        if (MatchMask(mask, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace daskel::platform
