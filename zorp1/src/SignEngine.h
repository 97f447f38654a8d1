// One new signature over content that arrives in pieces: the context's own key and
// certificate, the digest that goes with the key, and the signed attributes content type,
// signing time and message digest. The result is a one-signer detached SignedData, which
// the callers merge into the message they write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "OpenSslPtr.h"
#include "SignedData.h"
#include "zorp1/zorp1.h"

namespace zorp1 {

struct Context;

// SignParams.Flags that a call accepts; `detached` tells the form of the calling function.
uint32_t CheckSignParams(Context* ctx, const SignParams* params, bool detached);

class NewSignature {
  public:
    // `contentType` is the OBJECT IDENTIFIER (with its header) of the content, as the
    // message to be extended names it; empty for id-data.
    static uint32_t Start(Context* ctx, bool addCertificate, const Bytes& contentType,
                          std::unique_ptr<NewSignature>& out);

    uint32_t Update(Context* ctx, const uint8_t* data, size_t size);
    // The one-signer message; the object is spent afterwards.
    uint32_t Finish(Context* ctx, SignedParts& out);

  private:
    NewSignature() = default;
    CmsPtr cms_;
    BioPtr chain_;
};

}  // namespace zorp1
