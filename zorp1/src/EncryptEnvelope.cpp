#include "EncryptEnvelope.h"

#include <openssl/err.h>

#include <string>

#include "Certificates.h"
#include "ChainBuilder.h"
#include "Context.h"
#include "Errors.h"
#include "Gost.h"

namespace zorp1 {

namespace {

// Kuznyechik in CTR-ACPKM mode; Magma's ACPKM is never written (see the decrypting side).
constexpr const char* kGostContentCipher = "kuznyechik-ctr-acpkm";

std::string Describe(size_t index, X509* cert) {
    return "recipient " + std::to_string(index + 1) + " " +
           FormatDistinguishedName(X509_get_subject_name(cert)) + " (serial " + SerialText(cert) +
           ")";
}

bool IsGost(uint32_t keyType) {
    return keyType == QCERT_KEY_GOST2012_256 || keyType == QCERT_KEY_GOST2012_512;
}

}  // namespace

uint32_t LoadRecipients(Context* ctx, const EncryptParams& params, Recipients& out) {
    if (params.CertificateCount == 0) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_RECIPIENTS, "EncryptParams.CertificateCount is 0");
    }
    if (params.Certificates == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "EncryptParams.Certificates");
    }
    // GOST certificates decode only once the engine is in; without it, RSA and EC still work.
    const bool gostAvailable = EnsureGostLoaded();

    out.certificates.reset(sk_X509_new_null());
    if (!out.certificates) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "recipients");
    }
    bool anyGost = false;
    for (size_t i = 0; i < params.CertificateCount; ++i) {
        const CertificateEntry& entry = params.Certificates[i];
        const std::string which = "recipient " + std::to_string(i + 1);
        if (entry.Der == nullptr || entry.DerLength == 0) {
            return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, which + ": no certificate bytes");
        }
        X509Ptr cert = ctx->recipients.Decode(entry.Der, entry.DerLength);
        if (!cert) {
            return ZORP1_FAIL(ctx, QCERT_E_CERT_CORRUPT, which);
        }
        const uint32_t keyType = KeyTypeOf(cert.get());
        if (keyType == 0) {
            return ZORP1_FAIL(ctx, QCERT_E_RECIPIENT_REJECTED,
                              Describe(i, cert.get()) + ": key type not supported");
        }
        if (IsGost(keyType) && !gostAvailable) {
            return ZORP1_FAIL(ctx, QCERT_E_GOST_UNAVAILABLE, Describe(i, cert.get()));
        }
        if (!AllowsEncryption(cert.get())) {
            return ZORP1_FAIL(ctx, QCERT_E_KEY_USAGE,
                              Describe(i, cert.get()) +
                                  ": key usage allows neither key encipherment nor agreement");
        }
        std::string reason;
        if (const uint32_t rc = CheckCertificate(ctx, cert.get(), &reason); rc != QCERT_OK) {
            return ZORP1_FAIL(ctx, rc, Describe(i, cert.get()) + ": " + reason);
        }
        anyGost = anyGost || IsGost(keyType);
        if (sk_X509_push(out.certificates.get(), cert.get()) == 0) {
            return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, which);
        }
        cert.release();
    }
    // A GOST key transports only a key for a GOST cipher; RSA peers of a mixed set unwrap
    // the same content key and must then read that cipher.
    out.cipher = anyGost ? EVP_get_cipherbyname(kGostContentCipher) : EVP_aes_256_cbc();
    if (out.cipher == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_GOST_UNAVAILABLE, kGostContentCipher);
    }
    return QCERT_OK;
}

uint32_t NewEnvelope(Context* ctx, const Recipients& recipients, unsigned flags, CmsPtr& out) {
    out.reset(CMS_encrypt(nullptr, nullptr, recipients.cipher, CMS_BINARY | CMS_PARTIAL | flags));
    if (!out) {
        return ZORP1_FAIL(ctx, QCERT_E_ENCRYPT_FAILED, "EnvelopedData");
    }
    for (int i = 0; i < sk_X509_num(recipients.certificates.get()); ++i) {
        X509* cert = sk_X509_value(recipients.certificates.get(), i);
        // With a key context of its own per recipient, as GOST key transport requires.
        if (CMS_add1_recipient_cert(out.get(), cert, CMS_BINARY | CMS_KEY_PARAM) == nullptr) {
            return ZORP1_FAIL(ctx, QCERT_E_ENCRYPT_FAILED, Describe(i, cert));
        }
    }
    return QCERT_OK;
}

uint32_t DerEncryptor::Start(Context* ctx, const Recipients& recipients) {
    ctx_ = ctx;
    if (const uint32_t rc = NewEnvelope(ctx, recipients, 0, cms_); rc != QCERT_OK) {
        return rc;
    }
    // Starting the content makes the content key and wraps it for every recipient.
    chain_.reset(CMS_dataInit(cms_.get(), nullptr));
    BIO* cipherBio = chain_ ? BIO_find_type(chain_.get(), BIO_TYPE_CIPHER) : nullptr;
    if (cipherBio == nullptr || BIO_get_cipher_ctx(cipherBio, &cipher_) != 1 ||
        cipher_ == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_ENCRYPT_FAILED, "content encryption");
    }
    // The message without its content gives the parts to write around our own content.
    if (CMS_set_detached(cms_.get(), 1) != 1) {
        return ZORP1_FAIL(ctx, QCERT_E_ENCRYPT_FAILED, "EnvelopedData");
    }
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms_.get(), &der);
    if (length <= 0) {
        return ZORP1_FAIL(ctx, QCERT_E_ENCRYPT_FAILED, "EnvelopedData encoding");
    }
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    MemorySource source(der, static_cast<size_t>(length));
    EnvelopedDataReader reader(source);
    if (!reader.ReadHeaders() || reader.HasContent() || !reader.Finish()) {
        return ZORP1_FAIL(ctx, QCERT_E_ENCRYPT_FAILED,
                          "EnvelopedData encoding: " + reader.Reader().FaultText());
    }
    parts_ = reader.Parts();
    return QCERT_OK;
}

uint64_t DerEncryptor::EncryptedSize(uint64_t plainSize) const {
    const uint64_t block = static_cast<uint64_t>(EVP_CIPHER_CTX_get_block_size(cipher_));
    // Block modes pad to the next whole block, always adding at least one byte.
    return block > 1 ? (plainSize / block + 1) * block : plainSize;
}

std::vector<uint8_t> DerEncryptor::Header(uint64_t plainSize) const {
    return EncodeEnvelopedData(parts_, EncryptedSize(plainSize));
}

uint32_t DerEncryptor::Update(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    const size_t old = out.size();
    out.resize(old + size + EVP_MAX_BLOCK_LENGTH);
    int written = 0;
    if (size > 0 &&
        EVP_CipherUpdate(cipher_, out.data() + old, &written, data, static_cast<int>(size)) != 1) {
        out.resize(old);
        return ZORP1_FAIL(ctx_, QCERT_E_ENCRYPT_FAILED, "content encryption");
    }
    out.resize(old + static_cast<size_t>(written));
    return QCERT_OK;
}

uint32_t DerEncryptor::Final(std::vector<uint8_t>& out) {
    const size_t old = out.size();
    out.resize(old + EVP_MAX_BLOCK_LENGTH);
    int written = 0;
    if (EVP_CipherFinal_ex(cipher_, out.data() + old, &written) != 1) {
        out.resize(old);
        return ZORP1_FAIL(ctx_, QCERT_E_ENCRYPT_FAILED, "content encryption");
    }
    out.resize(old + static_cast<size_t>(written));
    return QCERT_OK;
}

}  // namespace zorp1
