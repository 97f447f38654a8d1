// The library's one HTTP client: time stamps, revocation lists and issuer certificates are
// fetched through it. It speaks http and https only (redirects included), verifies TLS
// peers against the system's authorities, stops at a connect and a total time-out and at a
// size limit on the answer. An address that appears in a text has its user-info removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace zorp1 {

struct NetworkLimits {
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 60000;
    // A point in time no exchange may pass (one deadline for several exchanges); none when
    // it is the epoch.
    std::chrono::steady_clock::time_point deadline{};
    // Asked before and during an exchange: true ends it at once.
    std::function<bool()> stopRequested;
};

// An http or https address with a host, parsed once.
class HttpUrl {
  public:
    // False, with the reason in Error(), for anything else ("0/", file://, ldap://, ...).
    bool Parse(const std::string& url);
    const std::string& Url() const { return url_; }
    // The address as it may be shown: without user name and password.
    const std::string& Shown() const { return shown_; }
    const std::string& Error() const { return error_; }

  private:
    std::string url_;
    std::string shown_;
    std::string error_;
};

struct HttpRequest {
    bool post = false;
    std::string contentType;  // of the body, for a POST
    std::string accept;       // the media type asked for, or empty
    std::vector<uint8_t> body;
    size_t maxResponse = 1024 * 1024;
    bool followRedirects = false;
};

struct HttpResponse {
    long status = 0;
    std::string contentType;  // lower case, without parameters
    std::vector<uint8_t> body;
};

enum class HttpFault {
    None,
    Transport,  // no connection, TLS refused, connection dropped, ...
    TimedOut,
    TooLarge,
    Stopped,  // the caller's stop test said so
};

struct HttpOutcome {
    HttpFault fault = HttpFault::None;
    std::string text;  // what went wrong, for the error stack; names no user-info
    bool Ok() const { return fault == HttpFault::None; }
};

// A failure remembered so that an address is not asked again at once: what went wrong,
// when, and from when on it is asked again.
std::string RememberedFailure(const std::string& why, time_t failedAt, time_t askedAgainAt);

// One exchange. Any HTTP status is an answer; the caller judges it.
HttpOutcome HttpExchange(const HttpUrl& url, const HttpRequest& request,
                         const NetworkLimits& limits, HttpResponse& response);

}  // namespace zorp1
