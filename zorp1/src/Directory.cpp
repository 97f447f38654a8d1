#include "Directory.h"

#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Context.h"
#include "Errors.h"

// Documented in ldap_init_fd(3), but left out of the installed ldap.h.
extern "C" int ldap_init_fd(ber_socket_t fd, int proto, const char* url, LDAP** ld);
#ifndef LDAP_PROTO_TCP
#define LDAP_PROTO_TCP 1
#endif

namespace zorp1 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxPasswordSize = 4096;
// Certificates a search keeps at most, over all entries.
constexpr size_t kMaxCertificates = 4 * kDirectorySizeLimit;

struct LdapDeleter {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapPtr = std::unique_ptr<LDAP, LdapDeleter>;

struct MessageDeleter {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageDeleter>;

struct UrlDeleter {
    void operator()(LDAPURLDesc* u) const { ldap_free_urldesc(u); }
};
using UrlPtr = std::unique_ptr<LDAPURLDesc, UrlDeleter>;

// A write to a connection the server has closed raises SIGPIPE, which would end the
// program; it is held back on this thread for the call and a pending one is taken away.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~SigpipeBlock() {
        if (!blocked_) {
            return;
        }
        if (!alreadyPending_) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool alreadyPending_ = false;
    bool blocked_ = false;
};

// Shuts a connection down when its time is up, so that no step can wait past it: reads
// and writes blocked on the socket then fail at once. libldap has no time-out of its own
// for the TLS handshake.
class Watchdog {
  public:
    Watchdog(int fd, Clock::time_point end)
        : thread_([this, fd, end] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!wake_.wait_until(lock, end, [this] { return done_; })) {
                  fired_ = true;
                  ::shutdown(fd, SHUT_RDWR);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool Fired() const { return fired_; }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// What the server (or the TLS layer) said about the last failure.
std::string Diagnostic(LDAP* ld, int rc) {
    std::string text = ldap_err2string(rc);
    text += " (" + std::to_string(rc) + ")";
    char* message = nullptr;
    if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == 0 &&
        message != nullptr) {
        if (*message != '\0') {
            text += ": ";
            text += message;
        }
        ldap_memfree(message);
    }
    return text;
}

class Connection {
  public:
    Connection(Context* ctx, const DirectoryValues& values) : ctx_(ctx), values_(values) {}
    ~Connection() {
        // The watchdog goes before the connection: it never touches a closed socket.
        watchdog_.reset();
        ld_.reset();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    uint32_t Open();
    uint32_t Search(const std::string& filter, DirectoryAnswer& out);

  private:
    uint32_t CheckUrl(LDAPURLDesc& url);
    uint32_t Connect(const LDAPURLDesc& url, int* fd);
    uint32_t SetOptions();
    uint32_t Bind();
    // What remains of the time, at least a second for the calls that take whole seconds.
    timeval Remaining() const;
    uint32_t TimedOut(const std::string& step, long ms) {
        return ZORP1_FAIL(ctx_, QCERT_E_LDAP_TIMEOUT,
                          Where() + ", " + step + ": no answer within " +
                              std::to_string(ms / 1000) + " s (NetworkTimeout)");
    }
    // The code for a failed step: the network and TLS states tell "down", "slow" and
    // "untrusted" apart; `refused` is the code of a server that answered with a refusal.
    uint32_t Failure(int rc, uint32_t refused, const std::string& step);
    std::string Where() const { return "LdapUrl " + values_.url; }
    uint32_t ValueError(const std::string& what) {
        return ZORP1_FAIL(ctx_, QCERT_E_PROFILE_VALUE,
                          "CS profile '" + ctx_->profile.profileName + "': " + what);
    }

    Context* ctx_;
    const DirectoryValues& values_;
    LdapPtr ld_;
    std::unique_ptr<Watchdog> watchdog_;
    bool ldaps_ = false;
    bool tls_ = false;
    NetworkLimits limits_;
    Clock::time_point end_;
};

uint32_t Connection::CheckUrl(LDAPURLDesc& url) {
    ldaps_ = strcasecmp(url.lud_scheme, "ldaps") == 0;
    if (!ldaps_ && strcasecmp(url.lud_scheme, "ldap") != 0) {
        return ValueError("LdapUrl '" + values_.url + "': only ldap:// and ldaps:// are used");
    }
    // One server, named in full; a base, attributes or a filter in the address would be
    // ignored and only mislead.
    if (url.lud_next != nullptr || url.lud_host == nullptr || *url.lud_host == '\0' ||
        (url.lud_dn != nullptr && *url.lud_dn != '\0') || url.lud_attrs != nullptr ||
        url.lud_filter != nullptr || url.lud_exts != nullptr) {
        return ValueError("LdapUrl '" + values_.url +
                          "': give one server as ldap://host[:port] or ldaps://host[:port]");
    }
    tls_ = ldaps_ || values_.startTls;
    if (!values_.bindDn.empty() && !tls_) {
        // The password would cross the network in the clear.
        return ValueError(
            "LdapBindDN needs ldaps:// or LdapStartTls, so that the password is "
            "never sent in the clear");
    }
    if (!values_.bindDn.empty() && values_.passwordFile.empty()) {
        return ValueError("LdapBindDN is set without LdapPasswordFile");
    }
    return QCERT_OK;
}

timeval Connection::Remaining() const {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end_ - Clock::now()).count();
    return timeval{std::max<long>(left, 1), 0};
}

// A TCP connection to the first address of the host that takes one before the time is up.
uint32_t Connection::Connect(const LDAPURLDesc& url, int* fd) {
    const auto start = Clock::now();
    const int port = url.lud_port > 0 ? url.lud_port : (ldaps_ ? LDAPS_PORT : LDAP_PORT);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (const int rc =
            ::getaddrinfo(url.lud_host, std::to_string(port).c_str(), &hints, &addresses);
        rc != 0) {
        return ZORP1_FAIL(ctx_, QCERT_E_LDAP_UNREACHABLE,
                          Where() + ": " + url.lud_host + ": " + gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(addresses, ::freeaddrinfo);
    std::string failure = "no address";
    for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
        const int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            failure = std::strerror(errno);
            continue;
        }
        int error = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            const auto connectEnd =
                std::min(end_, start + std::chrono::milliseconds(limits_.connectTimeoutMs));
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(connectEnd - Clock::now())
                    .count();
            const int ready = ms > 0 ? ::poll(&p, 1, static_cast<int>(ms)) : 0;
            socklen_t size = sizeof error;
            if (ready <= 0) {
                ::close(s);
                return TimedOut("connection",
                                std::min(limits_.connectTimeoutMs, limits_.totalTimeoutMs));
            }
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size);
        }
        if (error != 0) {
            failure = std::strerror(error);
            ::close(s);
            continue;
        }
        // libldap waits on blocking sockets with its own time-outs; the watchdog ends the
        // waits it has none for.
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
        *fd = s;
        return QCERT_OK;
    }
    return ZORP1_FAIL(ctx_, QCERT_E_LDAP_UNREACHABLE, Where() + ": " + failure);
}

