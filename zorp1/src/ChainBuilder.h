// The one chain check of the library: a certificate against the CS profile's trusted roots,
// with the intermediates the caller knows, those of the CS profile's store and those fetched
// by AIA, the CS profile's revocation lists for every certificate of the chain, at a given
// time and for a given purpose.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "OpenSslPtr.h"

namespace zorp1 {

struct Context;

struct ChainRequest {
    X509* certificate = nullptr;
    STACK_OF(X509) * untrusted = nullptr;  // intermediates to build with; never anchors
    time_t at = 0;                         // 0: now
    int purpose = 0;                       // X509_PURPOSE_*, 0: none
    // False for the chain of a revocation list's issuer: whether that CA was revoked since
    // does not make the list it signed untrue.
    bool revocation = true;
    // When given, receives the chain that held, the certificate first, up to its root.
    X509StackPtr* chain = nullptr;
};

// The trusted roots and complete revocation lists of the CS profile for a check at `at` (0:
// now). A list newer than that time still counts; a list that is missing, has run out by
// then, or is of another part of its issuer's certificates, leaves the status to the caller
// (see VerifyCertificateChain). Only a listed serial makes a certificate revoked.
X509StorePtr NewChainStore(const Context& ctx, time_t at, bool revocation = true);

// check run on the context that checks ctx's chains: ctx itself, or the context it shares them
// with, one check at a time; the lines check pushes on that context's error stack go to ctx's.
// Whatever reads or learns of the lists, the store's issuers or those fetched goes through it.
uint32_t OnChainContext(Context* ctx, const std::function<uint32_t(Context*)>& check);

// QCERT_OK, or the code of what failed (revoked, outside its validity, untrusted, revocation
// status unknown) with the reason. A certificate whose issuer's list is not at hand, has run
// out, or is of another part, gets one from the lists waiting for their issuer, or, when the
// context fetches lists, from its distribution points, and the chain is checked again with
// it; a list that cannot be had then is QCERT_E_REVOCATION_UNKNOWN (a context that keeps to
// its folder takes a missing or run-out list for none: no failure). A list at hand that
// cannot be used and could speak of a certificate of the chain is QCERT_E_REVOCATION_UNKNOWN
// too; delta lists apply over their complete lists.
uint32_t VerifyCertificateChain(Context* ctx, const ChainRequest& request, std::string* reason);

// Why a certificate cannot be used now: 0, QCERT_E_CERT_NOT_VALID (outside its validity),
// QCERT_E_CERT_REVOKED (listed by a loaded CRL of its issuer) or QCERT_E_CHAIN_UNTRUSTED.
uint32_t CheckCertificate(Context* ctx, X509* cert, std::string* reason);

}  // namespace zorp1
