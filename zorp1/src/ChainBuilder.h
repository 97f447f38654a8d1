// The one chain check of the library: a certificate against the CS profile's trusted roots,
// with the intermediates the caller knows, the CS profile's revocation lists, at a given
// time and for a given purpose.
#pragma once

#include <ctime>
#include <string>

#include "OpenSslPtr.h"

namespace zorp1 {

struct Context;

struct ChainRequest {
    X509* certificate = nullptr;
    STACK_OF(X509) * untrusted = nullptr;  // intermediates to build with; never anchors
    time_t at = 0;                         // 0: now
    int purpose = 0;                       // X509_PURPOSE_*, 0: none
};

// The trusted roots and revocation lists of the CS profile for a check at `at` (0: now). A
// revocation list that is missing, expired or newer than that time leaves a status unknown;
// only a listed serial makes a certificate revoked.
X509StorePtr NewChainStore(const Context& ctx, time_t at);

// QCERT_OK, or the code of what failed (revoked, outside its validity, untrusted) with
// OpenSSL's reason.
uint32_t VerifyCertificateChain(const Context& ctx, const ChainRequest& request,
                                std::string* reason);

}  // namespace zorp1
