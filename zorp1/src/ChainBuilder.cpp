#include "ChainBuilder.h"

#include <openssl/err.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "Certificates.h"
#include "Context.h"
#include "CrlPoints.h"
#include "DeltaLists.h"
#include "Gost.h"
#include "IssuerFetch.h"

namespace zorp1 {

namespace {

// What one pass of a chain check found wanting among the revocation lists, by depth in the
// chain: missing, run out, or only of other parts of the issuer's certificates.
struct RevocationGaps {
    std::vector<int> missing;
    std::vector<int> stale;
    std::vector<int> scope;
    bool Empty() const { return missing.empty() && stale.empty() && scope.empty(); }
};

int GapsIndex() {
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int ListsIndex() {
    static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The certificate being checked is the trust anchor at the chain's end: trusted as
// configured, so no list is asked about it (a root's own list naming the root says nothing).
bool CheckingAnchor(const X509_STORE_CTX* verify) {
    X509* cert = X509_STORE_CTX_get_current_cert(verify);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(verify);
    const int length = sk_X509_num(chain);
    return cert != nullptr && length > 0 && cert == sk_X509_value(chain, length - 1) &&
           X509_self_signed(cert, 0) == 1;
}

// The issuer of the certificate whose revocation OpenSSL checks: the next one in the chain,
// or the last itself.
X509* ChainIssuer(const X509_STORE_CTX* verify) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(verify);
    const int next = X509_STORE_CTX_get_error_depth(verify) + 1;
    return sk_X509_value(chain, std::min(next, sk_X509_num(chain) - 1));
}

// The context's complete lists of an issuer that its key verified, for the certificate being
// checked: each as a view that holds only that certificate's entries, whatever the size of
// the list, and none of them when a delta list takes it off. Delta lists are never given as
// complete ones; CheckListsOfChain applies them.
STACK_OF(X509_CRL) * LookUpCrls(const X509_STORE_CTX* verify, const X509_NAME* issuer) {
    STACK_OF(X509_CRL)* out = sk_X509_CRL_new_null();
    const auto* lists = static_cast<const std::vector<CrlRef>*>(
        X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(verify), ListsIndex()));
    X509* cert = X509_STORE_CTX_get_current_cert(verify);
    X509* signer = ChainIssuer(verify);
    if (out == nullptr || lists == nullptr || cert == nullptr || signer == nullptr ||
        CheckingAnchor(verify)) {
        return out;
    }
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(const_cast<X509_STORE_CTX*>(verify));
    const time_t at = (X509_VERIFY_PARAM_get_flags(const_cast<X509_VERIFY_PARAM*>(param)) &
                       X509_V_FLAG_USE_CHECK_TIME) != 0
                          ? X509_VERIFY_PARAM_get_time(param)
                          : 0;
    const bool released = ApplyDeltaLists(*lists, cert, signer, at).kind == DeltaOutcome::Released;
    for (const auto& crl : *lists) {
        if (crl->IsDelta() || X509_NAME_cmp(crl->Issuer(), issuer) != 0 ||
            !crl->VerifiedBy(X509_get0_pubkey(signer))) {
            continue;
        }
        X509CrlPtr view = crl->ViewFor(X509_get0_serialNumber(cert), released);
        if (view && sk_X509_CRL_push(out, view.get()) > 0) {
            view.release();
        }
    }
    return out;
}

// A view's signature is not the list's: OpenSSL finds it wrong, and it stands when OpenSSL
// checked it with the key of the chain's issuer, which verified every list LookUpCrls gave.
bool VouchedView(X509_STORE_CTX* verify) {
    X509* expected = ChainIssuer(verify);
    X509* issuer = X509_STORE_CTX_get0_current_issuer(verify);
    if (issuer == nullptr) {
        issuer = expected;
    }
    const bool same = issuer != nullptr && expected != nullptr &&
                      EVP_PKEY_eq(X509_get0_pubkey(issuer), X509_get0_pubkey(expected)) == 1;
    ERR_clear_error();
    return same;
}

// A list that is not at hand, or whose times do not cover the check, is no failure here:
// the gaps are noted for VerifyCertificateChain to fill. Checks without a note (a token's
// signature, whose chain was checked before) take the lists as they are.
int NoteRevocationGaps(int ok, X509_STORE_CTX* verify) {
    if (ok != 0) {
        return ok;
    }
    auto* gaps = static_cast<RevocationGaps*>(X509_STORE_CTX_get_ex_data(verify, GapsIndex()));
    const int depth = X509_STORE_CTX_get_error_depth(verify);
    switch (X509_STORE_CTX_get_error(verify)) {
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            if (gaps != nullptr && !CheckingAnchor(verify)) {
                gaps->missing.push_back(depth);
            }
            return 1;
        case X509_V_ERR_CRL_HAS_EXPIRED:
            if (gaps != nullptr) {
                gaps->stale.push_back(depth);
            }
            return 1;
        case X509_V_ERR_DIFFERENT_CRL_SCOPE:
            if (gaps != nullptr) {
                gaps->scope.push_back(depth);
            }
            return 1;
        case X509_V_ERR_CRL_NOT_YET_VALID:
            return 1;
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
            return VouchedView(verify) ? 1 : ok;
        default:
            return ok;
    }
}

// Issuers fetched for one chain at most: more is no real PKI, or a loop of addresses.
constexpr int kMaxFetchedIssuers = 5;
// Passes of one chain check: each list taken or fetched calls for one more, and a chain has
// a few certificates, each needing one list at most.
constexpr int kMaxRounds = 8;

bool MissingIssuer(int error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
}

std::string Who(X509* cert) {
    return FormatDistinguishedName(X509_get_subject_name(cert)) + " (serial " + SerialText(cert) +
           ")";
}

// The issuers a chain fetched by AIA, in the order it followed them.
std::string Followed(const std::vector<X509*>& fetched) {
    std::string text = "issuers followed by AIA: ";
    for (size_t i = 0; i < fetched.size(); ++i) {
        text += (i > 0 ? ", " : "") + FormatDistinguishedName(X509_get_subject_name(fetched[i]));
    }
    return text;
}

// One pass: the chain built and checked, fetching missing issuers by AIA as it goes.
struct Pass {
    uint32_t rc = QCERT_OK;
    X509StackPtr chain;
    RevocationGaps gaps;
};

Pass Build(Context* ctx, const ChainRequest& request, STACK_OF(X509) * untrusted,
           std::vector<X509*>& fetched, std::string* reason) {
    Pass pass;
    X509StorePtr store = NewChainStore(*ctx, request.at, request.revocation);
    if (!store) {
        ERR_clear_error();
        *reason = "verification context";
        pass.rc = QCERT_E_NO_MEMORY;
        return pass;
    }
    for (;;) {
        pass.gaps = RevocationGaps{};
        X509StoreCtxPtr verify(X509_STORE_CTX_new());
        if (!verify ||
            X509_STORE_CTX_init(verify.get(), store.get(), request.certificate, untrusted) != 1) {
            ERR_clear_error();
            *reason = "verification context";
            pass.rc = QCERT_E_NO_MEMORY;
            return pass;
        }
        X509_STORE_CTX_set_ex_data(verify.get(), GapsIndex(), &pass.gaps);
        if (request.purpose != 0) {
            X509_STORE_CTX_set_purpose(verify.get(), request.purpose);
        }
        pass.rc = VerifyChain(verify.get(), reason);
        if (pass.rc == QCERT_OK) {
            pass.chain.reset(X509_STORE_CTX_get1_chain(verify.get()));
            return pass;
        }
        X509* failed = X509_STORE_CTX_get_current_cert(verify.get());
        const int error = X509_STORE_CTX_get_error(verify.get());
        // The certificate whose issuer is missing may name where to fetch it.
        if (!ctx->issuers || !MissingIssuer(error) || fetched.size() >= kMaxFetchedIssuers) {
            if (failed != nullptr && failed != request.certificate && !MissingIssuer(error)) {
                *reason += ": " + Who(failed);
            }
            if (ctx->issuers && MissingIssuer(error) && fetched.size() >= kMaxFetchedIssuers) {
                *reason += " (" + Followed(fetched) + "; stopped after " +
                           std::to_string(kMaxFetchedIssuers) + ")";
            }
            return pass;
        }
        std::string why;
        X509* issuer = ctx->issuers->Fetch(
            ctx->Network(), [ctx] { return ctx->TransfersInterrupted(); }, failed, &why);
        if (issuer != nullptr &&
            std::any_of(fetched.begin(), fetched.end(),
                        [issuer](X509* earlier) { return X509_cmp(earlier, issuer) == 0; })) {
            *reason += " (" + Followed(fetched) + "; " + Who(issuer) +
                       " came round again: the issuers' addresses form a loop, stopped)";
            return pass;
        }
        if (issuer == nullptr || sk_X509_push(untrusted, issuer) <= 0) {
            *reason += " (issuer from AIA: " + why + ")";
            return pass;
        }
        X509_up_ref(issuer);
        fetched.push_back(issuer);
    }
}

// Fills the gaps a pass left; true when a list came that calls for another pass. A list
// needed and not to be had makes `unknown` say why.
bool FillGaps(Context* ctx, const Pass& pass, time_t at, std::string* unknown) {
    bool filled = false;
    const int length = sk_X509_num(pass.chain.get());
    auto fill = [&](int depth, GapKind kind) {
        if (depth < 0 || depth >= length) {
            return;
        }
        X509* cert = sk_X509_value(pass.chain.get(), depth);
        // A root's list is its own.
        X509* issuer = depth + 1 < length ? sk_X509_value(pass.chain.get(), depth + 1) : cert;
        std::string why;
        switch (ctx->revocationGaps.fill(ctx, cert, issuer, kind, at, &why)) {
            case GapFill::Filled:
                ctx->revocationGaps.keepIssuers(ctx, pass.chain.get(), depth + 1);
                filled = true;
                break;
            case GapFill::Unknown:
                if (unknown->empty()) {
                    *unknown = "revocation status of " + Who(cert) + " unknown: " + why;
                }
                break;
            case GapFill::Absent:
                break;
        }
    };
    for (int depth : pass.gaps.missing) {
        fill(depth, GapKind::Missing);
    }
    for (int depth : pass.gaps.stale) {
        fill(depth, GapKind::Stale);
    }
    for (int depth : pass.gaps.scope) {
        fill(depth, GapKind::Scope);
    }
    return filled;
}

// What OpenSSL's check of a chain that held does not see: a list at hand that cannot be used
// and could speak of one of its certificates leaves that status unknown, and a delta list
// that revokes one, or cannot be applied, counts.
uint32_t CheckListsOfChain(Context* ctx, STACK_OF(X509) * chain, time_t at, std::string* reason) {
    const int length = sk_X509_num(chain);
    for (int depth = 0; depth < length; ++depth) {
        X509* cert = sk_X509_value(chain, depth);
        if (depth + 1 == length && X509_self_signed(cert, 0) == 1) {
            break;  // the trusted anchor: asked about in no list
        }
        X509* issuer = depth + 1 < length ? sk_X509_value(chain, depth + 1) : cert;
        for (const auto& list : ctx->unusableCrls) {
            if (list.SpeaksAbout(cert, issuer)) {
                *reason = "revocation status of " + Who(cert) + " unknown: " + list.Text();
                return QCERT_E_REVOCATION_UNKNOWN;
            }
        }
        const DeltaOutcome delta = ApplyDeltaLists(ctx->crls, cert, issuer, at);
        if (delta.kind == DeltaOutcome::Revoked) {
            *reason = "certificate revoked: " + Who(cert) + ": " + delta.why;
            return QCERT_E_CERT_REVOKED;
        }
        if (delta.kind == DeltaOutcome::Unknown) {
            *reason = "revocation status of " + Who(cert) + " unknown: " + delta.why;
            return QCERT_E_REVOCATION_UNKNOWN;
        }
    }
    ERR_clear_error();
    return QCERT_OK;
}

}  // namespace

X509StorePtr NewChainStore(const Context& ctx, time_t at, bool revocation) {
    X509StorePtr store = ctx.NewTrustStore(revocation);
    if (!store) {
        return nullptr;
    }
    X509_STORE_set_verify_cb(store.get(), NoteRevocationGaps);
    if (revocation && ctx.ChecksRevocation()) {
        // The store lives no longer than the check, and the lists do not change during it.
        X509_STORE_set_ex_data(store.get(), ListsIndex(),
                               const_cast<std::vector<CrlRef>*>(&ctx.crls));
        X509_STORE_set_lookup_crls(store.get(), LookUpCrls);
    }
    if (at != 0) {
        X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), at);
    }
    return store;
}

