// Names of ZIP entries: which code page they are stored in and how they are read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace daskel::handler {

// General-purpose flag bit 11: the entry's name (and comment) is UTF-8.
inline constexpr uint16_t kZipUtf8NameFlag = 0x0800;
// The host of "version made by" (its high byte) whose names are the system's own bytes.
inline constexpr uint8_t kZipHostUnix = 3;
// Extra fields: ZIP64 sizes and offset, and the UTF-8 name beside a name in another code page.
inline constexpr uint16_t kZip64ExtraField = 0x0001;
inline constexpr uint16_t kUnicodePathExtraField = 0x7075;

struct EncodedEntryName {
    std::string bytes;
    uint16_t flags = 0;  // kZipUtf8NameFlag or 0
};

// preferOem: the edition's OEM code page (cp866 Russian, cp437 English) when every character
// fits, else UTF-8 with bit 11. Without it: always UTF-8 with bit 11.
EncodedEntryName EncodeZipEntryName(std::string_view utf8Name, bool preferOem);

// A name as an entry's central record stores it.
struct StoredEntryName {
    std::string_view bytes;
    uint16_t flags = 0;
    uint8_t host = 0;        // the high byte of "version made by"
    std::string_view extra;  // the central record's extra field
};

// UTF-8 text of a stored name. It is UTF-8 when bit 11 says so (invalid bytes become
// U+FFFD); else the Unicode path field's name, when its checksum matches the stored bytes;
// else the bytes themselves when a Unix host wrote valid UTF-8; else the edition's OEM page.
std::string DecodeZipEntryName(const StoredEntryName& name);
inline std::string DecodeZipEntryName(std::string_view bytes, uint16_t flags) {
    return DecodeZipEntryName(StoredEntryName{bytes, flags, 0, {}});
}

// The data of the first extra field with the id, when the field is there whole.
std::optional<std::string_view> FindZipExtraField(std::string_view extra, uint16_t id);

// Inside entry names both '\' and '/' separate; this turns every '\' into '/'.
std::string NormalizeSlashes(std::string path);

// Whether a file's own name can be stored as an entry name: valid UTF-8 (so that every
// reader can name the entry as it is), one that no reader could take for a path (no '/' or
// '\', not "." or ".."), and without control characters (C0, DEL or C1). A file whose name
// cannot be is not packed.
bool IsStorableEntryName(std::string_view name);
// The one check that every writer of a stored name makes (a ZIP entry's name, a gzip header's
// file name): IsStorableEntryName, and when the name is refused the refusal noted
// (ArchiveErrors.h), naming it.
bool CheckStorableName(std::string_view name);

}  // namespace daskel::handler
