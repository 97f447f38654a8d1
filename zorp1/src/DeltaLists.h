// Delta lists (deltaCRLIndicator): what changed since a complete list of the same issuer and
// scope, applied over that list as RFC 5280 says, never taken for a complete list. OpenSSL's
// chain check sees the complete lists alone; what a delta adds is judged here.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "IndexedCrl.h"

namespace zorp1 {

struct DeltaOutcome {
    enum Kind {
        Nothing,   // no delta list applies, or the one that does says nothing of it
        Revoked,   // the delta list revokes it
        Released,  // the delta list takes it off its complete list (removeFromCRL)
        Unknown    // a delta list of its issuer is at hand that cannot be applied
    } kind = Nothing;
    std::string why;  // the delta list and what it says
};

// What the delta lists among `lists` say of `cert`, whose issuer `issuer` (its key verified
// them) is: the newest delta that applies to the newest complete list covering it. A delta
// that has run out by `at` (0: now) still revokes what it lists; nothing else of it counts.
// A release counts only where OpenSSL applies deltas too: the certificate or its complete
// list names where deltas are published (freshestCRL).
DeltaOutcome ApplyDeltaLists(const std::vector<CrlRef>& lists, X509* cert, X509* issuer, time_t at);

}  // namespace zorp1
