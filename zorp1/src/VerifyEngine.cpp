/*
 * Checks the signatures of a SignedData message against content that is fed in pieces. Start opens
 * one digest per supported algorithm, Update feeds them all, and Finish closes them, decodes the
 * message and judges each signer in turn. For a signer it finds the certificate, checks the
 * signature value, picks the time for the chain check, and looks at the chain and key usage. One
 * signer's failure is noted in its entry and the others are still checked. The digests and the
 * GOST engine lock are state shared by these steps, so one SignatureCheck serves one message.
 */
#include "VerifyEngine.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "Certificates.h"
#include "ChainBuilder.h"
#include "Context.h"
#include "Errors.h"
#include "Gost.h"
#include "TimeStampToken.h"

namespace zorp1 {

namespace {

// CheckVerifyParams refuses a call that sets a bit outside this mask, so a new flag must be added
// here before callers can pass it.
constexpr uint32_t kKnownVerifyFlags =
    QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED | QCERT_VERIFY_STRIP | QCERT_VERIFY_NO_COPY_TO_LOCAL;

using AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;

// VerifyResult.Entries points just past this header, which owns the certificate records.
struct EntriesHeader {
    CertificateEntry* records;
    uint64_t reserved;
};
// Finish places the first VerifyEntry at header + 1. The header's size must therefore be a
// multiple of the entry's alignment, or the entries would be misaligned.
static_assert(sizeof(EntriesHeader) % alignof(VerifyEntry) == 0);

// signingTime as seconds since 1970 (UTC); 0 when absent or outside 32 bits.
uint32_t SigningTime(CMS_SignerInfo* si, time_t* exact) {
    *exact = 0;
    const int index = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
    if (index < 0) {
        return 0;
    }
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, index), 0);
    // Both time types are stored as an ASN1_STRING, so the utctime member below reads either of
    // them.
    if (value == nullptr ||
        (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) {
        return 0;
    }
    struct tm tm {};
    if (ASN1_TIME_to_tm(value->value.utctime, &tm) != 1) {
        return 0;
    }
    const time_t t = timegm(&tm);
    // UINT32_MAX, 4294967295, is still reported; one second more gives 0. The epoch itself also
    // gives 0 and so reads as absent.
    if (t <= 0 || t > static_cast<time_t>(UINT32_MAX)) {
        return 0;
    }
    *exact = t;
    return static_cast<uint32_t>(t);
}

// Text for a signer whose certificate was not found: a signer is named either by key identifier or
// by issuer and serial. The pointers belong to `si` and are not freed here.
std::string SignerId(CMS_SignerInfo* si) {
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) != 1) {
        return "unknown signer";
    }
    if (keyId != nullptr) {
        return "subject key identifier " + HexText(keyId->data, static_cast<size_t>(keyId->length));
    }
    std::string serialText;
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr)) {
        if (char* hex = BN_bn2hex(bn)) {
            serialText = hex;
            OPENSSL_free(hex);
        }
        BN_free(bn);
    }
    return "issuer " + FormatDistinguishedName(issuer) + ", serial " + serialText;
}

std::string Who(X509* cert) {
    return FormatDistinguishedName(X509_get_subject_name(cert)) + " (serial " + SerialText(cert) +
           ")";
}

// The signer's certificate from the message or the trusted folder, else from the CS
// profile's store (kept in `found` for the rest of the check).
X509* FindSigner(Context* ctx, CMS_SignerInfo* si, const std::vector<X509*>& pool,
                 std::vector<X509Ptr>& found) {
    // Pool order decides which copy is used: the message's certificates come before the trusted
    // ones. CMS_SignerInfo_cert_cmp returns 0 on a match.
    for (X509* cert : pool) {
        if (CMS_SignerInfo_cert_cmp(si, cert) == 0) {
            return cert;
        }
    }
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (ctx->store == nullptr || CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) != 1) {
        return nullptr;
    }
    X509Ptr cert = keyId != nullptr ? ctx->store->ByKeyId(keyId)
                                    : ctx->store->ByIssuerAndSerial(issuer, serial);
    // The store's answer is compared with the signer information once more, so a certificate that
    // does not match is dropped rather than used.
    if (!cert || CMS_SignerInfo_cert_cmp(si, cert.get()) != 0) {
        return nullptr;
    }
    // `found` owns the certificate, and the caller must keep it alive as long as the returned
    // pointer is used. The X509 itself stays in place when the vector grows.
    found.push_back(std::move(cert));
    return found.back().get();
}

uint32_t ChainStatus(Context* ctx, X509* cert, STACK_OF(X509) * untrusted, time_t at,
                     std::string* reason) {
    ChainRequest request;
    request.certificate = cert;
    request.untrusted = untrusted;
    request.at = at;
    return VerifyCertificateChain(ctx, request, reason);
}

