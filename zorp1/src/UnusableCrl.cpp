/*
 * Describes revocation lists that are at hand but cannot be used, and decides which certificates
 * they leave in doubt. ContentProblem looks at a list's own content and yields a reason and a
 * code. UnusableList or UnreadableList packs such a reason into a record with the names the list
 * carries. SpeaksAbout then matches a certificate against those names, and Text words the record
 * for a message.
 */
#include "UnusableCrl.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "Certificates.h"
#include "zorp1/zorp1.h"

namespace zorp1 {

namespace {

X509NamePtr Copy(const X509_NAME* name) {
    return X509NamePtr(name != nullptr ? X509_NAME_dup(name) : nullptr);
}

}  // namespace

bool UnusableCrl::SpeaksAbout(X509* cert, X509* certIssuer) const {
    // With no issuer known, the list could be about any certificate, so it counts against all of
    // them.
    if (!issuer) {
        return true;
    }
    const X509_NAME* named = X509_get_issuer_name(cert);
    // The keyId test comes first because two missing identifiers would otherwise compare equal and
    // tie the list to an unrelated issuer.
    bool speaks = X509_NAME_cmp(issuer.get(), named) == 0 ||
                  (!keyId.empty() && keyId == KeyIdentifier(certIssuer));
    for (const auto& other : entryIssuers) {
        speaks = speaks || X509_NAME_cmp(other.get(), named) == 0;
    }
    // Only a list its issuer signed says truly which part of the certificates it is about.
    return speaks && (!verified || verified->MayCover(cert));
}

std::string UnusableCrl::Text() const {
    return source + ": the list of " +
           (issuer ? FormatDistinguishedName(issuer.get()) : std::string("an unknown issuer")) +
           " cannot be used: " + reason;
}

UnusableCrl UnusableList(const CrlRef& crl, std::string source, uint32_t code, std::string reason,
                         bool verified) {
    UnusableCrl out;
    out.source = std::move(source);
    out.reason = std::move(reason);
    out.code = code;
    out.issuer = Copy(crl->Issuer());
    out.keyId = crl->KeyId();
    for (const auto& name : crl->EntryIssuers()) {
        out.entryIssuers.push_back(Copy(name.get()));
    }
    if (verified) {
        out.verified = crl;
    }
    return out;
}

UnusableCrl UnreadableList(X509NamePtr issuer, std::string source, std::string reason) {
    UnusableCrl out;
    out.source = std::move(source);
    out.reason = std::move(reason);
    out.code = QCERT_E_CRL_CORRUPT;
    out.issuer = std::move(issuer);
    return out;
}

// The code is set ahead of each group of tests, so an early return already carries the right one.
// A defect wins over a date or scope problem, and *code drops to 0 only at the end.
std::string ContentProblem(const IndexedCrl& crl, time_t now, uint32_t* code) {
    *code = QCERT_E_CRL_CORRUPT;
    if (!crl.Defect().empty()) {
        return crl.Defect();
    }
    *code = QCERT_E_CRL_UNUSABLE;
    if (crl.DatedAhead(now)) {
        int days = 0;
        int seconds = 0;
        ASN1_TIME_diff(&days, &seconds, nullptr, crl.LastUpdate());
        // Whole minutes, rounded down: 1 day and 90 seconds give 86490 / 60 = 1441.
        const long minutes = (long{days} * 86400 + seconds) / 60;
        return "its thisUpdate " + TimeText(crl.LastUpdate()) + " lies " + std::to_string(minutes) +
               " minutes ahead of the local clock";
    }
    if (const ISSUING_DIST_POINT* scope = crl.Scope()) {
        if (scope->onlysomereasons != nullptr) {
            return "it covers some revocation reasons only (onlySomeReasons), and no list of "
                   "the others would complete it here";
        }
        if (scope->indirectCRL > 0) {
            return "it is an indirect list (indirectCRL), whose entries name other issuers";
        }
        if (scope->onlyattr > 0) {
            return "it covers attribute certificates only";
        }
    }
    *code = 0;
    return {};
}

}  // namespace zorp1
