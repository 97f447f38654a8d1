// QCERT_DecryptFile, QCERT_StrDecryptFile, QCERT_DecryptMem and QCERT_FreeDecryptResult.
//
// All three read DER and BER alike through the streaming reader: the small parts of the
// message go to OpenSSL, which finds our RecipientInfo and unwraps the content key with the
// context's own certificate and key; the encrypted content is then decrypted chunk by chunk
// as it is read, so memory does not grow with the file.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "BerReader.h"
#include "Certificates.h"
#include "Context.h"
#include "EnvelopedData.h"
#include "Errors.h"
#include "Gost.h"
#include "OutputSink.h"
#include "ScratchBuffer.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace zorp1 {
namespace {

namespace platform = daskel::platform;

constexpr size_t kChunk = 64 * 1024;
// Kuznyechik CTR-ACPKM in CMS changes its key every 256 KiB. The gost engine sets this
// section size when it encrypts but resets it to 4 KiB when it decrypts, so anything past
// the first 4 KiB would come out wrong unless the section size is set again here.
constexpr int kKuznyechikCmsSection = 256 * 1024;

using AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;

void FreeAttributes(STACK_OF(X509_ATTRIBUTE) * attributes) {
    sk_X509_ATTRIBUTE_pop_free(attributes, X509_ATTRIBUTE_free);
}

uint32_t CheckParams(Context* ctx, const DecryptParams& params) {
    if (ctx->minimal) {
        return ZORP1_FAIL(ctx, QCERT_E_CONTEXT_MINIMAL, "decryption");
    }
    if ((params.Flags & ~QCERT_DECRYPT_FLAGS) != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "DecryptParams.Flags");
    }
    if (params.Parameter != QCERT_DECRYPT_PARAMETER) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "DecryptParams.Parameter");
    }
    if (!ctx->ownCertificate || !ctx->privateKey) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_OWN_KEY,
                          "CS profile '" + ctx->profile.profileName + "' has no own key");
    }
    return QCERT_OK;
}

std::string OidText(const ASN1_OBJECT* oid) {
    char text[128] = {};
    OBJ_obj2txt(text, sizeof(text), oid, 1);
    const char* name = OBJ_nid2sn(OBJ_obj2nid(oid));
    return name != nullptr ? std::string(name) + " (" + text + ")" : std::string(text);
}

// [1] unprotectedAttrs holding the GOST CMS MAC attribute (1.2.643.7.1.0.6.1.1) with 16 zero
// bytes: what a Kuznyechik cipher with MAC needs to start, before the real MAC is read.
constexpr uint8_t kPlaceholderGostMac[] = {0xA1, 0x21, 0x30, 0x1F, 0x06, 0x09, 0x2A, 0x85, 0x03,
                                           0x07, 0x01, 0x00, 0x06, 0x01, 0x01, 0x31, 0x12, 0x04,
                                           0x10, 0,    0,    0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0};

// How a message's content is to be decrypted.
struct ContentCipher {
    int nid = NID_undef;
    bool authenticated = false;  // AEAD: the MAC of AuthEnvelopedData checks the content
    bool withMac = false;        // a GOST cipher that carries its MAC in unprotectedAttrs
};

