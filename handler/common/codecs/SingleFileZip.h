// One file as a ZIP archive with a single entry, and back. Both return 0 or a code of
// ArchiveErrors.h and leave the code's text in the caller's error string when it is empty
// (for 0xE1718006 the text replaces it). Outputs appear whole or not at all and never
// replace an existing file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/OutputFile.h"

namespace daskel::handler {

// One DEFLATE level 9 entry named entryName (OEM code page when it fits, else UTF-8 with
// flag bit 11), dated with the source's modification time. A name that is no storable
// entry name (IsStorableEntryName) fails with 0x40024 and makes no archive.
uint32_t ZipSingleFile(const std::filesystem::path& source, const std::filesystem::path& zipPath,
                       std::string_view entryName, std::string& error);
// The same into an output the caller created and publishes (written only, never named here).
uint32_t ZipSingleFile(const std::filesystem::path& source, platform::OutputFile& zip,
                       std::string_view entryName, std::string& error);

// Writes the only entry of the archive to outputPath, whatever its stored name, checking
// its size and checksum, and gives the output the entry's date.
uint32_t UnzipSingleFile(const std::filesystem::path& zipPath,
                         const std::filesystem::path& outputPath, std::string& error);
// The same into an output the caller created and publishes (written only, never named here).
uint32_t UnzipSingleFile(const std::filesystem::path& zipPath, platform::OutputFile& output,
                         std::string& error);

}  // namespace daskel::handler
