#include "handler/common/codecs/ZipEntryName.h"

#include <zlib.h>

#include <algorithm>

#include "handler/common/codecs/ArchiveErrors.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::handler {

namespace {

uint16_t U16(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
}

uint32_t U32(std::string_view bytes, size_t at) {
    return static_cast<uint32_t>(U16(bytes, at)) | static_cast<uint32_t>(U16(bytes, at + 2)) << 16;
}

// Valid UTF-8 kept as it is; anything else with U+FFFD where the bytes break.
std::string AsUtf8(std::string_view bytes) {
    if (platform::IsValidUtf8(bytes)) {
        return std::string(bytes);
    }
    return platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
}

// The Unicode path field: version 1, the checksum of the stored name it stands for, then the
// name in UTF-8. A name changed since by a tool that knew nothing of the field no longer
// matches its checksum, and the field is then passed over.
std::optional<std::string> UnicodePath(const StoredEntryName& name) {
    const auto field = FindZipExtraField(name.extra, kUnicodePathExtraField);
    if (!field || field->size() < 5 || static_cast<uint8_t>((*field)[0]) != 1) {
        return std::nullopt;
    }
    const uLong crc = crc32_z(crc32(0, nullptr, 0),
                              reinterpret_cast<const Bytef*>(name.bytes.data()), name.bytes.size());
    const std::string_view utf8 = field->substr(5);
    if (U32(*field, 1) != crc || !platform::IsValidUtf8(utf8)) {
        return std::nullopt;
    }
    return std::string(utf8);
}

}  // namespace

EncodedEntryName EncodeZipEntryName(std::string_view utf8Name, bool preferOem) {
    if (preferOem) {
        if (auto oem = platform::FromUtf8(utf8Name, platform::OemCodePage())) {
            return {std::move(*oem), 0};
        }
    }
    return {std::string(utf8Name), kZipUtf8NameFlag};
}

std::string DecodeZipEntryName(const StoredEntryName& name) {
    if ((name.flags & kZipUtf8NameFlag) != 0) {
        return AsUtf8(name.bytes);
    }
    if (auto unicode = UnicodePath(name)) {
        return std::move(*unicode);
    }
    if (name.host == kZipHostUnix && platform::IsValidUtf8(name.bytes)) {
        return std::string(name.bytes);
    }
    if (auto text = platform::ToUtf8(name.bytes, platform::OemCodePage())) {
        return std::move(*text);
    }
    return AsUtf8(name.bytes);
}

std::optional<std::string_view> FindZipExtraField(std::string_view extra, uint16_t id) {
    size_t at = 0;
    while (extra.size() - at >= 4) {
        const uint16_t fieldId = U16(extra, at);
        const size_t size = U16(extra, at + 2);
        if (size > extra.size() - at - 4) {
            return std::nullopt;
        }
        if (fieldId == id) {
            return extra.substr(at + 4, size);
        }
        at += 4 + size;
    }
    return std::nullopt;
}

std::string NormalizeSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool IsStorableEntryName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || !platform::IsValidUtf8(name)) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // C1 controls (U+0080 to U+009F) are 0xC2 followed by 0x80 to 0x9F.
        const bool c1 =
            byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        if (byte == '/' || byte == '\\' || byte < 0x20 || byte == 0x7F || c1) {
            return false;
        }
    }
    return true;
}

bool CheckStorableName(std::string_view name) {
    if (IsStorableEntryName(name)) {
        return true;
    }
    NoteArchiveRefusal(ArchiveRefusal::UnstorableName, std::string(name));
    return false;
}

}  // namespace daskel::handler
