/*
 * Sorts operation codes into groups by exact, case-sensitive comparison. The groups overlap: DCCX
 * is both a signer and a packing operation.
 */
#include "configuration/core/OperationGroups.h"

#include <algorithm>
#include <initializer_list>

namespace daskel::configuration {

namespace {

bool OneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool IsRecipientOperation(std::string_view code) {
    return OneOf(code, {"ENCR", "LENC", "SGEN"});
}

bool IsSignerOperation(std::string_view code) {
    return OneOf(code, {"CHCK", "CHKX", "DCHK", "RESG", "DCCX"});
}

bool IsPackingCryptoOperation(std::string_view code) {
    return OneOf(code, {"ENCR", "DECR", "LENC", "LDEC", "SGEN", "DCCX"});
}

bool IsSingleFileArchiveOperation(std::string_view code) {
    return OneOf(code, {"ARCH", "UNAR"});
}

// Tests for absence from the list, so a code no group knows gives true here, while the other
// groups give false for it.
bool HasCsProfile(std::string_view code) {
    return !OneOf(code, {"B64E", "B64D", "MOVE", "DELE", "ARCH", "UNAR", "PACK", "UNPK", "EXEC"});
}

}  // namespace daskel::configuration
