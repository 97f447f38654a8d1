/*
 * Strips suffixes from names by exact text comparison: a match on the single extension ends the
 * work, otherwise the list is tried in one pass.
 */
#include "handler/common/protocol/ExtensionNames.h"

namespace daskel::handler {

std::string_view LastExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string WithoutLastExtension(const std::string& name) {
    return name.substr(0, name.rfind('.'));
}

std::string StripKnownExtensions(const std::string& name, const std::string& ext,
                                 const std::vector<std::string>& extExt) {
    if (LastExtension(name) == ext) {
        return WithoutLastExtension(name);
    }
    std::string result = name;
    for (const auto& entry : extExt) {
        if (LastExtension(result) != entry) {
            continue;
        }
        result = WithoutLastExtension(result);
        // The search starts at index 1 to spare a leading '.': ".a.pgp" cut to ".a" stops here, so
        // a later entry "a" cannot empty the name.
        if (result.find('.', 1) == std::string::npos) {
            break;
        }
    }
    return result;
}

}  // namespace daskel::handler