uint32_t Connection::SetOptions() {
    LDAP* ld = ld_.get();
    const int version = LDAP_VERSION3;
    const timeval wait = Remaining();
    // Referrals would send the request, and a bind, to servers nobody configured.
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &wait) != LDAP_OPT_SUCCESS) {
        return ZORP1_FAIL(ctx_, QCERT_E_NO_MEMORY, Where() + ": connection options");
    }
    if (!tls_) {
        return QCERT_OK;
    }
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int newContext = 0;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        (!values_.caFile.empty() && ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE,
                                                    values_.caFile.c_str()) != LDAP_OPT_SUCCESS) ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &newContext) != LDAP_OPT_SUCCESS) {
        return ZORP1_FAIL(ctx_, QCERT_E_LDAP_TLS,
                          Where() + ": TLS settings" +
                              (values_.caFile.empty() ? std::string()
                                                      : ", LdapCaFile " + values_.caFile.string()));
    }
    return QCERT_OK;
}

uint32_t Connection::Failure(int rc, uint32_t refused, const std::string& step) {
    if (watchdog_ && watchdog_->Fired()) {
        return TimedOut(step, limits_.totalTimeoutMs);
    }
    std::string text = Where() + ", " + step + ": " + Diagnostic(ld_.get(), rc);
    uint32_t code = refused;
    switch (rc) {
        case LDAP_SERVER_DOWN:
            code = QCERT_E_LDAP_UNREACHABLE;
            break;
        case LDAP_TIMEOUT:
        case LDAP_TIMELIMIT_EXCEEDED:
            code = QCERT_E_LDAP_TIMEOUT;
            break;
        case LDAP_CONNECT_ERROR:
            // The connection stood but TLS could not be set up on it. The TLS layer does
            // not say why, so the text names what to look at.
            code = tls_ ? QCERT_E_LDAP_TLS : QCERT_E_LDAP_UNREACHABLE;
            if (tls_) {
                text += "; the server's certificate does not chain to " +
                        (values_.caFile.empty() ? std::string("the system's CAs")
                                                : "LdapCaFile " + values_.caFile.string()) +
                        " or does not name the host of LdapUrl, or the server speaks no TLS there";
            }
            break;
        case LDAP_STRONG_AUTH_REQUIRED:
        case LDAP_CONFIDENTIALITY_REQUIRED:
        case LDAP_INAPPROPRIATE_AUTH:
        case LDAP_INVALID_CREDENTIALS:
            code = QCERT_E_LDAP_BIND;
            break;
        default:
            break;
    }
    return ZORP1_FAIL(ctx_, code, text);
}

