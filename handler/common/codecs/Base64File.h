// One file converted to Base64 text or back, streamed in blocks of 30,000 bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/OutputFile.h"
#include "platform/Text.h"

namespace daskel::handler {

// Results of the decoder besides 0 and positive Windows-numbered system codes.
inline constexpr int32_t kB64IllegalSymbol = -2;  // not in the alphabet (a blank too)
inline constexpr int32_t kB64ControlRun = -3;     // more than three control bytes in a row
inline constexpr int32_t kB64BadArmour = -4;      // a '-' line that is no BEGIN/END line
inline constexpr int32_t kB64TextAfterEnd = -5;   // text after the END line
inline constexpr int32_t kB64ThirdPad = -6;       // a third '='
inline constexpr int32_t kB64DataAfterPad = -7;   // a Base64 character after '='
// The text ends inside a group of four characters (with its '='): bytes are missing.
inline constexpr int32_t kB64IncompleteGroup = -8;

// Encoding: RFC 4648 alphabet, a line feed after every 76 characters counted over the
// whole file (none after a shorter last line). Decoding: that form, with CR LF or other
// control bytes between characters and optional BEGIN/END armour lines; text whose last
// group of four characters is incomplete fails (kB64IncompleteGroup), with the offset where
// that group begins in *groupAt. The output appears whole under outputPath or not at all,
// and never replaces an existing file.
int32_t Base64ConvertFile(const std::filesystem::path& input, const std::filesystem::path& output,
                          bool encode, uint64_t* groupAt = nullptr);
// The same into an output the caller created and publishes (written only, never named here).
int32_t Base64ConvertFile(const std::filesystem::path& input, platform::OutputFile& output,
                          bool encode, uint64_t* groupAt = nullptr);

// "Illegal Base64 symbol" for -2, "Illegal Base64 format" for -3 to -8, else empty.
std::string Base64ResultText(int32_t result, platform::Edition edition);
inline std::string Base64ResultText(int32_t result) {
    return Base64ResultText(result, platform::CurrentEdition());
}

}  // namespace daskel::handler