namespace {

uint32_t CheckChainOn(Context* ctx, const ChainRequest& request, std::string* reason) {
    // A GOST certificate's chain is checked with the engine held (Gost.h).
    ASN1_OBJECT* keyAlgorithm = nullptr;
    X509_PUBKEY_get0_param(&keyAlgorithm, nullptr, nullptr, nullptr,
                           X509_get_X509_PUBKEY(request.certificate));
    GostEngineLock engine;
    if (IsGostAlgorithm(X509_get_signature_nid(request.certificate)) ||
        IsGostAlgorithm(keyAlgorithm)) {
        engine = HoldGostEngine();
    }
    X509StackPtr untrusted(request.untrusted != nullptr ? X509_chain_up_ref(request.untrusted)
                                                        : sk_X509_new_null());
    if (!untrusted) {
        *reason = "verification context";
        return QCERT_E_NO_MEMORY;
    }
    // The store's intermediates and the issuers fetched before serve every chain.
    if (ctx->store) {
        ctx->store->AddIssuers(request.certificate, untrusted.get());
    }
    if (ctx->issuers) {
        ctx->issuers->AddFetched(untrusted.get());
    }
    std::vector<X509*> fetched;
    std::string unknown;
    const unsigned stopsBefore = ctx->stoppedTransfers;
    const bool lists = request.revocation && ctx->ChecksRevocation();
    Pass pass;
    // After any list is taken or fetched the chain is checked again with it, until nothing
    // more comes; what is still wanting then stays so.
    bool settled = false;
    for (int round = 0; round < kMaxRounds && !settled; ++round) {
        unknown.clear();
        pass = Build(ctx, request, untrusted.get(), fetched, reason);
        settled = pass.rc != QCERT_OK || !lists ||
                  (!ctx->revocationGaps.takeWaiting(ctx, pass.chain.get(), request.at) &&
                   (pass.gaps.Empty() || !FillGaps(ctx, pass, request.at, &unknown)));
    }
    if (pass.rc == QCERT_OK && !settled) {
        unknown = "the revocation lists its chain needs kept changing while it was checked";
    }
    if (!unknown.empty() && pass.rc == QCERT_OK) {
        *reason = unknown;
        pass.rc = QCERT_E_REVOCATION_UNKNOWN;
    }
    if (pass.rc == QCERT_OK && lists) {
        pass.rc = CheckListsOfChain(ctx, pass.chain.get(), request.at, reason);
    }
    // A list or an issuer the caller's stop cut off says nothing of the certificate.
    if (pass.rc != QCERT_OK && ctx->stoppedTransfers != stopsBefore) {
        *reason = "stopped on request: " + *reason;
        return QCERT_E_STOPPED;
    }
    if (pass.rc != QCERT_OK) {
        return pass.rc;
    }
    // Issuers fetched for a chain that holds are kept in the store, the untrusted cache, for
    // the context's own calls and everyone else's.
    if (ctx->store && (ctx->flags & QCERT_INIT_NO_COPY_TO_LOCAL) == 0) {
        for (X509* cert : fetched) {
            ctx->store->Add(cert);
        }
    }
    if (request.chain != nullptr) {
        *request.chain = std::move(pass.chain);
    }
    return QCERT_OK;
}

}  // namespace

