// Revocation lists at hand that cannot be used: damaged or unreadable, not verified by their
// issuer's key, with algorithm fields that differ, an entry that cannot be decoded, a scope no
// check here can serve, or dated ahead of the clock. A list that is there but cannot be used
// is no missing list: the certificates it could speak of have no status that can be known
// while it is there.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "IndexedCrl.h"
#include "OpenSslPtr.h"

namespace zorp1 {

struct UnusableCrl {
    std::string source;  // the file, or the address that served it
    std::string reason;  // why it cannot be used
    uint32_t code = 0;   // QCERT_E_CRL_* of the reason
    X509NamePtr issuer;  // the issuer it names; NULL when not even that can be read
    std::vector<uint8_t> keyId;
    std::vector<X509NamePtr> entryIssuers;
    // The list, when its issuer's key verified it: then the part of the issuer's certificates
    // its issuingDistributionPoint names holds, and it speaks of those alone.
    CrlRef verified;

    // True when the list could speak of `cert`, which `issuer` issued: it names that issuer
    // (or its key), or not even its issuer can be read.
    bool SpeaksAbout(X509* cert, X509* issuer) const;
    // "<source>: the list of <issuer> cannot be used: <reason>".
    std::string Text() const;
};

// `crl`, which cannot be used for `reason`; `verified` when its issuer's key verified it.
UnusableCrl UnusableList(const CrlRef& crl, std::string source, uint32_t code, std::string reason,
                         bool verified = false);
// An encoding that is no readable list, whose start named `issuer` (NULL: not even that).
UnusableCrl UnreadableList(X509NamePtr issuer, std::string source, std::string reason);

// What the list's own content does not allow, whoever signed it: a defect, a thisUpdate
// dated ahead of `now`, a scope of some reasons or of other issuers; empty when none, else
// with its code in *code.
std::string ContentProblem(const IndexedCrl& crl, time_t now, uint32_t* code);

}  // namespace zorp1
