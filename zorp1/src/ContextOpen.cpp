// Opening and closing contexts.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#include "Certificates.h"
#include "Context.h"
#include "Gost.h"
#include "ProfileStore.h"
#include "RevocationLists.h"

namespace zorp1 {
namespace {

constexpr uint32_t kKnownInitFlags = QCERT_INIT_NO_CRL_REFRESH | QCERT_INIT_NO_CRL_FETCH |
                                     QCERT_INIT_NO_LDAP | QCERT_INIT_NO_COPY_TO_LOCAL |
                                     QCERT_INIT_OWN_KEY | QCERT_INIT_USE_AIA |
                                     QCERT_INIT_INTERACTIVE | QCERT_INIT_CHAINS_SHARED;

// Never ask a terminal for a pass phrase: keys are stored unencrypted in 0600 files.
int NoPassword(char*, int, int, void*) {
    return -1;
}

bool IsPem(const std::vector<unsigned char>& bytes) {
    static constexpr std::string_view kBegin = "-----BEGIN ";
    return std::search(bytes.begin(), bytes.end(), kBegin.begin(), kBegin.end()) != bytes.end();
}

// A key sealed with a password (PKCS#8 or traditional PEM, PKCS#8 DER): never asked for,
// since a handler has nobody to ask.
bool IsPasswordProtected(const std::vector<unsigned char>& bytes, bool pem) {
    if (pem) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
               text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
    }
    const unsigned char* p = bytes.data();
    X509_SIG* sealed = d2i_X509_SIG(nullptr, &p, static_cast<long>(bytes.size()));
    const bool whole = sealed != nullptr && p == bytes.data() + bytes.size();
    X509_SIG_free(sealed);
    return whole;
}

uint32_t LoadPrivateKey(Context* ctx, const fs::path& path, EvpPkeyPtr& out) {
    std::vector<unsigned char> bytes;
    if (const uint32_t rc =
            ReadPrivateFile(ctx, path, QCERT_E_KEY_FILE, QCERT_E_KEY_EXPOSED, bytes);
        rc != QCERT_OK) {
        return rc;
    }
    // One reader by the file's form, so that a failure queues only that reader's errors.
    const bool pem = IsPem(bytes);
    if (pem) {
        BioPtr text(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        out.reset(PEM_read_bio_PrivateKey(text.get(), nullptr, NoPassword, nullptr));
    } else {
        const unsigned char* p = bytes.data();
        out.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size())));
    }
    const bool sealed = !out && IsPasswordProtected(bytes, pem);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (sealed) {
        // The code's text says what to do; OpenSSL's queue would only say it could not decrypt.
        ERR_clear_error();
        return ZORP1_FAIL(ctx, QCERT_E_KEY_ENCRYPTED,
                          HintText(Hint::ConvertSealedKey, {path.string(), path.string()}));
    }
    if (!out) {
        return ZORP1_FAIL(ctx, QCERT_E_KEY_CORRUPT,
                          path.string() + ": no unencrypted PEM or PKCS#8 private key");
    }
    ERR_clear_error();
    return QCERT_OK;
}

uint32_t LoadOwnKey(Context* ctx) {
    const ProfileValues& p = ctx->profile;
    if (p.certificate.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_PROFILE_VALUE,
                          "CS profile '" + p.profileName + "': Certificate is not set");
    }
    if (p.privateKey.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_PROFILE_VALUE,
                          "CS profile '" + p.profileName + "': PrivateKey is not set");
    }
    uint32_t code = QCERT_OK;
    ctx->ownCertificate = ReadCertificateFile(p.certificate, &code);
    if (code != QCERT_OK) {
        const std::string why =
            code == QCERT_E_CERT_FILE ? std::strerror(errno) : "no PEM or DER certificate";
        return ZORP1_FAIL(ctx, code, p.certificate.string() + ": " + why);
    }
    if (const uint32_t rc = LoadPrivateKey(ctx, p.privateKey, ctx->privateKey); rc != QCERT_OK) {
        return rc;
    }
    if (X509_check_private_key(ctx->ownCertificate.get(), ctx->privateKey.get()) != 1) {
        return ZORP1_FAIL(ctx, QCERT_E_KEY_MISMATCH,
                          p.privateKey.string() + " does not belong to " + p.certificate.string());
    }
    return QCERT_OK;
}