// Any content cipher that OpenSSL (with the gost engine) can decrypt, in the form the
// message needs: an AEAD cipher (GCM) in AuthEnvelopedData, the others in EnvelopedData.
// Magma CTR-ACPKM is refused: the gost engine of this platform decrypts it wrongly past its
// first key section, and wrong bytes must never pass as a result.
uint32_t CheckContentCipher(Context* ctx, const EnvelopedParts& parts, ContentCipher* out) {
    const unsigned char* p = parts.contentAlgorithm.data();
    AlgorPtr alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(parts.contentAlgorithm.size())));
    if (!alg) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, "content encryption algorithm");
    }
    out->nid = OBJ_obj2nid(alg->algorithm);
    const std::string name = OidText(alg->algorithm);
    if (out->nid == NID_magma_ctr_acpkm || out->nid == NID_magma_ctr_acpkm_omac) {
        return ZORP1_FAIL(ctx, QCERT_E_UNSUPPORTED_CIPHER,
                          name + ": not read, the gost engine decrypts it wrongly");
    }
    // Ciphers of the providers first (as OpenSSL's CMS fetches them), else an engine's; a
    // legacy cipher that no provider loaded here offers is not read.
    EVP_CIPHER* fetched =
        out->nid != NID_undef ? EVP_CIPHER_fetch(nullptr, OBJ_nid2sn(out->nid), nullptr) : nullptr;
    ENGINE* engine =
        fetched == nullptr && out->nid != NID_undef ? ENGINE_get_cipher_engine(out->nid) : nullptr;
    const EVP_CIPHER* cipher =
        fetched != nullptr ? fetched
                           : (engine != nullptr ? ENGINE_get_cipher(engine, out->nid) : nullptr);
    if (engine != nullptr) {
        ENGINE_finish(engine);
    }
    ERR_clear_error();
    const unsigned long flags = cipher != nullptr ? EVP_CIPHER_get_flags(cipher) : 0;
    const int mode = cipher != nullptr ? EVP_CIPHER_get_mode(cipher) : 0;
    EVP_CIPHER_free(fetched);
    if (cipher == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_UNSUPPORTED_CIPHER, name + ": no such cipher here");
    }
    out->authenticated = (flags & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
    out->withMac = (flags & EVP_CIPH_FLAG_CIPHER_WITH_MAC) != 0;
    const bool authForm = parts.kind == EnvelopeKind::AuthEnveloped;
    if (mode == EVP_CIPH_WRAP_MODE) {
        return ZORP1_FAIL(ctx, QCERT_E_UNSUPPORTED_CIPHER,
                          name + ": a key wrap, no content cipher");
    }
    if (authForm && (!out->authenticated || mode != EVP_CIPH_GCM_MODE)) {
        return ZORP1_FAIL(ctx, QCERT_E_UNSUPPORTED_CIPHER,
                          name + ": AuthEnvelopedData is read with GCM ciphers only");
    }
    if (!authForm && out->authenticated) {
        // Its tag would have no place in EnvelopedData: the content would go unchecked.
        return ZORP1_FAIL(ctx, QCERT_E_UNSUPPORTED_CIPHER,
                          name + ": an authenticated cipher outside AuthEnvelopedData");
    }
    if (authForm && !parts.authAttrs.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_UNSUPPORTED_CIPHER,
                          name + ": authenticated attributes are not read");
    }
    return QCERT_OK;
}

// The unprotected attributes of EnvelopedData ([1] IMPLICIT SET OF Attribute) for the
// cipher that checks its MAC there.
using AttributesPtr = OpenSslPtr<STACK_OF(X509_ATTRIBUTE), FreeAttributes>;

AttributesPtr DecodeAttributes(const std::vector<uint8_t>& encoded) {
    AttributesPtr out(sk_X509_ATTRIBUTE_new_null());
    if (!out || encoded.empty()) {
        return out;
    }
    std::vector<uint8_t> set = encoded;
    set[0] = 0x31;  // the SET OF under its universal tag
    MemorySource source(set.data(), set.size());
    BerReader reader(source);
    BerHeader h;
    if (!reader.ReadHeader(h)) {
        return nullptr;
    }
    const uint64_t end = reader.Offset() + h.length;
    while (h.indefinite ? true : reader.Offset() < end) {
        BerHeader item;
        std::vector<uint8_t> bytes;
        if (!reader.ReadHeader(item)) {
            return nullptr;
        }
        if (item.IsEndOfContents()) {
            break;
        }
        if (!reader.ReadElement(item, bytes, set.size())) {
            return nullptr;
        }
        const unsigned char* q = bytes.data();
        X509_ATTRIBUTE* attribute =
            d2i_X509_ATTRIBUTE(nullptr, &q, static_cast<long>(bytes.size()));
        if (attribute == nullptr || sk_X509_ATTRIBUTE_push(out.get(), attribute) <= 0) {
            X509_ATTRIBUTE_free(attribute);
            return nullptr;
        }
    }
    return out;
}

