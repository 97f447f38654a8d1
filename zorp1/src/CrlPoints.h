// Where revocation lists come from: the distribution points that certificates name, what
// asking each gave in the current period, and the lists that wait for their issuer.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "IndexedCrl.h"
#include "OpenSslPtr.h"

namespace zorp1 {

// A point that failed is asked again after this long: a server that is down stays down for
// a while, and each try costs a time-out.
inline constexpr std::chrono::minutes kRetryAfter{10};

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

struct Context;

// What a chain check asks of the revocation lists when a certificate's status needs one not at
// hand: the lists waiting for an issuer the chain brings, a list filling the gap, and the CAs
// that vouched for a list it took kept. The context holds the revocation lists' own
// (RevocationLists.h), set when it opens: checking a list's issuer checks a chain in turn.
struct RevocationGaps {
    bool (*takeWaiting)(Context* ctx, STACK_OF(X509) * chain, time_t at) = nullptr;
    GapFill (*fill)(Context* ctx, X509* cert, X509* issuer, GapKind kind, time_t at,
                    std::string* why) = nullptr;
    void (*keepIssuers)(Context* ctx, STACK_OF(X509) * chain, int from) = nullptr;
};

// Whether points holds a point of the same names.
bool Known(const std::vector<DistributionPoint>& points, const DistributionPoint& point);
// Whether the point names an http or https address.
bool HasHttpName(const DistributionPoint& point);

}  // namespace zorp1