uint32_t Connection::Open() {
    LDAPURLDesc* raw = nullptr;
    if (ldap_url_parse(values_.url.c_str(), &raw) != LDAP_URL_SUCCESS) {
        return ValueError("LdapUrl '" + values_.url + "' is no LDAP address");
    }
    UrlPtr url(raw);
    if (const uint32_t rc = CheckUrl(*url); rc != QCERT_OK) {
        return rc;
    }
    // The CS profile's network time-outs: the whole search, and the connection within it.
    limits_ = ctx_->Network();
    end_ = Clock::now() + std::chrono::milliseconds(limits_.totalTimeoutMs);

    int fd = -1;
    if (const uint32_t rc = Connect(*url, &fd); rc != QCERT_OK) {
        return rc;
    }
    LDAP* ld = nullptr;
    if (const int rc = ldap_init_fd(fd, LDAP_PROTO_TCP, values_.url.c_str(), &ld);
        rc != LDAP_SUCCESS) {
        ::close(fd);
        return ZORP1_FAIL(ctx_, QCERT_E_NO_MEMORY, Where() + ": " + ldap_err2string(rc));
    }
    ld_.reset(ld);  // closes the socket
    watchdog_ = std::make_unique<Watchdog>(fd, end_);
    if (const uint32_t rc = SetOptions(); rc != QCERT_OK) {
        return rc;
    }
    if (ldaps_) {
        if (const int rc = ldap_install_tls(ld_.get()); rc != LDAP_SUCCESS) {
            return Failure(rc, QCERT_E_LDAP_TLS, "TLS");
        }
    } else if (values_.startTls) {
        if (const int rc = ldap_start_tls_s(ld_.get(), nullptr, nullptr); rc != LDAP_SUCCESS) {
            // A server without StartTLS refuses the request: TLS, not the search, failed.
            return Failure(rc, QCERT_E_LDAP_TLS, "StartTLS");
        }
    }
    return Bind();
}

