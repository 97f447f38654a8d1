#include "handler/common/codecs/ZipEntryName.h"

#include <algorithm>

#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::handler {

EncodedEntryName EncodeZipEntryName(std::string_view utf8Name, bool preferOem) {
    if (preferOem) {
        if (auto oem = platform::FromUtf8(utf8Name, platform::OemCodePage())) {
            return {std::move(*oem), 0};
        }
    }
    return {std::string(utf8Name), kZipUtf8NameFlag};
}

std::string DecodeZipEntryName(std::string_view bytes, uint16_t flags) {
    if ((flags & kZipUtf8NameFlag) != 0) {
        if (platform::IsValidUtf8(bytes)) {
            return std::string(bytes);
        }
        return platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
    }
    if (auto text = platform::ToUtf8(bytes, platform::OemCodePage())) {
        return std::move(*text);
    }
    return platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
}

std::string NormalizeSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string SafeEntryName(std::string_view name) {
    const std::string normal = NormalizeSlashes(std::string(name));
    std::string result;
    size_t start = 0;
    while (start <= normal.size()) {
        size_t end = normal.find('/', start);
        if (end == std::string::npos) {
            end = normal.size();
        }
        const std::string_view part(normal.data() + start, end - start);
        if (!part.empty() && part != "." && part != "..") {
            if (!result.empty()) {
                result += '/';
            }
            result += part;
        }
        start = end + 1;
    }
    return result;
}

}  // namespace daskel::handler
