// RFC 3161 time-stamp tokens over signatures: the imprint of a signature value, and the
// checks of a token (its signature by the time-stamp authority, the authority's chain to the
// CS profile's trusted roots with a critical timeStamping extended key usage, and the data
// it covers).
#pragma once

#include <openssl/ts.h>

#include <cstdint>
#include <string>

#include "OpenSslPtr.h"
#include "SignedData.h"

namespace zorp1 {

struct Context;

using TsReqPtr = OpenSslPtr<TS_REQ, TS_REQ_free>;
using TsRespPtr = OpenSslPtr<TS_RESP, TS_RESP_free>;
using TsTstInfoPtr = OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;

// Checks of a token, as TspVerifyRequest.Checks names them.
inline constexpr uint32_t kTokenSignature = 1;  // signature and the authority's chain
inline constexpr uint32_t kTokenImprint = 2;    // covers the signature value

// What a token tells about itself, known as soon as it is decoded: also after a failed check.
struct TokenFacts {
    uint32_t time = 0;  // genTime, seconds since 1970 (UTC); 0 outside 32 bits
    X509Ptr authority;  // the certificate that signed the token, when found
};

// H(data) with the digest algorithm named by an encoded AlgorithmIdentifier.
bool DigestWith(const X509_ALGOR* algorithm, const Bytes& data, Bytes& out);

// Checks `token` as `checks` asks; `known` are further certificates to find the authority
// and its chain among (never anchors); `covered` is the signature value the token must
// cover (kTokenImprint). `which` names the token in stack lines. Returns QCERT_OK or
// QCERT_E_TSP_SIGNATURE, QCERT_E_TSA_UNTRUSTED, QCERT_E_TSP_IMPRINT.
uint32_t CheckToken(Context* ctx, PKCS7* token, STACK_OF(X509) * known, const Bytes& covered,
                    uint32_t checks, const std::string& which, TokenFacts& facts);

}  // namespace zorp1
