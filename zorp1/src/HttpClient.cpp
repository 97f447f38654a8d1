/*
 * Checks http and https addresses and carries out single exchanges with them through libcurl.
 * HttpUrl::Parse turns an address into a form for messages or a reason for refusing it.
 * HttpExchange then applies the caller's stop test and deadline, sets up a fresh handle and runs
 * the transfer, during which libcurl calls Receive for the data and Progress for the stop test.
 * The outcome carries the kind of fault and its text, while the response carries status, type and
 * body. Calls share nothing here but libcurl's one-time initialization.
 */
#include "HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/Text.h"

namespace zorp1 {

namespace {

// Set for the first address and for redirects alike, so that a server cannot lead the transfer to
// another protocol.
constexpr const char* kProtocols = "http,https";
constexpr long kMaxRedirects = 5;

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Both public entry points come through here, and call_once makes threads that arrive together
// wait until the initialization is done.
void EnsureCurlInitialized() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One part of a parsed address; empty when it has none.
std::string Part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return {};
    }
    // The text is libcurl's allocation, so it is copied before curl_free releases it.
    std::string out = text;
    curl_free(text);
    return out;
}

std::string Lower(std::string text) {
    // The character goes through unsigned char because tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// What Receive needs during one transfer. It lives on HttpExchange's stack, and tooLarge tells the
// size limit apart from other reasons for a failed write.
struct Receiver {
    HttpResponse* response;
    size_t limit;
    CURL* curl;
    bool tooLarge = false;
};

size_t Receive(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Receiver*>(user);
    const size_t n = size * count;
    std::vector<uint8_t>& body = r->response->body;
    // Exactly the limit is still accepted: with a limit of 100 and 60 bytes held, 40 more pass and
    // 41 stop the transfer.
    if (body.size() + n > r->limit) {
        r->tooLarge = true;
        return 0;  // stops the transfer
    }
    // A large answer that announces its length gets its room at once: grown by doubling, a
    // list of 50 MB would cost twice that while it comes.
    curl_off_t announced = -1;
    // Asked only before the first bytes are stored. An unknown length is reported as -1 and
    // reserves nothing, and neither does one above the limit.
    if (body.empty() &&
        curl_easy_getinfo(r->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) <= r->limit) {
        body.reserve(static_cast<size_t>(announced));
    }
    body.insert(body.end(), data, data + n);
    return n;
}

// Rounds up, so that a short limit is not shown as 0 s: 1 ms gives "1 s", 1500 ms "2 s" and 2000
// ms "2 s".
std::string Seconds(long ms) {
    return std::to_string((ms + 999) / 1000) + " s";
}

// The caller's stop test, asked by libcurl about once a second while it waits and more
// often while data flows.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // The pointer is to the stop test in HttpExchange's own copy of the limits. A nonzero return
    // makes libcurl end with CURLE_ABORTED_BY_CALLBACK.
    const auto* stop = static_cast<const std::function<bool()>*>(user);
    return (*stop)() ? 1 : 0;
}

std::string ClockTime(time_t t) {
    struct tm local {};
    char text[16] = "?";
    if (localtime_r(&t, &local) != nullptr) {
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
    }
    return text;
}

}  // namespace

bool HttpUrl::Parse(const std::string& url) {
    EnsureCurlInitialized();
    url_ = url;
    shown_ = daskel::platform::EscapeControls(url);
    CurlUrlPtr parsed(curl_url());
    if (!parsed) {
        error_ = "out of memory";
        return false;
    }
    // Unknown schemes parse too, so that the reason below can name them.
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        shown_ = "'" + shown_ + "'";
        error_ = shown_ + " is not an http or https address";
        return false;
    }
    // User, password and options are taken out of the parsed copy before shown_ is rebuilt from
    // it, so they do not appear in the messages below; url_ stays as given.
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0);
    shown_ = daskel::platform::EscapeControls(Part(parsed.get(), CURLUPART_URL));
    const std::string scheme = Lower(Part(parsed.get(), CURLUPART_SCHEME));
    // The parser was told to let other schemes through, so this test is what refuses them: "ftp"
    // parses and is turned down here by name.
    if (scheme != "http" && scheme != "https") {
        error_ = shown_ + ": the scheme " + daskel::platform::EscapeControls(scheme) +
                 " is not allowed, only http and https";
        return false;
    }
    if (Part(parsed.get(), CURLUPART_HOST).empty()) {
        error_ = shown_ + ": no host";
        return false;
    }
    return true;
}

