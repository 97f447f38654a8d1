// A temporary file of an operation: an archive packed before encryption or unpacked after
// decryption, a signature before its time stamp, a signature thrown away. It may hold
// plaintext, so it lives in the user's private temporary folder (0600 in a 0700 folder) and
// its owner removes it on every path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Files.h"

namespace daskel::handler {

// 0, or the system error with the step that failed ("Getting temporary directory", or
// "Temporary filename generation in directory '%s'") in detail.
uint32_t MakeTemporaryFile(platform::TempFile& file, std::string& detail);

// The code of a failed write into the temporary file: the disk full (112) when its file
// system has no room left, which the packing codes alone would not tell; else code.
uint32_t TemporaryFileFailure(const platform::TempFile& file, uint32_t code);

}  // namespace daskel::handler
