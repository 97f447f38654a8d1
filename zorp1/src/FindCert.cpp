// Certificate search in the CS profile's local store and its directory.
#include <openssl/err.h>

#include <memory>

#include "CertificateStore.h"
#include "Certificates.h"
#include "ChainBuilder.h"
#include "Context.h"
#include "Directory.h"
#include "SubjectQuery.h"

namespace zorp1 {
namespace {

constexpr uint32_t kKnownFindFlags = QCERT_FIND_USE_LDAP | QCERT_FIND_ANY_USAGE |
                                     QCERT_FIND_LDAP_ONLY | QCERT_FIND_FILTER | QCERT_FIND_NO_COPY;

// The certificates found so far, each once, and their records.
class Found {
  public:
    bool Has(X509* cert) const {
        for (const auto& f : certs_) {
            if (X509_cmp(f.get(), cert) == 0) {
                return true;
            }
        }
        return false;
    }
    bool Add(X509* cert) {
        if (!records_->Add(cert)) {
            return false;
        }
        certs_.push_back(Share(cert));
        return true;
    }
    size_t Size() const { return certs_.size(); }
    std::unique_ptr<CertificateRecords> TakeRecords() { return std::move(records_); }

  private:
    std::vector<X509Ptr> certs_;
    std::unique_ptr<CertificateRecords> records_ = std::make_unique<CertificateRecords>();
};

// Why a certificate cannot be handed out: 0 when it can. Recipients need an encryption key
// usage, validity, a chain to a trusted root and no revocation; a certificate from the
// directory needs the chain, validity and no revocation for signers too, since nobody has
// vouched for it yet.
uint32_t Usability(Context* ctx, X509* cert, bool forEncryption, bool fromDirectory,
                   std::string* reason) {
    if (forEncryption && !AllowsEncryption(cert)) {
        *reason = "no key encipherment or key agreement";
        return QCERT_E_KEY_USAGE;
    }
    if (!forEncryption && !fromDirectory) {
        return QCERT_OK;
    }
    return CheckCertificate(ctx, cert, reason);
}

class Search {
  public:
    Search(Context* ctx, const FindCertRequest& request)
        : ctx_(ctx),
          flags_(request.Flags),
          forEncryption_((request.Flags & QCERT_FIND_ANY_USAGE) == 0),
          query_(request.Subject == nullptr ? SubjectQuery::Everything()
                 : (request.Flags & QCERT_FIND_FILTER) != 0
                     ? SubjectQuery::ForFilter(request.Subject)
                     : SubjectQuery::ForSubject(request.Subject)) {}

    uint32_t Run(FindCertResult& result);

  private:
    uint32_t SearchStore();
    uint32_t SearchDirectory();
    // Takes a certificate that matches the query when it may be handed out; false only when
    // out of memory.
    bool Offer(X509* cert, bool fromDirectory);
    std::string NothingFound() const;

