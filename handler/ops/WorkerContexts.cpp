#include "handler/ops/WorkerContexts.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

namespace daskel::handler {

namespace {

bool IsGostKey(int nid) {
    return nid == NID_id_GostR3410_2012_256 || nid == NID_id_GostR3410_2012_512 ||
           nid == NID_id_GostR3410_2001;
}

bool IsGostKeyType(uint32_t type) {
    return type == QCERT_KEY_GOST2012_256 || type == QCERT_KEY_GOST2012_512;
}

// Whether a certificate's key is a GOST key: as the entry tells, else as its algorithm says
// (the key itself is left undecoded). A certificate that cannot be read is no GOST key;
// encrypting to it fails.
bool HasGostKey(const CertificateEntry& entry) {
    if (entry.KeyType != 0) {
        return IsGostKeyType(entry.KeyType);
    }
    if (entry.Der == nullptr || entry.DerLength == 0) {
        return false;
    }
    const unsigned char* der = entry.Der;
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &der, static_cast<long>(entry.DerLength)), &X509_free);
    if (!cert) {
        return false;
    }
    ASN1_OBJECT* algorithm = nullptr;
    if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr,
                               X509_get_X509_PUBKEY(cert.get())) != 1) {
        return false;
    }
    return IsGostKey(OBJ_obj2nid(algorithm));
}

bool OwnKeyIsGost(QCERT_CTX context) {
    uint32_t type = 0;
    if (QCERT_Ctrl(context, QCERT_CTRL_OWN_KEY_TYPE, &type) != 0) {
        return true;  // not to be told: taken for the engine's
    }
    return IsGostKeyType(type);
}

// Whether a context's chain checks read its folders and nothing more: no list, issuer or
// directory entry fetched, no certificate copied into its store.
bool ChecksChainsAlone(uint32_t flags) {
    constexpr uint32_t kAlone =
        QCERT_INIT_NO_CRL_FETCH | QCERT_INIT_NO_LDAP | QCERT_INIT_NO_COPY_TO_LOCAL;
    return (flags & kAlone) == kAlone && (flags & QCERT_INIT_USE_AIA) == 0;
}

}  // namespace

WorkerContexts::WorkerContexts(const CsProfileContext& rule)
    : rule_(rule), own_(static_cast<QCERT_CTX>(rule.LibraryContext)), contexts_{own_} {}

WorkerContexts::~WorkerContexts() {
    CloseOthers();
}

void WorkerContexts::CloseOthers() {
    for (QCERT_CTX context : contexts_) {
        if (context != own_) {
            rule_.CloseAnother(context);
        }
    }
    contexts_ = {own_};
}

QCERT_CTX WorkerContexts::OpenAnother(bool sharingChains) const {
    LibraryContextHandle another = nullptr;
    if (rule_.OpenAnother(sharingChains ? QCERT_INIT_CHAINS_SHARED : 0, another) != 0) {
        return nullptr;
    }
    return static_cast<QCERT_CTX>(another);
}

size_t WorkerContexts::Open(size_t wanted, Chains chains, const CertificateEntry* recipients,
                            uint32_t recipientCount) {
    if (contexts_.size() >= wanted) {
        return contexts_.size();
    }
    if (!rule_.OpenAnother || !rule_.CloseAnother || own_ == nullptr || OwnKeyIsGost(own_)) {
        return contexts_.size();
    }
    for (uint32_t i = 0; recipients != nullptr && i < recipientCount; ++i) {
        if (HasGostKey(recipients[i])) {
            return contexts_.size();
        }
    }
    const bool shareChains = chains == Chains::Checked && !ChecksChainsAlone(rule_.Flags);
    if (shareChains) {
        contexts_.clear();  // the rule's own context checks the chains of every thread's
    }
    while (contexts_.size() < wanted) {
        const QCERT_CTX another = OpenAnother(shareChains);
        if (another == nullptr) {
            break;  // as many threads as there are contexts
        }
        if (shareChains && QCERT_Ctrl(another, QCERT_CTRL_SHARE_CHAINS, own_) != 0) {
            rule_.CloseAnother(another);
            break;
        }
        contexts_.push_back(another);
    }
    if (contexts_.size() < 2) {
        CloseOthers();  // one thread, with the rule's own context
    }
    return contexts_.size();
}

}  // namespace daskel::handler
