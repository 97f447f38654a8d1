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

#include "IndexedCrl.h"
#include "OpenSslPtr.h"
#include "UnusableCrl.h"

namespace zorp1 {

struct Context;

// A distribution point: its full names, one of which is enough.
struct DistributionPoint {
    std::vector<std::string> names;
    std::string holder;         // the subject of a certificate that names it, for the texts
    X509Ptr holderCertificate;  // NULL for a point read back from CrlFolder
    // Read back with a list stored in an earlier run: its list's issuer may be known only
    // from chains, so a list whose issuer is not known yet waits without a failure.
    bool kept = false;

    DistributionPoint Copy() const;
};

// The distribution points of `cert` that name an http or https address; a certificate
// whose points name other addresses only (ldap, file) gives them in `others`.
std::vector<DistributionPoint> HttpDistributionPoints(X509* cert,
                                                      std::vector<std::string>* others = nullptr);

// A list read or downloaded whose issuer was not at hand: it waits in the context until a
// chain that holds brings its issuer.
struct PendingCrl {
    CrlRef crl;
    std::filesystem::path storeAs;  // where it goes once checked; empty when read from there
    DistributionPoint point;        // where it came from, kept with it once stored
};

// What the context knows of its distribution points in the current period (until the next
// refresh): the points learned from the chains it checked, and what asking each gave, so
// that a list is fetched once per period and a point that failed is not asked at every file.
class CrlPointLog {
  public:
    struct Attempt {
        bool ok = false;
        std::chrono::steady_clock::time_point at;
        time_t wallAt = 0;
        std::string why;  // of a failure
    };

    void Learn(const DistributionPoint& point);
    const std::vector<DistributionPoint>& Learned() const { return learned_; }

    void Note(const DistributionPoint& point, bool ok, const std::string& why);
    // The attempt of this period that still counts: a success until the next refresh, a
    // failure for a few minutes. NULL when the point is to be asked.
    const Attempt* Recent(const DistributionPoint& point) const;
    // A new period: what was fetched before is fetched again.
    void NewPeriod() { attempts_.clear(); }

  private:
    std::vector<DistributionPoint> learned_;
    std::map<std::vector<std::string>, Attempt> attempts_;
};

// Reads and checks the lists of CrlFolder. Lists that pass are kept in `out`, lists whose
// issuer is not at hand in `pending` (no failure: they wait for a chain that brings it),
// lists that cannot be used in `unusable`; the first failure's code is returned (0 when
// none), with one stack line per list that cannot be used. A file the context holds
// unchanged is not read again. The points stored with the lists are learned, so that the
// refresh renews them.
uint32_t LoadCrlFolder(Context* ctx, std::vector<CrlRef>& out, std::vector<PendingCrl>& pending,
                       std::vector<UnusableCrl>& unusable);

// What a pass of a chain check found wanting for a certificate's status.
enum class GapKind {
    Missing,  // no list of its issuer at hand
    Stale,    // the list at hand has run out by the time the chain is checked at
    Scope     // lists of its issuer at hand, none of the part of them it belongs to
};

// How a chain check got the list that a certificate's status needs.
enum class GapFill {
    Filled,  // a list that covers it and has not run out is at hand now: check again
    Absent,  // none to be had, and none needed (no distribution point, or lists not fetched)
    Unknown  // needed but not to be had: `why` says why
};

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

}  // namespace zorp1