uint32_t Open(Context* ctx, const std::string& name) {
    if (const uint32_t rc = ReadProfile(ctx, name, ctx->profile); rc != QCERT_OK) {
        return rc;
    }
    if ((ctx->flags & QCERT_INIT_OWN_KEY) != 0) {
        if (const uint32_t rc = LoadOwnKey(ctx); rc != QCERT_OK) {
            return rc;
        }
    }
    if (!ctx->profile.trustedFolder.empty()) {
        if (const uint32_t rc =
                LoadCertificateFolder(ctx, ctx->profile.trustedFolder, ctx->trusted);
            rc != QCERT_OK) {
            return rc;
        }
    }
    if (!ctx->profile.storeFolder.empty()) {
        // The store is indexed at its first use; opening only proves that it can be read.
        std::error_code ec;
        fs::directory_iterator probe(ctx->profile.storeFolder, ec);
        if (ec) {
            return ZORP1_FAIL(ctx, QCERT_E_FOLDER,
                              ctx->profile.storeFolder.string() + ": " + ec.message());
        }
        ctx->store = std::make_unique<CertificateStore>(ctx->profile.storeFolder);
    }
    if (ctx->UsesAia()) {
        ctx->issuers = std::make_unique<IssuerFetcher>();
    }
    if ((ctx->flags & QCERT_INIT_CHAINS_SHARED) != 0) {
        return QCERT_OK;  // its chains are another context's to check, with that one's lists
    }
    const uint32_t crlResult = LoadCrlFolder(ctx, ctx->crls, ctx->pendingCrls, ctx->unusableCrls);
    if (crlResult == QCERT_E_FOLDER ||
        (crlResult != QCERT_OK && (ctx->flags & QCERT_INIT_NO_CRL_REFRESH) == 0)) {
        return crlResult;
    }
    // With the refresh left to QCERT_Ctrl, a list that cannot be used is kept as such: the
    // checks it could speak of fail, and QCERT_Ctrl commands 4 and 7 tell it.
    ClearErrors(ctx);
    return QCERT_OK;
}

}  // namespace

}  // namespace zorp1

using namespace zorp1;

extern "C" QCERT_API uint32_t QCERT_InitMinimal(QCERT_CTX* ctx) {
    CallScope scope(nullptr);
    if (ctx == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    auto c = std::make_unique<Context>();
    c->revocationGaps = ListGaps();
    c->minimal = true;
    *ctx = ToHandle(c.release());
    return QCERT_OK;
}

extern "C" QCERT_API uint32_t QCERT_QueryRegistryProfile(QCERT_CTX ctx, char* buffer, uint32_t size,
                                                         uint32_t flags) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || buffer == nullptr || size == 0 || flags != 0) {
        return QCERT_E_BAD_PARAMETER;
    }
    buffer[0] = '\0';
    std::string name;
    if (const uint32_t rc = DefaultProfileName(c, name); rc != QCERT_OK) {
        return rc;
    }
    // A cut name would open another profile, or none.
    if (name.size() >= size) {
        return ZORP1_FAIL(c, QCERT_E_INVALID_BLOCK,
                          "CS profile name '" + name + "' needs " +
                              std::to_string(name.size() + 1) + " bytes, buffer has " +
                              std::to_string(size));
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return QCERT_OK;
}

extern "C" QCERT_API uint32_t QCERT_Initialize(const char* profileName, uint32_t flags,
                                               QCERT_CTX* ctx) {
    CallScope scope(nullptr);
    if (ctx == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    *ctx = nullptr;
    if (profileName == nullptr || (flags & ~kKnownInitFlags) != 0) {
        return QCERT_E_BAD_PARAMETER;
    }
    // GOST keys and certificates need the engine before anything is decoded; an RSA-only
    // profile works without it.
    EnsureGostLoaded();
    ERR_clear_error();
    auto c = std::make_unique<Context>();
    c->revocationGaps = ListGaps();
    c->flags = flags;
    if (const uint32_t rc = Open(c.get(), profileName); rc != QCERT_OK) {
        // The context goes; its lines stay on the thread's stack for QCERT_GetErrorLineEx(NULL).
        return rc;
    }
    *ctx = ToHandle(c.release());
    return QCERT_OK;
}

extern "C" QCERT_API uint32_t QCERT_Uninitialize(QCERT_CTX ctx) {
    std::unique_ptr<Context> c(FromHandle(ctx));
    return c ? QCERT_OK : QCERT_E_BAD_PARAMETER;
}
