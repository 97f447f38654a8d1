// A temporary file of an operation: an archive packed before encryption or unpacked after
// decryption, a signature before its time stamp, a signature thrown away. It may hold
// plaintext, so it lives in the user's private temporary folder (0600 in a 0700 folder) and
// its owner removes it on every path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/PrivateFolders.h"

namespace daskel::handler {

// 0, or the system error with the step that failed ("Getting temporary directory", or
// "Temporary filename generation in directory '%s'") in detail.
uint32_t MakeTemporaryFile(platform::TempFile& file, std::string& detail);
// The same for a writer that creates the file itself and never replaces one: only a free
// name is taken (TempFile::ReserveName).
uint32_t MakeTemporaryName(platform::TempFile& file, std::string& detail);

}  // namespace daskel::handler