std::string RememberedFailure(const std::string& why, time_t failedAt, time_t askedAgainAt) {
    return why + " (a failure of " + ClockTime(failedAt) + ", remembered: not asked again before " +
           ClockTime(askedAgainAt) + ")";
}

// Success means that an answer arrived, not that the server agreed: a 404 also returns the empty
// outcome, so callers must look at response.status.
HttpOutcome HttpExchange(const HttpUrl& url, const HttpRequest& request, const NetworkLimits& given,
                         HttpResponse& response) {
    EnsureCurlInitialized();
    response = HttpResponse{};
    NetworkLimits limits = given;
    if (limits.stopRequested && limits.stopRequested()) {
        return {HttpFault::Stopped, url.Shown() + ": not asked, stopped on request"};
    }
    // A default time point stands for no deadline.
    if (limits.deadline != std::chrono::steady_clock::time_point{}) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= limits.deadline) {
            return {HttpFault::TimedOut, url.Shown() + ": not asked, the time allowed had run out"};
        }
        // Rounded up, so that a transfer cut by the deadline ends once it has passed, as the
        // caller then sees it: a part of a millisecond left is no reason to skip an address.
        const long left = static_cast<long>(
            std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - now).count());
        // The deadline can only shorten the limits: with 2.3 ms left, 30000 becomes 3. `left` is
        // at least 1 here, which matters because libcurl reads a total time-out of 0 as none.
        limits.totalTimeoutMs = std::min(limits.totalTimeoutMs, left);
        limits.connectTimeoutMs = std::min(limits.connectTimeoutMs, left);
    }
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        return {HttpFault::Transport, url.Shown() + ": out of memory"};
    }
    CURL* c = curl.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // libcurl keeps just the addresses of the receiver and the error buffer, so both must outlive
    // the transfer.
    Receiver receiver{&response, request.maxResponse, c};

    SlistPtr headers;
    auto header = [&headers](const std::string& line) {
        // release() gives up the list before reset() takes the extended one; otherwise reset()
        // would free the nodes it is about to hold.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    if (request.post) {
        header("Content-Type: " + request.contentType);
        header("Expect:");  // no 100-continue round trip
    }
    if (!request.accept.empty()) {
        header("Accept: " + request.accept);
    }

    curl_easy_setopt(c, CURLOPT_URL, url.Url().c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for time-outs, which would affect the whole multithreaded
    // process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
    // Refuses an answer whose announced length is too large; Receive counts the bytes of those
    // that announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxResponse));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "zorp1");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (limits.stopRequested) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &limits.stopRequested);
        // Progress reporting is off by default, and without this libcurl would not call the stop
        // test.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The body is not copied, so the request must stay unchanged until the transfer ends. Its
        // size is given separately because it may contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // A partial body is dropped so that it cannot pass for an answer.
        response.body.clear();
        // Tested first, since a stop by Receive reaches here as a plain write error.
        if (receiver.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
            return {HttpFault::TooLarge, url.Shown() + ": the answer is larger than " +
                                             std::to_string(request.maxResponse) + " bytes"};
        }
        if (rc == CURLE_ABORTED_BY_CALLBACK) {
            return {HttpFault::Stopped, url.Shown() + ": stopped on request"};
        }
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            return {HttpFault::TimedOut,
                    url.Shown() + ": no complete answer within " + Seconds(limits.totalTimeoutMs) +
                        " (connect time-out " + Seconds(limits.connectTimeoutMs) + ")"};
        }
        // The buffer stays empty when libcurl has no details; the general text for the code then
        // serves.
        const std::string why = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
        return {HttpFault::Transport, url.Shown() + ": " + daskel::platform::EscapeControls(why)};
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
        std::string t = Lower(type);
        // Parameters are cut off: "Text/HTML ; charset=x" becomes "text/html". Without a semicolon
        // find() returns npos and the whole text is kept.
        t = t.substr(0, t.find(';'));
        while (!t.empty() && t.back() == ' ') {
            t.pop_back();
        }
        response.contentType = t;
    }
    return {};
}

}  // namespace zorp1
