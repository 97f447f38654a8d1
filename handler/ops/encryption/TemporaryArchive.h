// The temporary archive of a file that is packed before encryption or unpacked after
// decryption. It holds plaintext, so it lives in the user's private temporary folder (0600
// in a 0700 folder) and its owner removes it on every path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Files.h"

namespace daskel::handler {

// 0, or the system error with the step that failed ("Getting temporary directory", or
// "Temporary filename generation in directory '%s'") in detail.
uint32_t MakeTemporaryArchive(platform::TempFile& archive, std::string& detail);

}  // namespace daskel::handler
