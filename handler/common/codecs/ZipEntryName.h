// Names of ZIP entries: which code page they are stored in and how they are read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace daskel::handler {

// General-purpose flag bit 11: the entry's name (and comment) is UTF-8.
inline constexpr uint16_t kZipUtf8NameFlag = 0x0800;

struct EncodedEntryName {
    std::string bytes;
    uint16_t flags = 0;  // kZipUtf8NameFlag or 0
};

// preferOem: the edition's OEM code page (cp866 Russian, cp437 English) when every character
// fits, else UTF-8 with bit 11. Without it: always UTF-8 with bit 11.
EncodedEntryName EncodeZipEntryName(std::string_view utf8Name, bool preferOem);

// UTF-8 text of a stored name: UTF-8 when bit 11 is set (invalid bytes become U+FFFD), else
// the edition's OEM code page.
std::string DecodeZipEntryName(std::string_view bytes, uint16_t flags);

// Inside entry names both '\' and '/' separate; this turns every '\' into '/'.
std::string NormalizeSlashes(std::string path);

// The name under which a file is stored: separators normalised, and empty, "." and ".."
// parts dropped so that no stored name can point outside the folder it is unpacked into.
// Empty when nothing is left.
std::string SafeEntryName(std::string_view name);

}  // namespace daskel::handler
