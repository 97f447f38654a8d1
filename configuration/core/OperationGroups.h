// Which settings each operation of a rule has: the rule editor shows, keeps and stores a
// rule's fields by these groups.
#pragma once

#include <string_view>

namespace daskel::configuration {

// ENCR, LENC, SGEN: encrypt for the rule's recipient certificates.
bool IsRecipientOperation(std::string_view code);
// CHCK, CHKX, DCHK, RESG, DCCX: verify against the rule's signer lists.
bool IsSignerOperation(std::string_view code);
// ENCR, DECR, LENC, LDEC, SGEN, DCCX: "No", ZIP or GZIP packing around the crypto step.
bool IsPackingCryptoOperation(std::string_view code);
// ARCH, UNAR: ZIP or GZIP only.
bool IsSingleFileArchiveOperation(std::string_view code);
inline bool IsArchiveOperation(std::string_view code) {
    return IsPackingCryptoOperation(code) || IsSingleFileArchiveOperation(code);
}
// B64E, B64D, MOVE, DELE, ARCH, UNAR, PACK, UNPK, EXEC work without the crypto library.
bool HasCsProfile(std::string_view code);

}  // namespace daskel::configuration