// The time a signature's chain is checked at: the time of its time stamp when one verifies
// (its authority vouches for it), else now. The signing-time attribute is the signer's own
// claim and counts for nothing. `note` tells, for a failure's text, which time was taken.
time_t CheckTime(Context* ctx, CMS_SignerInfo* si, STACK_OF(X509) * known, const std::string& which,
                 std::string* note) {
    const time_t now = std::time(nullptr);
    const int index = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
    if (index < 0) {
        note->clear();
        return now;
    }
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    // The time stamp has to cover this signer's signature value. That ties it to this signature,
    // so a token made for another one does not set the time.
    const Bytes covered =
        value != nullptr ? Bytes(value->data, value->data + value->length) : Bytes{};
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(si, index);
    ErrorMark mark(ctx);
    // One attribute can hold several tokens. The first that verifies and has a time sets the
    // result; one that fails is passed over and does not fail the signature.
    for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
        const ASN1_TYPE* type = X509_ATTRIBUTE_get0_type(attribute, i);
        if (type == nullptr || type->type != V_ASN1_SEQUENCE) {
            continue;
        }
        // For a SEQUENCE, OpenSSL keeps the complete encoding with its tag and length, so it can
        // be decoded directly. d2i_PKCS7 advances `p`, which is why a copy of the pointer is
        // passed.
        const unsigned char* p = type->value.sequence->data;
        Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, type->value.sequence->length));
        TokenFacts facts;
        if (token &&
            CheckToken(ctx, token.get(), known, covered, kTokenSignature | kTokenImprint,
                       which + "time stamp", facts) == QCERT_OK &&
            facts.time != 0) {
            *note = " (checked at the time of its time stamp)";
            mark.Restore();
            return static_cast<time_t>(facts.time);
        }
    }
    mark.Restore();
    *note = " (checked now: its time stamp does not verify)";
    return now;
}

}  // namespace

uint32_t CheckVerifyParams(Context* ctx, const VerifyParams* params) {
    if (ctx->minimal) {
        return ZORP1_FAIL(ctx, QCERT_E_CONTEXT_MINIMAL, "verification");
    }
    if ((params->Flags & ~kKnownVerifyFlags) != 0) {
        // The longest text is 0xFFFFFFFF, 10 characters and a terminator, which fits in 16 bytes.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", params->Flags);
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, std::string("VerifyParams.Flags ") + hex);
    }
    return QCERT_OK;
}

void SignatureCheck::Start(const SignedParts& parts) {
    started_ = true;
    EnsureGostLoaded();
    for (const auto& encoded : parts.digestAlgorithms) {
        const unsigned char* p = encoded.data();
        AlgorPtr alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(encoded.size())));
        // The engine is held before the digest is looked up and set up, since a GOST digest needs
        // it from here until Finish has taken the final value.
        if (alg) {
            HoldEngineFor(alg->algorithm);
        }
        const EVP_MD* md = alg ? EVP_get_digestbyobj(alg->algorithm) : nullptr;
        Digest d;
        d.md.reset(EVP_MD_CTX_new());
        if (md == nullptr || !d.md || EVP_DigestInit_ex(d.md.get(), md, nullptr) != 1) {
            // Signers that use it fail on their own; the others are still checked.
            continue;
        }
        d.algorithm.reset(OBJ_dup(alg->algorithm));
        digests_.push_back(std::move(d));
    }
    // Unknown algorithms leave entries in OpenSSL's error queue. They are dropped here so that
    // they are not taken for the cause of a later failure.
    ERR_clear_error();
}

void SignatureCheck::HoldEngineFor(const ASN1_OBJECT* algorithm) {
    // The lock is taken once: further GOST algorithms find it already owned. It is a member, so it
    // lasts beyond this call, through Update and Finish.
    if (!engine_.owns_lock() && IsGostAlgorithm(algorithm)) {
        engine_ = HoldGostEngine();
    }
}

// With no supported digest this succeeds without doing anything; the signers concerned then fail
// in SignatureStatus.
uint32_t SignatureCheck::Update(Context* ctx, const uint8_t* data, size_t size) {
    for (auto& d : digests_) {
        if (EVP_DigestUpdate(d.md.get(), data, size) != 1) {
            return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "digest of the content");
        }
    }
    return QCERT_OK;
}

