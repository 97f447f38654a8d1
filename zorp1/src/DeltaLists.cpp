#include "DeltaLists.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "Certificates.h"

namespace zorp1 {

namespace {

std::string Named(const IndexedCrl& crl) {
    const std::string issuer = FormatDistinguishedName(crl.Issuer());
    return "the delta list of " + issuer +
           (crl.File().path.empty() ? std::string()
                                    : " (" + crl.File().path.filename().string() + ")");
}

std::string NumberText(const ASN1_INTEGER* n) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(n, nullptr);
    char* text = bn != nullptr ? BN_bn2dec(bn) : nullptr;
    std::string out = text != nullptr ? text : "?";
    OPENSSL_free(text);
    BN_free(bn);
    return out;
}

// Both lists carry the extension `nid` with the same value, or neither carries it.
bool SameExtension(const IndexedCrl& a, const IndexedCrl& b, int nid) {
    const int i = X509_CRL_get_ext_by_NID(a.Head(), nid, -1);
    const int j = X509_CRL_get_ext_by_NID(b.Head(), nid, -1);
    if (i < 0 || j < 0) {
        return i < 0 && j < 0;
    }
    return ASN1_OCTET_STRING_cmp(X509_EXTENSION_get_data(X509_CRL_get_ext(a.Head(), i)),
                                 X509_EXTENSION_get_data(X509_CRL_get_ext(b.Head(), j))) == 0;
}

}  // namespace

DeltaOutcome ApplyDeltaLists(const std::vector<CrlRef>& lists, X509* cert, X509* issuer,
                             time_t at) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    auto vouched = [&](const CrlRef& crl) { return crl->Covers(cert) && crl->VerifiedBy(key); };
    const IndexedCrl* chosen = nullptr;
    const IndexedCrl* chosenBase = nullptr;
    DeltaOutcome outcome;
    for (const auto& delta : lists) {
        if (!delta->IsDelta() || !vouched(delta)) {
            continue;
        }
        // The complete list it goes with: of its key and scope, the newest, as OpenSSL
        // would pick it, one that has not run out before one that has.
        const IndexedCrl* base = nullptr;
        for (const auto& complete : lists) {
            if (complete->IsDelta() || !vouched(complete) ||
                !SameExtension(*complete, *delta, NID_authority_key_identifier) ||
                !SameExtension(*complete, *delta, NID_issuing_distribution_point)) {
                continue;
            }
            const bool fresh = !complete->ExpiredAt(at);
            const bool baseFresh = base != nullptr && !base->ExpiredAt(at);
            if (base == nullptr || (fresh && !baseFresh) ||
                (fresh == baseFresh &&
                 ASN1_TIME_compare(complete->LastUpdate(), base->LastUpdate()) > 0)) {
                base = complete.get();
            }
        }
        if (base == nullptr || base->Number() == nullptr) {
            outcome = {DeltaOutcome::Unknown,
                       Named(*delta) + " cannot be applied: " +
                           (base == nullptr ? "no complete list of its issuer and scope is at hand"
                                            : "the complete list at hand has no cRLNumber")};
            continue;
        }
        if (ASN1_INTEGER_cmp(delta->BaseNumber(), base->Number()) > 0) {
            outcome = {DeltaOutcome::Unknown,
                       Named(*delta) + " cannot be applied: it goes with the complete list " +
                           NumberText(delta->BaseNumber()) +
                           " or a later one, the one at hand is " + NumberText(base->Number())};
            continue;
        }
        if (ASN1_INTEGER_cmp(delta->Number(), base->Number()) <= 0) {
            continue;  // older than the complete list, which says all it said
        }
        if (chosen == nullptr || ASN1_INTEGER_cmp(delta->Number(), chosen->Number()) > 0) {
            chosen = delta.get();
            chosenBase = base;
        }
    }
    if (chosen == nullptr) {
        return outcome;
    }
    int reason = CRL_REASON_NONE;
    if (!chosen->ListedReason(X509_get0_serialNumber(cert), &reason)) {
        return outcome;
    }
    if (reason != CRL_REASON_REMOVE_FROM_CRL) {
        return {DeltaOutcome::Revoked, Named(*chosen) + " revokes it"};
    }
    const bool published =
        chosenBase->NamesFreshest() || X509_get_ext_by_NID(cert, NID_freshest_crl, -1) >= 0;
    if (published && !chosen->ExpiredAt(at) && outcome.kind == DeltaOutcome::Nothing) {
        return {DeltaOutcome::Released, Named(*chosen) + " takes it off the complete list"};
    }
    return outcome;
}

}  // namespace zorp1
