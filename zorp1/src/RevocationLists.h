// Revocation lists: the CS profile's CrlFolder, its refresh from the distribution points that
// the CS profile's certificates and the chains it checked name (QCERT_Ctrl command 4), and
// the lists a chain check fetches when a certificate's status needs one that is not at hand.
// A list is used or stored only when its signature is that of a CA allowed to sign lists,
// found as any chain's issuer is (trusted, in the store, or fetched by AIA) and chaining to a
// trusted root. That CA's own revocation does not make its list untrue: a list of a revoked
// CA is still used, so that what it revoked stays revoked. A list that is there but cannot
// be used is kept as such (UnusableCrl): it leaves the status of what it could speak of
// unknown, and is never taken for a missing one.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CrlPoints.h"
#include "IndexedCrl.h"
#include "OpenSslPtr.h"
#include "UnusableCrl.h"

namespace zorp1 {

struct Context;

// Reads and checks the lists of CrlFolder. Lists that pass are kept in `out`, lists whose
// issuer is not at hand in `pending` (no failure: they wait for a chain that brings it),
// lists that cannot be used in `unusable`; the first failure's code is returned (0 when
// none), with one stack line per list that cannot be used. A file the context holds
// unchanged is not read again. The points stored with the lists are learned, so that the
// refresh renews them.
uint32_t LoadCrlFolder(Context* ctx, std::vector<CrlRef>& out, std::vector<PendingCrl>& pending,
                       std::vector<UnusableCrl>& unusable);

// The list of `issuer` that `cert`'s revocation status needs when the context fetches lists:
// one downloaded from `cert`'s distribution points that covers it and has not run out at `at`
// (0: now). When none can be had the status is unknown; a context that keeps to its folder
// takes a missing or run-out list for none (Absent), a list of another part of the issuer's
// certificates for one that cannot serve it (Unknown). `issuer` comes from a chain that held,
// so its key vouches for the list.
GapFill FillRevocationGap(Context* ctx, X509* cert, X509* issuer, GapKind kind, time_t at,
                          std::string* why);

// Takes the lists read or downloaded before while their issuer was not at hand whose issuer
// `chain` brings: checked with its key, stored and used; one its key does not verify is kept
// as a list that cannot be used. True when a list was taken that covers a certificate of the
// chain and has not run out at `at`: the chain is to be checked again.
bool TakeWaitingLists(Context* ctx, STACK_OF(X509) * chain, time_t at);

// Keeps the CAs of a chain from `from` on (the issuer of a list the chain just took, and the
// CAs above it up to the trusted anchor) as the vouchers of that list's renewals: in the
// context, and in the store, the untrusted cache, unless the context copies nothing there.
// A partner's CA that only its signatures carry is thus at hand for the refresh and the
// next opening.
void KeepListIssuers(Context* ctx, STACK_OF(X509) * chain, int from);

// The three above as a chain check asks them of a context.
RevocationGaps ListGaps();

}  // namespace zorp1