// `input` names the file for a command that converts it: its quoted path, or a placeholder for
// data handed over in memory.
uint32_t ReaderFailure(Context* ctx, EnvelopedDataReader& reader, const std::string& what,
                       const std::string& input) {
    BerReader& r = reader.Reader();
    if (reader.NotEnveloped() && reader.Form() != TextForm::None) {
        // Not damaged: the message in the text form `openssl cms` writes unless told DER.
        return ZORP1_FAIL(
            ctx, QCERT_E_CMS_CORRUPT,
            HintText(reader.Form() == TextForm::Pem ? Hint::ConvertPem : Hint::ConvertSmime,
                     {what, input}));
    }
    if (r.Fault() == BerFault::Io) {
        const int error = r.FaultErrno();
        return ZORP1_FAIL(ctx, QCERT_E_FILE_READ,
                          what + ": " + std::strerror(error) + " (" +
                              std::to_string(platform::WindowsCodeFromErrno(error)) + ")");
    }
    return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, what + ": " + r.FaultText());
}

// Whether one of the message's recipients is `cert`: key transport by issuer and serial
// number or subject key identifier, key agreement by any of its recipient keys.
bool IsRecipient(CMS_ContentInfo* cms, X509* cert) {
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    for (int i = 0; i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        switch (CMS_RecipientInfo_type(ri)) {
            case CMS_RECIPINFO_TRANS:
                if (CMS_RecipientInfo_ktri_cert_cmp(ri, cert) == 0) {
                    return true;
                }
                break;
            case CMS_RECIPINFO_AGREE: {
                STACK_OF(CMS_RecipientEncryptedKey)* keys = CMS_RecipientInfo_kari_get0_reks(ri);
                for (int k = 0; k < sk_CMS_RecipientEncryptedKey_num(keys); ++k) {
                    if (CMS_RecipientEncryptedKey_cert_cmp(
                            sk_CMS_RecipientEncryptedKey_value(keys, k), cert) == 0) {
                        return true;
                    }
                }
                break;
            }
            default:
                break;
        }
    }
    return false;
}

// Gives the message the content key of the recipient `cert`; false when it cannot be had.
// OpenSSL's CMS_decrypt_set1_pkey_and_peer reports success for a key transport that failed,
// against Bleichenbacher's attack, and goes on with a random content key: the content then
// fails a padding check at best, and a cipher without padding (CFB, OFB, CTR, the GOST
// ciphers) hands out garbage as plaintext. Key transport is therefore done here, where its
// failure is seen; it fails with the same code as content that does not decrypt.
bool SetContentKey(CMS_ContentInfo* cms, EVP_PKEY* key, X509* cert) {
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    for (int i = 0; i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS ||
            CMS_RecipientInfo_ktri_cert_cmp(ri, cert) != 0) {
            continue;
        }
        // The recipient information owns the key it is given until it is given another.
        EVP_PKEY_up_ref(key);
        CMS_RecipientInfo_set0_pkey(ri, key);
        const bool decrypted = CMS_RecipientInfo_decrypt(cms, ri) == 1;
        CMS_RecipientInfo_set0_pkey(ri, nullptr);
        return decrypted;
    }
    // Key agreement: OpenSSL reports its failures as they are.
    return CMS_decrypt_set1_pkey_and_peer(cms, key, cert, nullptr) == 1;
}

