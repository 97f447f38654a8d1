// Issuers fetched from the authority-information-access addresses (caIssuers) of the
// certificates being chained, for a context opened with QCERT_INIT_USE_AIA. A fetched
// certificate is taken only when it is a CA certificate that issued and signed the one that
// names it; it then serves as an intermediate, never as an anchor. Fetched issuers stay with
// the context; an address that failed is not asked again for a while, so that a dead server
// does not hold up every file.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "OpenSslPtr.h"

namespace zorp1 {

class IssuerFetcher {
  public:
    // Adds the issuers fetched so far to `untrusted`.
    void AddFetched(STACK_OF(X509) * untrusted) const;

    // The issuer of `cert` from its caIssuers addresses, or NULL with what went wrong in
    // `why` (every address asked, in turn, until one gives the issuer). An address that
    // failed a short while ago is not asked again; `why` then says so, and from when on. A
    // failure while `interrupted` says yes (a stop, a deadline) says nothing of its address.
    X509* Fetch(const NetworkLimits& limits, const std::function<bool()>& interrupted, X509* cert,
                std::string* why);

  private:
    struct Failure {
        std::chrono::steady_clock::time_point at;
        time_t wallAt = 0;
        std::string why;
    };

    // The issuer of `cert` at one address, or NULL with the reason.
    X509Ptr FetchOne(const NetworkLimits& limits, X509* cert, const std::string& address,
                     std::string* why);

    std::vector<X509Ptr> fetched_;
    std::map<std::string, Failure> failed_;  // by address
};

}  // namespace zorp1
