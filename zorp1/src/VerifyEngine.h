// The checks of every signature of a SignedData message: the content digest and the
// signature value (over the signed attributes, or over the content digest when a signature
// has none), the chain to the CS profile's trusted roots with validity and revocation of every
// certificate now (or at the time of a time stamp that verifies), and the key usage. The content is
// fed in pieces, so that a file of any size is read once and never held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Gost.h"
#include "OpenSslPtr.h"
#include "SignedData.h"
#include "zorp1/zorp1.h"

namespace zorp1 {

struct Context;

// VerifyParams that a call accepts.
uint32_t CheckVerifyParams(Context* ctx, const VerifyParams* params);

class SignatureCheck {
  public:
    // Digests for every digest algorithm the message names; called before the content.
    void Start(const SignedParts& parts);
    bool Started() const { return started_; }
    uint32_t Update(Context* ctx, const uint8_t* data, size_t size);

    // Checks each signature of `parts` over the content fed. Fills `result` (may be NULL)
    // with one entry per signature in file order, also when some fail, and returns 0 only
    // when there is at least one signature and every one passed. Without
    // QCERT_VERIFY_NO_COPY_TO_LOCAL in `flags` the certificates of the signatures that
    // passed are added to the CS profile's store.
    uint32_t Finish(Context* ctx, const SignedParts& parts, uint32_t flags, VerifyResult* result);

  private:
    uint32_t SignatureStatus(CMS_SignerInfo* si, X509* cert, std::string* reason) const;

    struct Digest {
        OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> algorithm;
        EvpMdCtxPtr md;
        EvpMdCtxPtr unfinished;  // the state before the final step, for signers without attributes
        Bytes value;
    };
    // Held from the first GOST algorithm met until the check ends (Gost.h).
    void HoldEngineFor(const ASN1_OBJECT* algorithm);

    bool started_ = false;
    std::vector<Digest> digests_;
    GostEngineLock engine_;
};

// Releases what Finish put into a VerifyResult and empties it.
void ReleaseVerifyResult(VerifyResult* result);

}  // namespace zorp1