uint32_t DecryptMessage(Context* ctx, ByteSource& source, const std::string& what,
                        const std::string& input, OutputSink& sink) {
    // GOST recipient information decodes only with the engine loaded.
    EnsureGostLoaded();
    EnvelopedDataReader reader(source);
    if (!reader.ReadHeaders()) {
        return ReaderFailure(ctx, reader, what, input);
    }
    if (!reader.HasContent()) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, what + ": no encrypted content");
    }
    ContentCipher content;
    if (const uint32_t rc = CheckContentCipher(ctx, reader.Parts(), &content); rc != QCERT_OK) {
        return rc;
    }
    GostEngineLock engine;
    if (IsGostAlgorithm(content.nid)) {
        engine = HoldGostEngine();
    }

    // The MAC comes after the content: OpenSSL is given a placeholder, and the real one is
    // set before the content is finished.
    EnvelopedParts headerParts = reader.Parts();
    if (content.withMac) {
        headerParts.unprotectedAttrs.assign(std::begin(kPlaceholderGostMac),
                                            std::end(kPlaceholderGostMac));
    }
    const std::vector<uint8_t> header = EncodeEnvelopedData(headerParts, std::nullopt);
    const unsigned char* p = header.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(header.size())));
    if (!cms) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, what + ": recipient information");
    }
    X509* own = ctx->ownCertificate.get();
    const std::string me =
        FormatDistinguishedName(X509_get_subject_name(own)) + " (serial " + SerialText(own) + ")";
    if (!IsRecipient(cms.get(), own)) {
        return ZORP1_FAIL(ctx, QCERT_E_NOT_RECIPIENT, what + ": not encrypted for " + me);
    }
    if (!SetContentKey(cms.get(), ctx->privateKey.get(), own)) {
        return ZORP1_FAIL(ctx, QCERT_E_DECRYPT_FAILED, what + ": content key for " + me);
    }
    BioPtr chain(CMS_dataInit(cms.get(), nullptr));
    BIO* cipherBio = chain ? BIO_find_type(chain.get(), BIO_TYPE_CIPHER) : nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;
    if (cipherBio == nullptr || BIO_get_cipher_ctx(cipherBio, &cipher) != 1 || cipher == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_DECRYPT_FAILED, what + ": content decryption");
    }
    if ((content.nid == NID_kuznyechik_ctr_acpkm || content.nid == NID_kuznyechik_ctr_acpkm_omac) &&
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_KEY_MESH, kKuznyechikCmsSection, nullptr) <= 0) {
        return ZORP1_FAIL(ctx, QCERT_E_UNSUPPORTED_CIPHER,
                          what + ": kuznyechik-ctr-acpkm key section size cannot be set");
    }

    const ScratchBuffer in(kChunk);
    const ScratchBuffer out(kChunk + EVP_MAX_BLOCK_LENGTH);
    for (;;) {
        // Streamed messages come in small segments; whole chunks keep the writes few.
        size_t got = 0;
        for (size_t n = 1; n != 0 && got < in.size(); got += n) {
            if (!reader.ReadContent(in.data() + got, in.size() - got, &n)) {
                return ReaderFailure(ctx, reader, what, input);
            }
        }
        if (got == 0) {
            break;
        }
        int written = 0;
        if (EVP_CipherUpdate(cipher, out.data(), &written, in.data(), static_cast<int>(got)) != 1) {
            return ZORP1_FAIL(ctx, QCERT_E_DECRYPT_FAILED, what + ": content decryption");
        }
        if (const uint32_t rc = sink.Write(out.data(), static_cast<size_t>(written));
            rc != QCERT_OK) {
            return rc;
        }
    }
    // The MAC follows the content: the output is handed over only once it has been checked,
    // and nothing of it remains after a failure.
    if (!reader.Finish()) {
        return ReaderFailure(ctx, reader, what, input);
    }
    const EnvelopedParts& parts = reader.Parts();
    if (content.authenticated) {
        // RFC 5084: a GCM tag of 12 to 16 bytes; a shorter one would be easier to forge.
        std::vector<uint8_t> mac = parts.mac;
        if (mac.size() < 12 || mac.size() > 16 ||
            EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(mac.size()),
                                mac.data()) <= 0) {
            return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT,
                              what + ": MAC of " + std::to_string(mac.size()) + " bytes");
        }
    }
    if (content.withMac) {
        // The cipher takes the expected MAC from the attributes and compares it when finished.
        AttributesPtr attributes = DecodeAttributes(parts.unprotectedAttrs);
        if (!attributes ||
            EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_PROCESS_UNPROTECTED, 0, attributes.get()) <= 0) {
            return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, what + ": no MAC among the attributes");
        }
    }
    int written = 0;
    if (EVP_CipherFinal_ex(cipher, out.data(), &written) != 1) {
        return ZORP1_FAIL(
            ctx, QCERT_E_DECRYPT_FAILED,
            what + (content.authenticated || content.withMac
                        ? std::string(": the content fails its MAC (damaged or forged)")
                        : std::string(": the content does not decrypt (damaged data)")));
    }
    return sink.Write(out.data(), static_cast<size_t>(written));
}