uint32_t OnChainContext(Context* ctx, const std::function<uint32_t(Context*)>& check) {
    Context* host = ctx->chainHost;
    if (host == nullptr && (ctx->flags & QCERT_INIT_CHAINS_SHARED) != 0) {
        // Opened without lists of its own: no chain is judged without them.
        return ZORP1_FAIL(ctx, QCERT_E_BAD_PARAMETER,
                          "chains are checked by another context, and none was given");
    }
    if (host == nullptr) {
        return check(ctx);
    }
    // The engine first, as everywhere: a check that holds it may ask the host in turn.
    const GostEngineLock engine = HoldGostEngine();
    const std::lock_guard lock(host->chainMutex);
    ErrorStack& hostLines = StackOf(*host);
    const size_t before = hostLines.size();
    const uint32_t rc = check(host);
    ErrorStack& own = StackOf(*ctx);
    std::move(hostLines.begin() + static_cast<std::ptrdiff_t>(before), hostLines.end(),
              std::back_inserter(own));
    hostLines.resize(before);
    return rc;
}

uint32_t VerifyCertificateChain(Context* ctx, const ChainRequest& request, std::string* reason) {
    return OnChainContext(ctx, [&](Context* on) { return CheckChainOn(on, request, reason); });
}

uint32_t CheckCertificate(Context* ctx, X509* cert, std::string* reason) {
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0 ||
        X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        *reason = "certificate is outside its validity period";
        return QCERT_E_CERT_NOT_VALID;
    }
    ChainRequest request;
    request.certificate = cert;
    return VerifyCertificateChain(ctx, request, reason);
}

}  // namespace zorp1
