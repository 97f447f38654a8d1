#include "ChainBuilder.h"

#include <openssl/err.h>

#include "Certificates.h"
#include "Context.h"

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

uint32_t VerifyCertificateChain(const Context& ctx, const ChainRequest& request,
                                std::string* reason) {
    X509StorePtr store = NewChainStore(ctx, request.at);
    X509StoreCtxPtr verify(X509_STORE_CTX_new());
    if (!store || !verify ||
        X509_STORE_CTX_init(verify.get(), store.get(), request.certificate, request.untrusted) !=
            1) {
        ERR_clear_error();
        *reason = "verification context";
        return QCERT_E_NO_MEMORY;
    }
    if (request.purpose != 0) {
        X509_STORE_CTX_set_purpose(verify.get(), request.purpose);
    }
    return VerifyChain(verify.get(), reason);
}

}  // namespace zorp1
