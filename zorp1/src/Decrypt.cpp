// QCERT_DecryptFile, QCERT_StrDecryptFile, QCERT_DecryptMem and QCERT_FreeDecryptResult.
//
// All three read DER and BER alike through the streaming reader: the small parts of the
// message go to OpenSSL, which finds our RecipientInfo and unwraps the content key with the
// context's own certificate and key; the encrypted content is then decrypted chunk by chunk
// as it is read, so memory does not grow with the file.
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
#include "platform/Files.h"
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

// The content ciphers read: AES and Triple DES in CBC mode, GOST 28147-89 and Kuznyechik
// CTR-ACPKM. Magma CTR-ACPKM is refused: the gost engine of this platform decrypts it
// wrongly past its first key section, and wrong bytes must never pass as a result.
uint32_t CheckContentCipher(Context* ctx, const std::vector<uint8_t>& algorithm, int* nid) {
    const unsigned char* p = algorithm.data();
    AlgorPtr alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(algorithm.size())));
    if (!alg) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, "content encryption algorithm");
    }
    *nid = OBJ_obj2nid(alg->algorithm);
    switch (*nid) {
        case NID_aes_128_cbc:
        case NID_aes_192_cbc:
        case NID_aes_256_cbc:
        case NID_des_ede3_cbc:
        case NID_id_Gost28147_89:
        case NID_kuznyechik_ctr_acpkm:
            return QCERT_OK;
        default:
            return ZORP1_FAIL(ctx, QCERT_E_UNSUPPORTED_CIPHER, OidText(alg->algorithm));
    }
}

uint32_t ReaderFailure(Context* ctx, EnvelopedDataReader& reader, const std::string& what) {
    BerReader& r = reader.Reader();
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

uint32_t DecryptMessage(Context* ctx, ByteSource& source, const std::string& what,
                        OutputSink& sink) {
    // GOST recipient information decodes only with the engine loaded.
    EnsureGostLoaded();
    EnvelopedDataReader reader(source);
    if (!reader.ReadHeaders()) {
        return ReaderFailure(ctx, reader, what);
    }
    if (!reader.HasContent()) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, what + ": no encrypted content");
    }
    int nid = NID_undef;
    if (const uint32_t rc = CheckContentCipher(ctx, reader.Parts().contentAlgorithm, &nid);
        rc != QCERT_OK) {
        return rc;
    }

    const std::vector<uint8_t> header = EncodeEnvelopedData(reader.Parts(), std::nullopt);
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
    if (CMS_decrypt_set1_pkey_and_peer(cms.get(), ctx->privateKey.get(), own, nullptr) != 1) {
        return ZORP1_FAIL(ctx, QCERT_E_DECRYPT_FAILED, what + ": content key for " + me);
    }
    BioPtr chain(CMS_dataInit(cms.get(), nullptr));
    BIO* cipherBio = chain ? BIO_find_type(chain.get(), BIO_TYPE_CIPHER) : nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;
    if (cipherBio == nullptr || BIO_get_cipher_ctx(cipherBio, &cipher) != 1 || cipher == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_DECRYPT_FAILED, what + ": content decryption");
    }
    if (nid == NID_kuznyechik_ctr_acpkm &&
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_KEY_MESH, kKuznyechikCmsSection, nullptr) <= 0) {
        return ZORP1_FAIL(ctx, QCERT_E_UNSUPPORTED_CIPHER,
                          what + ": kuznyechik-ctr-acpkm key section size cannot be set");
    }

    std::vector<uint8_t> in(kChunk);
    std::vector<uint8_t> out(kChunk + EVP_MAX_BLOCK_LENGTH);
    for (;;) {
        // Streamed messages come in small segments; whole chunks keep the writes few.
        size_t got = 0;
        for (size_t n = 1; n != 0 && got < in.size(); got += n) {
            if (!reader.ReadContent(in.data() + got, in.size() - got, &n)) {
                return ReaderFailure(ctx, reader, what);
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
    int written = 0;
    if (EVP_CipherFinal_ex(cipher, out.data(), &written) != 1) {
        return ZORP1_FAIL(ctx, QCERT_E_DECRYPT_FAILED,
                          what + ": the content does not decrypt (damaged data)");
    }
    if (const uint32_t rc = sink.Write(out.data(), static_cast<size_t>(written)); rc != QCERT_OK) {
        return rc;
    }
    if (!reader.Finish()) {
        return ReaderFailure(ctx, reader, what);
    }
    return QCERT_OK;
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
    if (const uint32_t rc = DecryptMessage(ctx, source, QuotedPath(inPath), sink); rc != QCERT_OK) {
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
    if (const uint32_t rc = DecryptMessage(ctx, source, "data block", sink); rc != QCERT_OK) {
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
