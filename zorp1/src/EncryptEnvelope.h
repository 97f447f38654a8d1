// What every encrypting call shares: the recipients checked and their content cipher chosen,
// a CMS EnvelopedData with a fresh content key wrapped for each of them, and the DER form
// written while the content is encrypted chunk by chunk.
#pragma once

#include <cstdint>
#include <vector>

#include "EnvelopedData.h"
#include "OpenSslPtr.h"
#include "zorp1/zorp1.h"

namespace zorp1 {

struct Context;

struct Recipients {
    X509StackPtr certificates;
    // AES-256-CBC for RSA and EC keys; Kuznyechik CTR-ACPKM as soon as one key is GOST.
    const EVP_CIPHER* cipher = nullptr;
};

// Decodes and checks every certificate of the block: it must allow encryption, be inside its
// validity, chain to a trusted root and not be revoked.
uint32_t LoadRecipients(Context* ctx, const EncryptParams& params, Recipients& out);

// An EnvelopedData for the recipients, not yet finalised (flags: extra CMS_* flags).
uint32_t NewEnvelope(Context* ctx, const Recipients& recipients, unsigned flags, CmsPtr& out);

// Encrypts content of a size known in advance into DER.
class DerEncryptor {
  public:
    uint32_t Start(Context* ctx, const Recipients& recipients);
    uint64_t EncryptedSize(uint64_t plainSize) const;
    // Everything that precedes the encrypted content of `plainSize` plaintext bytes.
    std::vector<uint8_t> Header(uint64_t plainSize) const;
    // Appends the encrypted form of the bytes to `out`.
    uint32_t Update(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
    uint32_t Final(std::vector<uint8_t>& out);

  private:
    Context* ctx_ = nullptr;
    CmsPtr cms_;
    BioPtr chain_;  // owns the cipher context below
    EVP_CIPHER_CTX* cipher_ = nullptr;
    EnvelopedParts parts_;
};

}  // namespace zorp1
