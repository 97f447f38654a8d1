// Certificate search in the CS profile's local store.
#include <openssl/err.h>

#include <memory>

#include "Certificates.h"
#include "Context.h"

namespace zorp1 {
namespace {

constexpr uint32_t kKnownFindFlags = QCERT_FIND_USE_LDAP | QCERT_FIND_ANY_USAGE |
                                     QCERT_FIND_LDAP_ONLY | QCERT_FIND_FILTER | QCERT_FIND_NO_COPY;

bool AlreadyFound(const std::vector<X509*>& found, X509* cert) {
    for (X509* f : found) {
        if (X509_cmp(f, cert) == 0) {
            return true;
        }
    }
    return false;
}

// A certificate that someone may encrypt for: encryption key usage, inside its validity,
// chained to a trusted root and not revoked.
bool UsableForEncryption(Context* ctx, X509* cert, const std::string& subject) {
    std::string reason;
    uint32_t code = QCERT_OK;
    if (!AllowsEncryption(cert)) {
        code = QCERT_E_KEY_USAGE;
        reason = "no key encipherment or key agreement";
    } else {
        code = CheckCertificate(*ctx, cert, &reason);
    }
    if (code == QCERT_OK) {
        return true;
    }
    PushErrorLine(ctx, ErrorLine{ErrorText(code), "FindCert.cpp", __LINE__,
                                 subject + " (serial " + SerialText(cert) + "): " + reason});
    return false;
}

uint32_t Find(Context* ctx, const FindCertRequest& request, FindCertResult& result) {
    if ((request.Flags & ~kKnownFindFlags) != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "FindCertRequest.Flags");
    }
    if (ctx->minimal) {
        return ZORP1_FAIL(ctx, QCERT_E_CONTEXT_MINIMAL, "QCERT_FindCert");
    }
    const std::string subject = request.Subject != nullptr ? request.Subject : "";
    if ((request.Flags & (QCERT_FIND_LDAP_ONLY | QCERT_FIND_FILTER)) != 0) {
        // A directory search; this CS profile names no directory, so it finds nothing.
        return ZORP1_FAIL(
            ctx, QCERT_E_NOT_FOUND,
            "CS profile '" + ctx->profile.profileName + "' has no directory; filter " + subject);
    }
    std::vector<X509Ptr> store;
    if (!ctx->profile.storeFolder.empty()) {
        if (const uint32_t rc = LoadCertificateFolder(ctx, ctx->profile.storeFolder, store);
            rc != QCERT_OK) {
            return rc;
        }
    }
    const bool forEncryption = (request.Flags & QCERT_FIND_ANY_USAGE) == 0;
    auto records = std::make_unique<CertificateRecords>();
    std::vector<X509*> found;
    for (const auto& cert : store) {
        const std::string name = FormatDistinguishedName(X509_get_subject_name(cert.get()));
        if ((request.Subject != nullptr && name != subject) || AlreadyFound(found, cert.get())) {
            continue;
        }
        if (forEncryption && !UsableForEncryption(ctx, cert.get(), name)) {
            continue;
        }
        if (!records->Add(cert.get())) {
            return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, name);
        }
        found.push_back(cert.get());
    }
    if (records->Size() == 0) {
        const std::string what =
            request.Subject != nullptr ? "subject " + subject : std::string("any certificate");
        return ZORP1_FAIL(ctx, QCERT_E_NOT_FOUND,
                          what + " in " + ctx->profile.storeFolder.string() +
                              (forEncryption ? " (usable for encryption)" : ""));
    }
    // Lines about certificates passed over are no failure when others were found.
    ClearErrors(ctx);
    result.Count = static_cast<uint32_t>(records->Size());
    result.Entries = CertificateRecords::Release(std::move(records));
    return QCERT_OK;
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

extern "C" QCERT_API uint32_t QCERT_FindCert(QCERT_CTX ctx, const FindCertRequest* request,
                                             FindCertResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || request == nullptr || result == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    *result = FindCertResult{};
    return Find(c, *request, *result);
}

extern "C" QCERT_API uint32_t QCERT_FreeFindResult(QCERT_CTX, FindCertResult* result) {
    if (result != nullptr) {
        CertificateRecords::Free(result->Entries);
        *result = FindCertResult{};
    }
    return QCERT_OK;
}
