// GZIP packing and unpacking of one file or one memory block (RFC 1952, zlib).
// Every function returns 0 or a code of ArchiveErrors.h and, on failure, leaves a text in
// the caller's error string (only when it is empty, unless said otherwise). Outputs appear
// whole under their final names or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "handler/common/types/MemoryBlock.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

// Streams the source into a new gzip file at gzipPath (level 9, header with the text flag,
// the source's modification time, OS 0 and headerName as file name). An existing file at
// gzipPath is never replaced (0x4001A).
uint32_t GzipFile(const std::filesystem::path& source, const std::filesystem::path& gzipPath,
                  std::string_view headerName, std::string& error);
// The same into an output the caller created and publishes (written only, never named here).
uint32_t GzipFile(const std::filesystem::path& source, platform::OutputFile& gzip,
                  std::string_view headerName, std::string& error);
// The same into a descriptor the caller owns (a private temporary file), from its position.
uint32_t GzipFileToDescriptor(const std::filesystem::path& source, int gzipFd,
                              std::string_view headerName, std::string& error);

// Unpacks every member of a gzip file into a new file at outputPath, as gunzip reads it.
// Data that does not begin with a gzip header is refused (kGzipHeaderNotRead). A damaged or
// truncated member fails with zlib's negative error number and zlib's message, which
// replaces the error string; bytes after the last member that are neither a member nor zero
// padding fail with kArcUnpackFailed. Every refusal is noted (ArchiveRefusalText).
uint32_t GunzipFile(const std::filesystem::path& gzipPath, const std::filesystem::path& outputPath,
                    std::string& error);
// The same into an output the caller created and publishes (written only, never named here).
uint32_t GunzipFile(const std::filesystem::path& gzipPath, platform::OutputFile& output,
                    std::string& error);

// The whole gzip stream of the input, stamped with the current time and name.
uint32_t GzipBuffer(const MemoryBlock& input, HeapBlock& output, std::string_view name,
                    std::string& error);
// The bytes of every gzip member of the input, read as GunzipFile reads a file (a truncated
// member gives kArcNoEndOfData). On failure the error string is replaced by zlib's message
// (or the code's text when zlib gives none).
uint32_t GunzipBuffer(const MemoryBlock& input, HeapBlock& output, std::string& error);

}  // namespace daskel::handler