// With signed attributes: the content digest against their message digest, then the
// signature value over them. Without (RFC 5652, 5.4): the signature value over the content
// digest itself, which OpenSSL checks from a digest BIO holding the content's digest state.
uint32_t SignatureCheck::SignatureStatus(CMS_SignerInfo* si, X509* cert,
                                         std::string* reason) const {
    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlgorithm, nullptr);
    const Digest* digest = nullptr;
    // An algorithm the message names twice has two digests here. Both were fed the same content,
    // so it makes no difference that the last match is taken.
    for (const auto& d : digests_) {
        if (digestAlgorithm != nullptr &&
            OBJ_cmp(d.algorithm.get(), digestAlgorithm->algorithm) == 0) {
            digest = &d;
        }
    }
    // The count is -1 when the signer has no signed attributes at all. An empty set counts 0 and
    // takes the attribute path, where it fails for want of a message digest.
    const bool signedAttributes = CMS_signed_get_attr_count(si) >= 0;
    // The -3 makes OpenSSL return NULL unless the attribute occurs exactly once and has exactly
    // one value, so an ambiguous message digest is treated like a missing one.
    const ASN1_OCTET_STRING* messageDigest =
        signedAttributes ? static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
                               si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING))
                         : nullptr;
    if (digest == nullptr) {
        *reason = "digest algorithm not supported";
    } else if (!signedAttributes) {
        // OpenSSL takes the public key for the check from the certificate set here, so this must
        // come before the verify call.
        CMS_SignerInfo_set1_signer_cert(si, cert);
        BioPtr state(BIO_new(BIO_f_md()));
        EVP_MD_CTX* inner = nullptr;
        // The digest state is copied into the BIO's own context, which leaves `unfinished` intact
        // for other signers that use the same algorithm.
        if (state && BIO_get_md_ctx(state.get(), &inner) == 1 &&
            EVP_MD_CTX_copy_ex(inner, digest->unfinished.get()) == 1 &&
            CMS_SignerInfo_verify_content(si, state.get()) == 1) {
            return QCERT_OK;
        }
        *reason = "the signature value does not match the content";
    } else if (messageDigest == nullptr) {
        *reason = "no message digest among the signed attributes";
    } else if (static_cast<size_t>(messageDigest->length) != digest->value.size() ||
               std::memcmp(messageDigest->data, digest->value.data(), digest->value.size()) != 0) {
        *reason = "the content differs from the signed content";
    } else {
        CMS_SignerInfo_set1_signer_cert(si, cert);
        if (CMS_SignerInfo_verify(si) == 1) {
            return QCERT_OK;
        }
        *reason = "the signature value does not match";
    }
    return QCERT_E_SIGNATURE_INVALID;
}