uint32_t DecryptFile(Context* ctx, const DecryptParams& params, const std::string& inPath,
                     const std::string& outPath) {
    if (const uint32_t rc = CheckParams(ctx, params); rc != QCERT_OK) {
        return rc;
    }
    platform::UniqueFd fd;
    if (const uint32_t rc = platform::OpenRegularFile(inPath, false, fd); rc != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_FILE_OPEN,
                          QuotedPath(inPath) + ": " + platform::WindowsCodeDescription(rc) + " (" +
                              std::to_string(rc) + ")");
    }
    FileSink sink(ctx);
    if (const uint32_t rc = sink.Create(outPath); rc != QCERT_OK) {
        return rc;
    }
    FdSource source(fd.Get());
    if (const uint32_t rc =
            DecryptMessage(ctx, source, QuotedPath(inPath), QuotedPath(inPath), sink);
        rc != QCERT_OK) {
        return rc;
    }
    return sink.Commit();
}

// Both public file calls.
uint32_t DecryptFileCall(QCERT_CTX ctx, const DecryptParams* params, const char* inputPath,
                         const char* outputPath, DecryptResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || params == nullptr || inputPath == nullptr || outputPath == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    if (result != nullptr) {
        *result = DecryptResult{};
    }
    return DecryptFile(c, *params, inputPath, outputPath);
}

uint32_t DecryptMem(Context* ctx, const DecryptParams& params, const MemoryBlock& data,
                    MemoryBlock& content) {
    if (const uint32_t rc = CheckParams(ctx, params); rc != QCERT_OK) {
        return rc;
    }
    if (data.Length > 0 && data.Data == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "data block without bytes");
    }
    // The plaintext is never longer than the message that carries it.
    MemorySink sink(ctx);
    if (const uint32_t rc = sink.Reserve(data.Length); rc != QCERT_OK) {
        return rc;
    }
    MemorySource source(data.Data, data.Length);
    if (const uint32_t rc = DecryptMessage(ctx, source, "data block", "FILE", sink);
        rc != QCERT_OK) {
        return rc;
    }
    sink.Release(&content);
    return QCERT_OK;
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

extern "C" {

QCERT_API uint32_t QCERT_DecryptFile(QCERT_CTX ctx, const DecryptParams* params,
                                     const char* inputPath, const char* outputPath,
                                     DecryptResult* result) {
    return DecryptFileCall(ctx, params, inputPath, outputPath, result);
}

// The same reading and decrypting as QCERT_DecryptFile, which already streams.
QCERT_API uint32_t QCERT_StrDecryptFile(QCERT_CTX ctx, const DecryptParams* params,
                                        const char* inputPath, const char* outputPath,
                                        DecryptResult* result) {
    return DecryptFileCall(ctx, params, inputPath, outputPath, result);
}

QCERT_API uint32_t QCERT_DecryptMem(QCERT_CTX ctx, const DecryptParams* params,
                                    const MemoryBlock* data, MemoryBlock* content,
                                    DecryptResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (content != nullptr) {
        *content = MemoryBlock{};
    }
    if (result != nullptr) {
        *result = DecryptResult{};
    }
    if (c == nullptr || params == nullptr || data == nullptr || content == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    return DecryptMem(c, *params, *data, *content);
}

// Nothing of the result is filled; it is cleared so that a second release is harmless.
QCERT_API uint32_t QCERT_FreeDecryptResult(QCERT_CTX, DecryptResult* result) {
    if (result != nullptr) {
        *result = DecryptResult{};
    }
    return QCERT_OK;
}

}  // extern "C"
