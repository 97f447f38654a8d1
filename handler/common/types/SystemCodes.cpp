/*
 * Fetches a code's text from the crypto library through a zeroed 1024-byte buffer and turns a null
 * answer into an empty string.
 */
#include "handler/common/types/SystemCodes.h"

#include <array>

#include "zorp1/zorp1.h"

namespace daskel::handler {

std::string SystemCodeText(uint32_t code) {
    std::array<char, 1024> buffer{};
    if (QCERT_GetErrorText(code, buffer.data(), static_cast<uint32_t>(buffer.size())) == nullptr) {
        return {};
    }
    return buffer.data();
}

}  // namespace daskel::handler