uint32_t Connection::Bind() {
    if (values_.bindDn.empty()) {
        return QCERT_OK;  // anonymous: certificates are public
    }
    std::vector<unsigned char> secret;
    if (const uint32_t rc = ReadPrivateFile(ctx_, values_.passwordFile, QCERT_E_LDAP_PASSWORD,
                                            QCERT_E_LDAP_PASSWORD, secret);
        rc != QCERT_OK) {
        return rc;
    }
    // The first line is the password.
    size_t length = 0;
    while (length < secret.size() && secret[length] != '\n' && secret[length] != '\r') {
        ++length;
    }
    if (length == 0 || length > kMaxPasswordSize) {
        OPENSSL_cleanse(secret.data(), secret.size());
        return ZORP1_FAIL(ctx_, QCERT_E_LDAP_PASSWORD,
                          values_.passwordFile.string() +
                              (length == 0 ? ": the first line is empty" : ": too long"));
    }
    berval credentials{static_cast<ber_len_t>(length), reinterpret_cast<char*>(secret.data())};
    const timeval wait = Remaining();
    ldap_set_option(ld_.get(), LDAP_OPT_TIMEOUT, &wait);
    const int rc = ldap_sasl_bind_s(ld_.get(), values_.bindDn.c_str(), LDAP_SASL_SIMPLE,
                                    &credentials, nullptr, nullptr, nullptr);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (rc != LDAP_SUCCESS) {
        return Failure(rc, QCERT_E_LDAP_BIND, "login as " + values_.bindDn);
    }
    return QCERT_OK;
}

uint32_t Connection::Search(const std::string& filter, DirectoryAnswer& out) {
    char certificate[] = "userCertificate";
    char binary[] = "userCertificate;binary";
    char* attributes[] = {certificate, binary, nullptr};
    LDAPMessage* raw = nullptr;
    timeval timeout = Remaining();
    const int rc =
        ldap_search_ext_s(ld_.get(), values_.baseDn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                          attributes, 0, nullptr, nullptr, &timeout, kDirectorySizeLimit, &raw);
    MessagePtr result(raw);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        return Failure(rc, QCERT_E_LDAP_SEARCH,
                       "search " + filter + " below '" + values_.baseDn + "'");
    }
    out.truncated = rc == LDAP_SIZELIMIT_EXCEEDED;
    for (LDAPMessage* entry = ldap_first_entry(ld_.get(), result.get()); entry != nullptr;
         entry = ldap_next_entry(ld_.get(), entry)) {
        BerElement* ber = nullptr;
        for (char* name = ldap_first_attribute(ld_.get(), entry, &ber); name != nullptr;
             name = ldap_next_attribute(ld_.get(), entry, ber)) {
            const bool isCertificate = strncasecmp(name, certificate, sizeof certificate - 1) == 0;
            berval** values = isCertificate ? ldap_get_values_len(ld_.get(), entry, name) : nullptr;
            for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
                const auto* p = reinterpret_cast<const unsigned char*>(values[i]->bv_val);
                // A value that is no certificate is passed over; the others still count.
                X509* cert = d2i_X509(nullptr, &p, static_cast<long>(values[i]->bv_len));
                if (cert != nullptr && out.certificates.size() < kMaxCertificates) {
                    out.certificates.emplace_back(cert);
                } else {
                    X509_free(cert);
                }
            }
            ldap_value_free_len(values);
            ldap_memfree(name);
        }
        ber_free(ber, 0);
    }
    ERR_clear_error();
    return QCERT_OK;
}

}  // namespace

bool HasDirectory(const Context& ctx) {
    return !ctx.profile.directory.url.empty();
}

uint32_t SearchDirectory(Context* ctx, const std::string& filter, DirectoryAnswer& out) {
    out = DirectoryAnswer{};
    SigpipeBlock quiet;
    Connection connection(ctx, ctx->profile.directory);
    if (const uint32_t rc = connection.Open(); rc != QCERT_OK) {
        return rc;
    }
    return connection.Search(filter, out);
}

}  // namespace zorp1
