#include "ChainBuilder.h"

#include <openssl/err.h>

#include <vector>

#include "Certificates.h"
#include "Context.h"
#include "IssuerFetch.h"

namespace zorp1 {

namespace {

int IgnoreCrlTimes(int ok, X509_STORE_CTX* verify) {
    if (ok == 0) {
        const int err = X509_STORE_CTX_get_error(verify);
        if (err == X509_V_ERR_UNABLE_TO_GET_CRL || err == X509_V_ERR_CRL_HAS_EXPIRED ||
            err == X509_V_ERR_CRL_NOT_YET_VALID) {
            return 1;
        }
    }
    return ok;
}

}  // namespace

X509StorePtr NewChainStore(const Context& ctx, time_t at) {
    X509StorePtr store = ctx.NewTrustStore();
    if (!store) {
        return nullptr;
    }
    X509_STORE_set_verify_cb(store.get(), IgnoreCrlTimes);
    if (at != 0) {
        X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), at);
    }
    return store;
}

namespace {

// Issuers fetched for one chain at most: more is no real PKI, or a loop of addresses.
constexpr int kMaxFetchedIssuers = 5;

bool MissingIssuer(int error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
}

}  // namespace

uint32_t VerifyCertificateChain(const Context& ctx, const ChainRequest& request,
                                std::string* reason) {
    X509StorePtr store = NewChainStore(ctx, request.at);
    X509StackPtr untrusted(request.untrusted != nullptr ? X509_chain_up_ref(request.untrusted)
                                                        : sk_X509_new_null());
    if (!store || !untrusted) {
        ERR_clear_error();
        *reason = "verification context";
        return QCERT_E_NO_MEMORY;
    }
    if (ctx.issuers) {
        ctx.issuers->AddFetched(untrusted.get());
    }
    std::vector<X509*> fetched;
    for (;;) {
        X509StoreCtxPtr verify(X509_STORE_CTX_new());
        if (!verify || X509_STORE_CTX_init(verify.get(), store.get(), request.certificate,
                                           untrusted.get()) != 1) {
            ERR_clear_error();
            *reason = "verification context";
            return QCERT_E_NO_MEMORY;
        }
        if (request.purpose != 0) {
            X509_STORE_CTX_set_purpose(verify.get(), request.purpose);
        }
        const uint32_t rc = VerifyChain(verify.get(), reason);
        if (rc == QCERT_OK) {
            // Issuers fetched for a chain that holds are kept in the store, the untrusted
            // cache, for the context's own calls and everyone else's.
            if (ctx.store && (ctx.flags & QCERT_INIT_NO_COPY_TO_LOCAL) == 0) {
                for (X509* cert : fetched) {
                    ctx.store->Add(cert);
                }
            }
            return rc;
        }
        // The certificate whose issuer is missing may name where to fetch it.
        if (!ctx.issuers || !MissingIssuer(X509_STORE_CTX_get_error(verify.get())) ||
            fetched.size() >= kMaxFetchedIssuers) {
            return rc;
        }
        std::string why;
        X509* issuer = ctx.issuers->Fetch(ctx, X509_STORE_CTX_get_current_cert(verify.get()), &why);
        if (issuer == nullptr || sk_X509_push(untrusted.get(), issuer) <= 0) {
            *reason += " (issuer from AIA: " + why + ")";
            return rc;
        }
        X509_up_ref(issuer);
        fetched.push_back(issuer);
    }
}

}  // namespace zorp1
