// A whole file read into one new block, and one block written as a whole new file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "handler/common/types/MemoryBlock.h"
#include "handler/common/types/SystemCodes.h"

namespace daskel::handler {

// An empty file, or one larger than kMaxWholeFile bytes, is refused with kBadWholeFileSize.
inline constexpr uint64_t kMaxWholeFile = 0x7FFFFFC7;

// Steps that failed, so that callers can word their records.
enum WholeFileStep : uint32_t {
    kStepOpen = 1,  // read: open; write: create
    kStepSize = 2,  // read: size (empty or too large); write: write
    kStepRead = 3,  // read: allocation or read
    kStepWrite = 2,
};

// Reads the file into a new block followed by one zero byte (not counted in its size).
// Returns 0, or a Windows-numbered code (kBadWholeFileSize for the size) with step set; a
// file that another process holds open is refused at the open (32), as it is without sharing.
uint32_t ReadWholeFile(const std::filesystem::path& path, uint32_t& step, HeapBlock& buffer);

// Writes the block as a new file that appears whole under path, or not at all; an existing
// file is never replaced (80). Returns 0, or a code with step set.
uint32_t WriteWholeFile(const std::filesystem::path& path, uint32_t& step,
                        const MemoryBlock& buffer);

}  // namespace daskel::handler