uint32_t SignatureCheck::Finish(Context* ctx, const SignedParts& parts, uint32_t flags,
                                VerifyResult* result) {
    // Content of zero length may bring no piece that would have started the digests. Starting them
    // here gives the digests of empty content.
    if (!started_) {
        Start(parts);
    }
    // The state is copied before EVP_DigestFinal_ex, because the final step uses up `md`. For the
    // same reason Finish can run once per object.
    for (auto& d : digests_) {
        d.value.resize(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        d.unfinished.reset(EVP_MD_CTX_new());
        if (!d.unfinished || EVP_MD_CTX_copy_ex(d.unfinished.get(), d.md.get()) != 1 ||
            EVP_DigestFinal_ex(d.md.get(), d.value.data(), &n) != 1) {
            return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "digest of the content");
        }
        // The buffer was sized for the largest digest; SHA-256, for example, fills 32 of its 64
        // bytes. SignatureStatus compares this size with the length of the message digest, so it
        // must be exact.
        d.value.resize(n);
    }
    const Bytes der = EncodeDetached(parts);
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, "SignedData cannot be decoded");
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    const int count = signers != nullptr ? sk_CMS_SignerInfo_num(signers) : 0;
    if (count <= 0) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_SIGNATURE, "SignedData without signer information");
    }

    // Signer certificates come from the message, the CS profile's roots and its store; the
    // message's and the store's also serve as intermediates, never as anchors. An unreadable
    // store only means fewer certificates to try.
    X509StackPtr carried(CMS_get1_certs(cms.get()));
    // CMS_get1_certs gives NULL for a message without certificates. An empty stack lets the loop
    // and the chain checks below go on without a special case.
    if (!carried) {
        carried.reset(sk_X509_new_null());
    }
    // Borrowed pointers: `carried` and ctx->trusted own the certificates and outlive the pool.
    std::vector<X509*> pool;
    for (int i = 0; i < sk_X509_num(carried.get()); ++i) {
        pool.push_back(sk_X509_value(carried.get(), i));
    }
    for (const auto& c : ctx->trusted) {
        pool.push_back(c.get());
    }
    std::vector<X509Ptr> fromStore;

    auto records = std::make_unique<CertificateRecords>();
    std::vector<VerifyEntry> entries(static_cast<size_t>(count));
    std::vector<int> recordOf(static_cast<size_t>(count), -1);
    std::vector<X509*> verified;
    uint32_t first = QCERT_OK;
    // A signer may use a GOST algorithm that the message's digest list did not name. All signers
    // are scanned first, so the engine is held before any signature or chain is checked.
    for (int i = 0; i < count; ++i) {
        X509_ALGOR* digestAlgorithm = nullptr;
        X509_ALGOR* signatureAlgorithm = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, nullptr,
                                 &digestAlgorithm, &signatureAlgorithm);
        for (const X509_ALGOR* algorithm : {digestAlgorithm, signatureAlgorithm}) {
            if (algorithm != nullptr) {
                HoldEngineFor(algorithm->algorithm);
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
        VerifyEntry& entry = entries[static_cast<size_t>(i)];
        time_t signedAt = 0;
        entry.SignTime = SigningTime(si, &signedAt);  // reported, never trusted
        const std::string which =
            "signature " + std::to_string(i + 1) + " of " + std::to_string(count) + ", ";

        X509* cert = FindSigner(ctx, si, pool, fromStore);
        if (cert == nullptr) {
            entry.Status = ZORP1_FAIL(ctx, QCERT_E_SIGNER_NOT_FOUND, which + SignerId(si));
            // `first` keeps the code of the earliest failure in message order. The `continue`
            // leaves recordOf at -1, which later becomes a NULL certificate in the entry.
            first = first != QCERT_OK ? first : entry.Status;
            continue;
        }
        if (!records->Add(cert)) {
            return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "certificate record");
        }
        // An index is kept, since the records get their final address at Release. If signer 1 has
        // no certificate and signer 2 has one, recordOf is {-1, 0}.
        recordOf[static_cast<size_t>(i)] = static_cast<int>(records->Size()) - 1;
        const std::string signer = which + Who(cert);

        std::string reason;
        // Each check runs when the one before it passed, so `reason` tells of the first failure.
        // The time stamp is looked at after the signature value it covers has been verified.
        uint32_t status = SignatureStatus(si, cert, &reason);
        if (status == QCERT_OK) {
            std::string note;
            const time_t at = CheckTime(ctx, si, carried.get(), which, &note);
            status = ChainStatus(ctx, cert, carried.get(), at, &reason);
            if (status != QCERT_OK) {
                reason += note;
            }
        }
        // Either of the two bits is enough.
        if (status == QCERT_OK &&
            (KeyUsageByte(cert) & (QCERT_KU_DIGITAL_SIGNATURE | QCERT_KU_NON_REPUDIATION)) == 0) {
            status = QCERT_E_KEY_USAGE;
            reason = "key usage allows no signatures";
        }
        if (status != QCERT_OK) {
            entry.Status = ZORP1_FAIL(ctx, status, signer + ": " + reason);
            first = first != QCERT_OK ? first : status;
        } else {
            verified.push_back(cert);
        }
    }

    // Verified signers are kept in the store, an untrusted cache: a later use still checks
    // the chain.
    if ((flags & QCERT_VERIFY_NO_COPY_TO_LOCAL) == 0 &&
        (ctx->flags & QCERT_INIT_NO_COPY_TO_LOCAL) == 0 && ctx->store) {
        for (X509* cert : verified) {
            ctx->store->Add(cert);
        }
    }

    if (result != nullptr) {
        // Header and entries share one block, so the caller holds a single pointer and
        // ReleaseVerifyResult can find the header from it.
        auto* header = static_cast<EntriesHeader*>(
            AllocateMemory(sizeof(EntriesHeader) + entries.size() * sizeof(VerifyEntry)));
        if (header == nullptr) {
            return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "verification result");
        }
        // The count is read before Release, which takes `records` over.
        const size_t recordCount = records->Size();
        header->records = CertificateRecords::Release(std::move(records));
        header->reserved = 0;
        auto* out = reinterpret_cast<VerifyEntry*>(header + 1);
        for (size_t i = 0; i < entries.size(); ++i) {
            out[i] = entries[i];
            const int r = recordOf[i];
            out[i].Certificate =
                r >= 0 && static_cast<size_t>(r) < recordCount ? &header->records[r] : nullptr;
        }
        result->Count = static_cast<uint32_t>(entries.size());
        result->Entries = out;
    }
    // The result is filled on this path even when a signature failed, so the caller has to release
    // it whatever the code. The early error returns above leave it untouched.
    return first;
}

// Steps back from Entries to the header that Finish put before it, so it must be given a pointer
// from Finish and not one into the middle of the array. The records go first, because the header
// holds the pointer to them. Emptying the result makes a second call do nothing.
void ReleaseVerifyResult(VerifyResult* result) {
    if (result == nullptr) {
        return;
    }
    if (result->Entries != nullptr) {
        auto* header = reinterpret_cast<EntriesHeader*>(result->Entries) - 1;
        CertificateRecords::Free(header->records);
        FreeMemory(header);
    }
    *result = VerifyResult{};
}

}  // namespace zorp1
