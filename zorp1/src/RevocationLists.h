// Revocation lists: the CS profile's CrlFolder, its refresh from the distribution points that
// the CS profile's certificates and the chains it checked name (QCERT_Ctrl command 4), and
// the lists a chain check fetches when a certificate's status needs one that is not at hand.
// A list is used or stored only when its signature is that of a CA allowed to sign lists,
// found as any chain's issuer is (trusted, in the store, or fetched by AIA) and chaining to a
// trusted root. That CA's own revocation does not make its list untrue: a list of a revoked
// CA is still used, so that what it revoked stays revoked.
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

namespace zorp1 {

struct Context;

// Reads and checks the lists of CrlFolder. Lists that pass are kept in `out`, lists whose
// issuer is not at hand in `pending` (no failure: they wait for a chain that brings it); the
// first failure's code is returned (0 when none), with one stack line per refused list. A
// file the context holds unchanged is not read again. The points stored with the lists are
// learned, so that the refresh renews them.
uint32_t LoadCrlFolder(Context* ctx, std::vector<CrlRef>& out, std::vector<PendingCrl>& pending);

// How a chain check got the list that a certificate's status needs.
// The list of `issuer` that `cert`'s revocation status needs: one read or downloaded before
// while its issuer was not at hand, else, when the context fetches lists, one downloaded
// from `cert`'s distribution points. `stale`: the list at hand has run out by the time the
// chain is checked at (`at`, 0: now); a newer one is needed, and when none can be had the
// status is unknown, unless the context keeps to its folder (the list then counts as
// missing). `issuer` comes from a chain that held, so its key vouches for the list.
GapFill FillRevocationGap(Context* ctx, X509* cert, X509* issuer, bool stale, time_t at,
                          std::string* why);

// Keeps the CAs of a chain from `from` on (the issuer of a list the chain just took, and the
// CAs above it up to the trusted anchor) as the vouchers of that list's renewals: in the
// context, and in the store, the untrusted cache, unless the context copies nothing there.
// A partner's CA that only its signatures carry is thus at hand for the refresh and the
// next opening.
void KeepListIssuers(Context* ctx, STACK_OF(X509) * chain, int from);

}  // namespace zorp1
