#include "SignEngine.h"

#include <openssl/cms.h>
#include <openssl/objects.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "Certificates.h"
#include "ChainBuilder.h"
#include "Context.h"
#include "Errors.h"
#include "Gost.h"

namespace zorp1 {

namespace {

constexpr uint32_t kKnownSignFlags = QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT;

using ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;

// GOST R 34.10-2012 keys sign with GOST R 34.11-2012 of their own size; RSA and EC with
// SHA-256.
const EVP_MD* DigestFor(X509* cert) {
    switch (KeyTypeOf(cert)) {
        case QCERT_KEY_GOST2012_256:
            return EVP_get_digestbynid(NID_id_GostR3411_2012_256);
        case QCERT_KEY_GOST2012_512:
            return EVP_get_digestbynid(NID_id_GostR3411_2012_512);
        default:
            return EVP_sha256();
    }
}

std::string Signer(const Context& ctx) {
    X509* own = ctx.ownCertificate.get();
    return FormatDistinguishedName(X509_get_subject_name(own)) + " (serial " + SerialText(own) +
           ")";
}

// A loaded list of the own certificate's issuer names it.
bool ListedRevoked(const Context& ctx, X509* own) {
    for (const auto& crl : ctx.crls) {
        if (X509_NAME_cmp(crl->Issuer(), X509_get_issuer_name(own)) == 0 &&
            crl->Lists(X509_get0_serialNumber(own))) {
            return true;
        }
    }
    return false;
}

// A signature nobody can verify is no signature: the own certificate must be valid now and
// neither it nor a CA of its chain revoked. A chain the CS profile itself does not trust is
// for the peers to judge; its lists still count.
uint32_t CheckOwnCertificate(Context* ctx) {
    X509* own = ctx->ownCertificate.get();
    const std::string who =
        "own certificate " + Signer(*ctx) + " of CS profile '" + ctx->profile.profileName + "'";
    if (X509_cmp_current_time(X509_get0_notBefore(own)) > 0) {
        return ZORP1_FAIL(ctx, QCERT_E_CERT_NOT_VALID,
                          who + ": not valid before " + TimeText(X509_get0_notBefore(own)));
    }
    if (X509_cmp_current_time(X509_get0_notAfter(own)) < 0) {
        return ZORP1_FAIL(ctx, QCERT_E_CERT_NOT_VALID,
                          who + ": expired on " + TimeText(X509_get0_notAfter(own)));
    }
    ChainRequest chain;
    chain.certificate = own;
    std::string reason;
    bool listed = false;
    const uint32_t rc = OnChainContext(ctx, [&](Context* on) {
        const uint32_t checked = VerifyCertificateChain(on, chain, &reason);
        listed = checked != QCERT_OK && ListedRevoked(*on, own);
        return checked;
    });
    // A status that cannot be had (a list run out and none newer to be fetched) is no
    // ground to sign on; a check the caller's stop cut is no verdict either way.
    if (rc == QCERT_E_CERT_REVOKED || rc == QCERT_E_CERT_NOT_VALID ||
        rc == QCERT_E_REVOCATION_UNKNOWN || rc == QCERT_E_STOPPED) {
        return ZORP1_FAIL(ctx, rc, who + ": " + reason);
    }
    if (listed) {
        return ZORP1_FAIL(ctx, QCERT_E_CERT_REVOKED, who + ": certificate revoked");
    }
    return QCERT_OK;
}

}  // namespace

uint32_t CheckSignParams(Context* ctx, const SignParams* params, bool detached) {
    if (ctx->minimal) {
        return ZORP1_FAIL(ctx, QCERT_E_CONTEXT_MINIMAL, "signing");
    }
    if ((params->Flags & ~kKnownSignFlags) != 0 || (params->Flags & QCERT_SIGN_PKCS7) == 0 ||
        ((params->Flags & QCERT_SIGN_DETACHED) != 0) != detached) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%X", params->Flags);
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK,
                          std::string("SignParams.Flags ") + flags +
                              (detached ? " for a detached signature" : " for an attached one"));
    }
    if (!ctx->ownCertificate || !ctx->privateKey) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_OWN_KEY,
                          "CS profile '" + ctx->profile.profileName + "' has no own key");
    }
    return CheckOwnCertificate(ctx);
}

uint32_t NewSignature::Start(Context* ctx, bool addCertificate, const Bytes& contentType,
                             std::unique_ptr<NewSignature>& out) {
    EnsureGostLoaded();
    X509* cert = ctx->ownCertificate.get();
    const EVP_MD* md = DigestFor(cert);
    if (md == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_GOST_UNAVAILABLE, "GOST R 34.11-2012 for " + Signer(*ctx));
    }
    std::unique_ptr<NewSignature> s(new NewSignature());
    s->cms_.reset(CMS_sign(nullptr, nullptr, nullptr, nullptr,
                           CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_STREAM));
    if (!s->cms_) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "SignedData");
    }
    if (!contentType.empty()) {
        const unsigned char* p = contentType.data();
        ObjectPtr type(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(contentType.size())));
        if (!type || CMS_set1_eContentType(s->cms_.get(), type.get()) != 1) {
            return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, "content type of the signed message");
        }
    }
    const unsigned int flags =
        CMS_BINARY | CMS_NOSMIMECAP | (addCertificate ? 0u : static_cast<unsigned>(CMS_NOCERTS));
    if (CMS_add1_signer(s->cms_.get(), cert, ctx->privateKey.get(), md, flags) == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_KEY_CORRUPT, "signer " + Signer(*ctx));
    }
    // Detached: the digest BIOs write into a null sink.
    s->chain_.reset(CMS_dataInit(s->cms_.get(), nullptr));
    if (!s->chain_) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "digest of the content");
    }
    out = std::move(s);
    return QCERT_OK;
}

uint32_t NewSignature::Update(Context* ctx, const uint8_t* data, size_t size) {
    while (size > 0) {
        const int n = static_cast<int>(std::min<size_t>(size, INT_MAX / 2));
        if (BIO_write(chain_.get(), data, n) != n) {
            return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "digest of the content");
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return QCERT_OK;
}

uint32_t NewSignature::Finish(Context* ctx, SignedParts& out) {
    if (CMS_dataFinal(cms_.get(), chain_.get()) != 1) {
        return ZORP1_FAIL(ctx, QCERT_E_KEY_CORRUPT, "signature by " + Signer(*ctx));
    }
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms_.get(), &der);
    if (length <= 0) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "encoding of the signature");
    }
    const Bytes bytes(der, der + length);
    OPENSSL_free(der);
    chain_.reset();
    cms_.reset();
    MemorySource source(bytes.data(), bytes.size());
    SignedDataReader reader(source);
    if (!reader.Read(nullptr) || reader.Parts().signerInfos.size() != 1) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT,
                          "new signature: " + reader.Reader().FaultText());
    }
    out = std::move(reader.Parts());
    return QCERT_OK;
}

}  // namespace zorp1