    Context* ctx_;
    uint32_t flags_;
    bool forEncryption_;
    SubjectQuery query_;
    Found found_;
    std::string directoryFilter_;  // what the directory was asked, when it was
    // A certificate passed over whose state could not be told (its revocation status not to
    // be had, or its check cut by the caller's stop): when nothing else is found, the search
    // says that rather than that there is no such certificate.
    uint32_t undecided_ = QCERT_OK;
};

bool Search::Offer(X509* cert, bool fromDirectory) {
    if (!query_.Matches(cert) || found_.Has(cert)) {
        return true;
    }
    std::string reason;
    if (const uint32_t code = Usability(ctx_, cert, forEncryption_, fromDirectory, &reason);
        code != QCERT_OK) {
        if (code == QCERT_E_STOPPED || code == QCERT_E_REVOCATION_UNKNOWN) {
            undecided_ = undecided_ == QCERT_E_STOPPED ? undecided_ : code;
        }
        PushErrorLine(ctx_, ErrorLine{ErrorText(code), "FindCert.cpp", __LINE__,
                                      FormatDistinguishedName(X509_get_subject_name(cert)) +
                                          " (serial " + SerialText(cert) + "): " + reason});
        return true;
    }
    return found_.Add(cert);
}

uint32_t Search::SearchStore() {
    CertificateStore* store = ctx_->store.get();
    if (store == nullptr) {
        return QCERT_OK;
    }
    if (const uint32_t rc = store->Refresh(ctx_); rc != QCERT_OK) {
        return rc;
    }
    // A subject is looked up in the index; filters and the whole store need every entry.
    const bool bySubject = !query_.Text().empty() && (flags_ & QCERT_FIND_FILTER) == 0;
    for (const auto& cert : bySubject ? store->BySubject(query_.Text()) : store->All()) {
        if (!Offer(cert.get(), false)) {
            return ZORP1_FAIL(ctx_, QCERT_E_NO_MEMORY, query_.Text());
        }
    }
    return QCERT_OK;
}

uint32_t Search::SearchDirectory() {
    directoryFilter_ = query_.LdapFilter();
    DirectoryAnswer answer;
    if (const uint32_t rc = zorp1::SearchDirectory(ctx_, directoryFilter_, answer);
        rc != QCERT_OK) {
        return rc;
    }
    const bool cache =
        (flags_ & QCERT_FIND_NO_COPY) == 0 && (ctx_->flags & QCERT_INIT_NO_COPY_TO_LOCAL) == 0;
    for (const auto& cert : answer.certificates) {
        const size_t before = found_.Size();
        if (!Offer(cert.get(), true)) {
            return ZORP1_FAIL(ctx_, QCERT_E_NO_MEMORY, query_.Text());
        }
        // Only what passed its checks is kept, and only as an untrusted cache.
        if (cache && found_.Size() > before && ctx_->store) {
            ctx_->store->Add(cert.get());
        }
    }
    return QCERT_OK;
}

std::string Search::NothingFound() const {
    std::string text =
        query_.Text().empty() && (flags_ & QCERT_FIND_FILTER) == 0
            ? std::string("any certificate")
            : ((flags_ & QCERT_FIND_FILTER) != 0 ? "filter " : "subject ") + query_.Text();
    if ((flags_ & QCERT_FIND_LDAP_ONLY) == 0) {
        text += " in " + ctx_->profile.storeFolder.string();
    }
    if (!directoryFilter_.empty()) {
        text += ", in the directory " + ctx_->profile.directory.url + " as " + directoryFilter_ +
                " below '" + ctx_->profile.directory.baseDn + "'";
    }
    return text + (forEncryption_ ? " (usable for encryption)" : "");
}

uint32_t Search::Run(FindCertResult& result) {
    const bool directoryOnly = (flags_ & QCERT_FIND_LDAP_ONLY) != 0;
    const bool directoryAllowed =
        (flags_ & (QCERT_FIND_USE_LDAP | QCERT_FIND_LDAP_ONLY)) != 0 && ctx_->UsesLdap();
    if (!directoryOnly) {
        if (const uint32_t rc = SearchStore(); rc != QCERT_OK) {
            return rc;
        }
    }
    // A subject found usable in the store needs no directory; a filter lists both. The
    // whole store is never sent to a directory.
    const bool askDirectory =
        directoryAllowed && !query_.Text().empty() &&
        ((flags_ & QCERT_FIND_FILTER) != 0 || directoryOnly || found_.Size() == 0);
    if (askDirectory && HasDirectory(*ctx_)) {
        if (const uint32_t rc = SearchDirectory(); rc != QCERT_OK) {
            return rc;
        }
    } else if (directoryOnly) {
        return ZORP1_FAIL(ctx_, QCERT_E_NOT_FOUND,
                          "CS profile '" + ctx_->profile.profileName +
                              (ctx_->UsesLdap() ? "' has no directory (LdapUrl); "
                                                : "' was opened without directory; ") +
                              query_.Text());
    }
    if (found_.Size() == 0) {
        return ZORP1_FAIL(ctx_, undecided_ != QCERT_OK ? undecided_ : QCERT_E_NOT_FOUND,
                          NothingFound());
    }
    // Lines about certificates passed over are no failure when others were found.
    ClearErrors(ctx_);
    result.Count = static_cast<uint32_t>(found_.Size());
    result.Entries = CertificateRecords::Release(found_.TakeRecords());
    return QCERT_OK;
}

uint32_t Find(Context* ctx, const FindCertRequest& request, FindCertResult& result) {
    if ((request.Flags & ~kKnownFindFlags) != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "FindCertRequest.Flags");
    }
    if ((request.Flags & QCERT_FIND_FILTER) != 0 && request.Subject == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK, "FindCertRequest.Subject: no filter");
    }
    if (ctx->minimal) {
        return ZORP1_FAIL(ctx, QCERT_E_CONTEXT_MINIMAL, "QCERT_FindCert");
    }
    return Search(ctx, request).Run(result);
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
