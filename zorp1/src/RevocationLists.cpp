// The CS profile's revocation lists, QCERT_Ctrl command 4, which refreshes them from their
// distribution points, and the lists that chain checks fetch when one is missing.
#include "RevocationLists.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Certificates.h"
#include "ChainBuilder.h"
#include "Context.h"
#include "HttpClient.h"
#include "OutputSink.h"
#include "platform/OpenFiles.h"
#include "platform/Publishing.h"
#include "platform/Text.h"

namespace zorp1 {

namespace {

namespace platform = daskel::platform;

using Bytes = std::vector<uint8_t>;
using Asn1TimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;

// Lists of large CAs run to tens of megabytes.
constexpr size_t kMaxCrl = 64 * 1024 * 1024;
// Distribution points asked at one refresh; more would be no CS profile's own PKI.
constexpr size_t kMaxPoints = 100;
// CAs kept as the vouchers of lists: one per partner organisation, as with the points.
constexpr size_t kMaxListIssuers = 1000;
constexpr const char* kCrlType = "application/pkix-crl";

// One list of a file or an answer as it was read: the list, or why it cannot be read and
// the issuer its start names.
struct ParsedList {
    CrlRef crl;
    X509NamePtr issuer;
    std::string why;
    bool noList = false;  // a PEM text whose blocks all read, none of them a list
};

ParsedList ParseOne(Bytes bytes) {
    ParsedList out;
    Asn1TimePtr ignored;
    ReadListHead(bytes.data(), bytes.size(), &out.issuer, &ignored);
    out.crl = IndexedCrl::Parse(std::move(bytes), &out.why);
    if (out.crl) {
        out.issuer.reset();
    }
    return out;
}

// Every list of a PEM text, or the one list of a DER or BER encoding (taken over without a
// copy). A PEM block of a list that cannot be read is one that cannot be used, as is an
// encoding that holds no list.
std::vector<ParsedList> ParseCrls(Bytes bytes) {
    std::vector<ParsedList> out;
    static constexpr char kPem[] = "-----BEGIN ";
    if (std::search(bytes.begin(), bytes.end(), kPem, kPem + sizeof kPem - 1) != bytes.end()) {
        BioPtr pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        std::string others;
        ERR_clear_error();
        while (pem && PEM_read_bio(pem.get(), &name, &header, &data, &length) == 1) {
            if (std::strcmp(name, PEM_STRING_X509_CRL) == 0) {
                out.push_back(ParseOne(Bytes(data, data + length)));
            } else {
                others += (others.empty() ? "" : ", ") + std::string(name);
            }
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        }
        // The text ends where no further block begins; anything else is a damaged block.
        const unsigned long last = ERR_peek_last_error();
        const bool clean =
            ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
        ERR_clear_error();
        if (!clean) {
            out.push_back({nullptr, nullptr, "a PEM block cannot be decoded"});
        } else if (out.empty() && !others.empty()) {
            // Certificates put beside the lists, say: no list, and none it could speak of.
            out.push_back({nullptr, nullptr, "it holds no revocation list, only " + others, true});
        }
        if (!out.empty()) {
            return out;
        }
    }
    if (bytes.empty()) {
        out.push_back({nullptr, nullptr, "the file is empty"});
    } else {
        out.push_back(ParseOne(std::move(bytes)));
    }
    return out;
}

// The whole file, read into a buffer of its size; `why` says why it could not be.
bool ReadWhole(const fs::path& path, Bytes& out, std::string* why = nullptr) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || st.st_size < 0) {
        if (why != nullptr) {
            *why = std::string("it cannot be read: ") + std::strerror(errno);
        }
        return false;
    }
    if (static_cast<size_t>(st.st_size) > kMaxCrl) {
        if (why != nullptr) {
            *why = "it is larger than " + std::to_string(kMaxCrl >> 20) + " MiB";
        }
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.Get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (why != nullptr) {
                *why = std::string("it cannot be read: ") +
                       (n < 0 ? std::strerror(errno) : "it was cut short while read");
            }
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// The lists of a file, each marked as read from it.
std::vector<ParsedList> ReadCrls(const fs::path& path) {
    CrlFile file;
    Bytes bytes;
    std::string why;
    std::vector<ParsedList> lists;
    if (!CrlFile::Of(path, &file)) {
        why = std::string("it cannot be read: ") + std::strerror(errno);
    }
    if (!why.empty() || !ReadWhole(path, bytes, &why)) {
        lists.push_back({nullptr, nullptr, why});
        return lists;
    }
    lists = ParseCrls(std::move(bytes));
    for (const auto& list : lists) {
        if (list.crl) {
            list.crl->SetFile(file);
        }
    }
    return lists;
}

std::string IssuerOf(const IndexedCrl& crl) {
    return FormatDistinguishedName(crl.Issuer());
}

// The key identifier a list names for the key that signed it.
std::string ListKey(const IndexedCrl& crl) {
    const std::vector<uint8_t> id = crl.KeyId();
    return id.empty() ? "no key identifier" : "key " + HexText(id.data(), id.size());
}

// The key identifier of a certificate's key: its own, else the SHA-1 of its public key.
std::string CertificateKey(X509* cert) {
    const std::vector<uint8_t> id = KeyIdentifier(cert);
    return id.empty() ? "key ?" : "key " + HexText(id.data(), id.size());
}

// Why the CAs named as a list's issuer were not taken as its signer: that none of their keys
// verifies it (the list signed by another key, or damaged), that the one whose key does may
// not sign lists, or that its chain does not hold.
class IssuerRefusal {
  public:
    explicit IssuerRefusal(const IndexedCrl& crl) : crl_(crl) {}

    // True when `ca` is named as the list's issuer, its key verifies the list, and it is a CA
    // allowed to sign lists.
    bool Signed(X509* ca) {
        if (X509_NAME_cmp(X509_get_subject_name(ca), crl_.Issuer()) != 0) {
            return false;
        }
        named_ = true;
        const bool verified = crl_.VerifiedBy(X509_get0_pubkey(ca));
        ERR_clear_error();
        if (!verified) {
            const std::string key = CertificateKey(ca);
            if (keys_.find(key) == std::string::npos) {
                keys_ += (keys_.empty() ? "" : ", ") + key;
            }
            return false;
        }
        if (X509_check_ca(ca) <= 0 || (KeyUsageByte(ca) & QCERT_KU_CRL_SIGN) == 0) {
            ERR_clear_error();
            verdict_ = "its issuer " + FormatDistinguishedName(crl_.Issuer()) + " (" +
                       CertificateKey(ca) + ") verifies it but may not sign revocation lists";
            return false;
        }
        return true;
    }
    void Untrusted(std::string why) { verdict_ = std::move(why); }

    bool Named() const { return named_; }
    std::string Text() const {
        if (!verdict_.empty()) {
            return verdict_;
        }
        return "its signature (" + ListKey(crl_) + ") does not verify with the key of its issuer " +
               FormatDistinguishedName(crl_.Issuer()) + " (" + keys_ + ")";
    }

  private:
    const IndexedCrl& crl_;
    bool named_ = false;
    std::string keys_;
    std::string verdict_;
};

// Where the issuer of a list was looked for, and what was found.
struct IssuerSearch {
    enum { Found, Unknown, Refused } outcome = Unknown;
    std::string why;  // of Unknown and Refused
};

// The CA that signed `crl`, found as any chain's issuer: among the trusted certificates, the
// store's, the issuers the context fetched, the CAs that vouched for lists before, or fetched
// from the AIA addresses of `holder` (the certificate that named the list; may be NULL). A CA
// other than a trusted one must chain to a trusted root; whether it was revoked since does
// not matter here.
IssuerSearch FindCrlIssuer(Context* ctx, const IndexedCrl& crl, X509* holder) {
    const X509_NAME* name = crl.Issuer();
    IssuerRefusal refusal(crl);
    for (const auto& ca : ctx->trusted) {
        if (refusal.Signed(ca.get())) {
            return {IssuerSearch::Found, {}};
        }
    }
    std::vector<X509Ptr> candidates;
    if (ctx->store) {
        candidates = ctx->store->BySubject(FormatDistinguishedName(name));
    }
    if (ctx->issuers) {
        X509StackPtr fetched(sk_X509_new_null());
        ctx->issuers->AddFetched(fetched.get());
        for (int i = 0; i < sk_X509_num(fetched.get()); ++i) {
            X509* cert = sk_X509_value(fetched.get(), i);
            if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
                candidates.push_back(Share(cert));
            }
        }
    }
    // A CA that vouched for lists may need the ones that vouched with it to reach the root.
    X509StackPtr vouchers(sk_X509_new_null());
    for (const auto& ca : ctx->listIssuers) {
        if (X509_NAME_cmp(X509_get_subject_name(ca.get()), name) == 0) {
            candidates.push_back(Share(ca.get()));
        }
        if (vouchers && sk_X509_push(vouchers.get(), ca.get()) > 0) {
            X509_up_ref(ca.get());
        }
    }
    auto accept = [&](X509* ca) {
        if (!refusal.Signed(ca)) {
            return false;
        }
        ChainRequest chain;
        chain.certificate = ca;
        chain.untrusted = vouchers.get();
        chain.revocation = false;
        std::string reason;
        if (VerifyCertificateChain(ctx, chain, &reason) != QCERT_OK) {
            refusal.Untrusted("its issuer " + FormatDistinguishedName(name) +
                              " is not trusted: " + reason);
            return false;
        }
        return true;
    };
    for (const auto& ca : candidates) {
        if (accept(ca.get())) {
            return {IssuerSearch::Found, {}};
        }
    }
    std::string fetchFailure;
    if (holder != nullptr && ctx->issuers &&
        X509_NAME_cmp(X509_get_issuer_name(holder), name) == 0) {
        if (X509* ca = ctx->issuers->Fetch(
                ctx->Network(), [ctx] { return ctx->TransfersInterrupted(); }, holder,
                &fetchFailure)) {
            if (accept(ca)) {
                if (ctx->store && (ctx->flags & QCERT_INIT_NO_COPY_TO_LOCAL) == 0) {
                    ctx->store->Add(ca);
                }
                return {IssuerSearch::Found, {}};
            }
        }
    }
    if (refusal.Named()) {
        return {IssuerSearch::Refused, refusal.Text()};
    }
    std::string why = "its issuer " + FormatDistinguishedName(name) + " is not known yet";
    if (!fetchFailure.empty()) {
        why += " (issuer from AIA: " + fetchFailure + ")";
    }
    return {IssuerSearch::Unknown, why};
}

// Adds the points of `cert` that name an http or https address to `points`. A certificate
// whose points name other addresses only (ldap, file) goes to `refused`, all its names in
// one entry; beside an http point, such points are passed over.
void CollectPoints(X509* cert, std::vector<DistributionPoint>& points,
                   std::vector<DistributionPoint>& refused) {
    std::vector<std::string> others;
    for (auto& point : HttpDistributionPoints(cert, &others)) {
        if (!Known(points, point)) {
            points.push_back(std::move(point));
        }
    }
    if (!others.empty()) {
        DistributionPoint point{others, FormatDistinguishedName(X509_get_subject_name(cert)),
                                Share(cert)};
        if (!Known(refused, point)) {
            refused.push_back(std::move(point));
        }
    }
}

// Puts `bytes` under `path` in one step, replacing what was there, its name durable.
uint32_t ReplaceFile(const fs::path& path, const Bytes& bytes, mode_t mode = 0644) {
    return platform::ReplaceWhole(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

// The issuer and lastUpdate of the list stored at `path`, read from the start of the file
// alone: a large list is not read whole to learn whether it is newer than another.
bool StoredHead(const fs::path& path, X509NamePtr& issuer, Asn1TimePtr& lastUpdate) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return false;
    }
    Bytes start(64 * 1024);
    const ssize_t n = ::read(fd.Get(), start.data(), start.size());
    if (n <= 0) {
        return false;
    }
    return ReadListHead(start.data(), static_cast<size_t>(n), &issuer, &lastUpdate);
}

// A stored list of the same issuer that is newer than `crl`: an old list served again
// must not take back revocations. One dated ahead of the clock is newer than nothing: it
// never keeps a correctly dated list out.
bool NewerStored(const fs::path& path, const IndexedCrl& crl) {
    X509NamePtr issuer;
    Asn1TimePtr lastUpdate;
    time_t limit = std::time(nullptr) + kCrlClockSkew;
    return StoredHead(path, issuer, lastUpdate) && X509_NAME_cmp(issuer.get(), crl.Issuer()) == 0 &&
           ASN1_TIME_compare(lastUpdate.get(), crl.LastUpdate()) > 0 &&
           X509_cmp_time(lastUpdate.get(), &limit) < 0;
}

// The file of a distribution point's list in CrlFolder, named after its address.
fs::path ListPath(const Context& ctx, const HttpUrl& url) {
    unsigned char id[32];
    unsigned int idLength = 0;
    EVP_Digest(url.Url().data(), url.Url().size(), id, &idLength, EVP_sha256(), nullptr);
    return ctx.profile.crlFolder / ("cdp-" + HexText(id, 8) + ".crl");
}

// Beside a list stored from a distribution point, where it comes from: the point is renewed
// by the refreshes of later runs, also when no certificate at hand names it any more.
constexpr const char* kPointSuffix = ".point";
constexpr const char* kHolderLine = "holder ";
constexpr const char* kNameLine = "name ";

fs::path PointPath(const fs::path& list) {
    return fs::path(list).replace_extension(kPointSuffix);
}

bool IsPointFile(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() == 4 + 16 + std::strlen(kPointSuffix) && name.rfind("cdp-", 0) == 0 &&
           path.extension() == kPointSuffix;
}

void KeepPoint(const fs::path& list, const DistributionPoint& point) {
    std::string text = std::string(kHolderLine) + platform::EscapeControls(point.holder) + "\n";
    for (const auto& name : point.names) {
        if (platform::EscapeControls(name) != name) {
            return;  // no address worth keeping has control characters
        }
        text += kNameLine + name + "\n";
    }
    const fs::path path = PointPath(list);
    Bytes stored;
    if (point.names.empty() ||
        (ReadWhole(path, stored) && std::string(stored.begin(), stored.end()) == text)) {
        return;
    }
    // Its owner's alone: an address may carry a user's name and password. Without it, the
    // store and the chains still name most points.
    ReplaceFile(path, Bytes(text.begin(), text.end()), 0600);
}

// The point stored beside a list; false when the file holds none.
bool ReadPoint(const fs::path& path, DistributionPoint& point) {
    Bytes bytes;
    if (!ReadWhole(path, bytes) || bytes.size() > 64 * 1024) {
        return false;
    }
    std::string text(bytes.begin(), bytes.end());
    point = DistributionPoint{};
    point.kept = true;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.rfind(kHolderLine, 0) == 0) {
            point.holder = line.substr(std::strlen(kHolderLine));
        } else if (line.rfind(kNameLine, 0) == 0) {
            point.names.push_back(line.substr(std::strlen(kNameLine)));
        }
        at = end + 1;
    }
    return HasHttpName(point);
}

// Stores a checked list as `path` with the point it came from, unless a newer one of its
// issuer is there; `stored` tells which.
uint32_t StoreList(const fs::path& path, const IndexedCrl& crl, const DistributionPoint& point,
                   bool* stored, std::string* why) {
    *stored = false;
    if (crl.DatedAhead(std::time(nullptr)) || NewerStored(path, crl)) {
        return QCERT_OK;
    }
    if (const uint32_t rc = ReplaceFile(path, crl.Der()); rc != 0) {
        *why = QuotedPath(path.string()) + ": " + platform::WindowsCodeDescription(rc) + " (" +
               std::to_string(rc) + ")";
        return QCERT_E_FILE_WRITE;
    }
    CrlFile file;
    if (CrlFile::Of(path, &file)) {
        crl.SetFile(file);
    }
    KeepPoint(path, point);
    *stored = true;
    return QCERT_OK;
}

// Puts a checked list among the context's lists in place of an older one of its issuer and
// of the same part of its certificates (a partition, a delta): the lists of other parts stay.
void Adopt(Context* ctx, const CrlRef& crl) {
    auto& crls = ctx->crls;
    auto same = [&crl](const CrlRef& held) {
        return X509_NAME_cmp(held->Issuer(), crl->Issuer()) == 0 &&
               held->ScopeKey() == crl->ScopeKey();
    };
    for (const auto& held : crls) {
        if (same(held) && ASN1_TIME_compare(held->LastUpdate(), crl->LastUpdate()) > 0) {
            return;
        }
    }
    crls.erase(std::remove_if(crls.begin(), crls.end(), same), crls.end());
    crls.push_back(crl);
}

// One list from one address; an answer that is no readable list is described in
// `unreadable`, when given.
uint32_t Download(Context* ctx, const HttpUrl& url, CrlRef& out, std::string* why,
                  UnusableCrl* unreadable = nullptr) {
    HttpRequest request;
    request.accept = kCrlType;
    request.maxResponse = kMaxCrl;
    request.followRedirects = true;
    HttpResponse answer;
    const HttpOutcome outcome = HttpExchange(url, request, ctx->Network(), answer);
    if (!outcome.Ok()) {
        *why = outcome.text;
        return outcome.fault == HttpFault::Stopped ? QCERT_E_STOPPED : QCERT_E_CRL_DOWNLOAD;
    }
    if (answer.status != 200) {
        *why = url.Shown() + ": HTTP status " + std::to_string(answer.status);
        return QCERT_E_CRL_DOWNLOAD;
    }
    std::vector<ParsedList> lists = ParseCrls(std::move(answer.body));
    if (lists.size() != 1 || !lists[0].crl) {
        *why = url.Shown() + ": the answer is " +
               (lists.size() != 1 ? std::string("not one revocation list") : lists[0].why);
        if (unreadable != nullptr) {
            *unreadable = UnreadableList(
                lists.size() == 1 ? std::move(lists[0].issuer) : nullptr, url.Shown(),
                lists.size() == 1 ? lists[0].why : "not one revocation list");
        }
        return QCERT_E_CRL_CORRUPT;
    }
    out = std::move(lists[0].crl);
    return QCERT_OK;
}

// A refresh of one distribution point: its http and https addresses in turn until one gives
// a list that can be used and has not run out, which is checked, stored and taken. A list
// whose issuer is not known yet goes to `unchecked`; for a point kept from an earlier run
// that is no failure, as its issuer may be known from chains alone. When no address gives
// one, the newest list that has run out is taken all the same (what it revokes stays
// revoked), and the lists that cannot be used go to `unusable`.
uint32_t RefreshPoint(Context* ctx, const DistributionPoint& point,
                      std::vector<PendingCrl>& unchecked, std::vector<UnusableCrl>& unusable) {
    std::string failures;
    uint32_t code = QCERT_OK;
    std::vector<UnusableCrl> refused;
    CrlRef runOut;
    fs::path runOutPath;
    for (const auto& name : point.names) {
        HttpUrl url;
        if (!url.Parse(name)) {
            continue;
        }
        // The list held from this point goes before its successor comes, so that a large
        // list is not held twice; when none comes, the folder is read again.
        const fs::path path = ListPath(*ctx, url);
        ctx->crls.erase(
            std::remove_if(ctx->crls.begin(), ctx->crls.end(),
                           [&path](const CrlRef& held) { return held->File().path == path; }),
            ctx->crls.end());
        std::string why;
        CrlRef crl;
        UnusableCrl unreadable;
        uint32_t rc = Download(ctx, url, crl, &why, &unreadable);
        if (rc == QCERT_OK && ctx->stopRequested && ctx->stopRequested()) {
            rc = QCERT_E_STOPPED;
            why = url.Shown() + ": stopped on request";
        }
        if (rc == QCERT_E_CRL_CORRUPT) {
            // An answer that names no issuer is of the issuer of the certificate that named
            // the point; one of neither is no list at all.
            if (!unreadable.issuer && point.holderCertificate) {
                unreadable.issuer.reset(
                    X509_NAME_dup(X509_get_issuer_name(point.holderCertificate.get())));
            }
            if (unreadable.issuer) {
                refused.push_back(std::move(unreadable));
            }
        }
        uint32_t problemCode = 0;
        const std::string problem =
            rc == QCERT_OK ? ContentProblem(*crl, std::time(nullptr), &problemCode) : "";
        if (!problem.empty()) {
            rc = problemCode;
            const IssuerSearch issuer = FindCrlIssuer(ctx, *crl, point.holderCertificate.get());
            refused.push_back(
                UnusableList(crl, url.Shown(), rc, problem, issuer.outcome == IssuerSearch::Found));
            why = refused.back().Text();
        } else if (rc == QCERT_OK) {
            const IssuerSearch issuer = FindCrlIssuer(ctx, *crl, point.holderCertificate.get());
            if (issuer.outcome == IssuerSearch::Found && crl->ExpiredAt(0)) {
                why = url.Shown() + ": the list of " + IssuerOf(*crl) + " it gives expired on " +
                      TimeText(crl->NextUpdate());
                rc = QCERT_E_CRL_EXPIRED;
                if (!runOut || ASN1_TIME_compare(crl->LastUpdate(), runOut->LastUpdate()) > 0) {
                    runOut = crl;
                    runOutPath = path;
                }
            } else if (issuer.outcome == IssuerSearch::Found) {
                bool stored = false;
                rc = StoreList(path, *crl, point, &stored, &why);
                if (stored) {
                    Adopt(ctx, crl);
                }
            } else if (issuer.outcome == IssuerSearch::Unknown) {
                why = url.Shown() + ": the list of " + IssuerOf(*crl) + " is kept unchecked, " +
                      issuer.why;
                unchecked.push_back({crl, path, point.Copy()});
                rc = point.kept ? QCERT_OK : QCERT_E_CRL_ISSUER_UNKNOWN;
            } else {
                refused.push_back(
                    UnusableList(crl, url.Shown(), QCERT_E_CRL_UNTRUSTED, issuer.why));
                why = refused.back().Text();
                rc = QCERT_E_CRL_UNTRUSTED;
            }
        }
        if (rc == QCERT_OK) {
            ctx->crlPoints.Note(point, true, {});
            return QCERT_OK;
        }
        if (rc == QCERT_E_STOPPED) {
            return ZORP1_FAIL(ctx, rc, "distribution point of " + point.holder + ": " + why);
        }
        code = code != QCERT_OK ? code : rc;
        failures += (failures.empty() ? "" : "; ") + why;
    }
    if (runOut) {
        bool stored = false;
        std::string ignored;
        StoreList(runOutPath, *runOut, point, &stored, &ignored);
        if (stored) {
            Adopt(ctx, runOut);
        }
    }
    for (auto& list : refused) {
        unusable.push_back(std::move(list));
    }
    if (!ctx->TransfersInterrupted()) {
        ctx->crlPoints.Note(point, false, failures);
    }
    return ZORP1_FAIL(ctx, code, "distribution point of " + point.holder + ": " + failures);
}

uint32_t Refuse(Context* ctx, const DistributionPoint& point) {
    std::string reasons;
    for (const auto& name : point.names) {
        HttpUrl url;
        url.Parse(name);
        reasons += (reasons.empty() ? "" : "; ") + url.Error();
    }
    return ZORP1_FAIL(ctx, QCERT_E_CRL_ADDRESS,
                      "distribution point of " + point.holder + ": " + reasons);
}

// Downloads the list of every distribution point that the CS profile's own, trusted and
// stored certificates name, and of those its chains needed, over http or https, and stores
// each that passes into CrlFolder whole, replacing the earlier download of that point (never
// with an older list). A stop request ends it between two points; the context's deadline
// leaves the points not reached unasked. One stack line per point that failed.
uint32_t DownloadCrls(Context* ctx, std::vector<PendingCrl>& unchecked,
                      std::vector<UnusableCrl>& unusable) {
    std::vector<DistributionPoint> points;
    std::vector<DistributionPoint> refused;
    if (ctx->ownCertificate) {
        CollectPoints(ctx->ownCertificate.get(), points, refused);
    }
    for (const auto& cert : ctx->trusted) {
        CollectPoints(cert.get(), points, refused);
    }
    if (ctx->store) {
        for (const auto& cert : ctx->store->All()) {
            CollectPoints(cert.get(), points, refused);
        }
    }
    for (const auto& point : ctx->crlPoints.Learned()) {
        if (!Known(points, point)) {
            points.push_back(point.Copy());
        }
    }
    ctx->crlPoints.NewPeriod();
    uint32_t first = QCERT_OK;
    uint32_t unknown = QCERT_OK;
    const size_t count = std::min(points.size(), kMaxPoints);
    for (size_t i = 0; i < count; ++i) {
        if (ctx->stopRequested && ctx->stopRequested()) {
            return QCERT_E_STOPPED;
        }
        if (std::chrono::steady_clock::now() >= ctx->transferDeadline) {
            const uint32_t rc = ZORP1_FAIL(
                ctx, QCERT_E_CRL_DOWNLOAD,
                std::to_string(count - i) + " distribution points not asked, the refresh's " +
                    std::to_string(ctx->Network().totalTimeoutMs * 2 / 1000) +
                    " s had run out: the first of them of " + points[i].holder);
            first = first != QCERT_OK ? first : rc;
            break;
        }
        const uint32_t rc = RefreshPoint(ctx, points[i], unchecked, unusable);
        if (rc == QCERT_E_STOPPED) {
            return rc;
        }
        if (rc == QCERT_E_CRL_ISSUER_UNKNOWN) {
            unknown = rc;
        } else if (first == QCERT_OK) {
            first = rc;
        }
    }
    for (size_t i = 0; i < refused.size() && i < kMaxPoints; ++i) {
        const uint32_t rc = Refuse(ctx, refused[i]);
        first = first != QCERT_OK ? first : rc;
    }
    return first != QCERT_OK ? first : unknown;
}

// The refresh's deadline and its caller's stop test (else the one the context was given), in
// force for the context's transfers while the refresh runs.
class RefreshScope {
  public:
    RefreshScope(Context* ctx, const CrlRefreshRequest& request) : ctx_(ctx) {
        ctx->transferDeadline = std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(ctx->Network().totalTimeoutMs * 2);
        if (request.StopRequested != nullptr) {
            ctx->stopRequested = [test = request.StopRequested, data = request.StopData] {
                return test(data) != 0;
            };
        }
    }
    ~RefreshScope() {
        ctx_->transferDeadline = {};
        ctx_->stopRequested = ctx_->callerStop;
    }
    RefreshScope(const RefreshScope&) = delete;
    RefreshScope& operator=(const RefreshScope&) = delete;

  private:
    Context* ctx_;
};

}  // namespace

uint32_t LoadCrlFolder(Context* ctx, std::vector<CrlRef>& out, std::vector<PendingCrl>& pending,
                       std::vector<UnusableCrl>& unusable) {
    // What the context holds of files that have not changed is taken as it is.
    std::vector<CrlRef> held = ctx->crls;
    for (const auto& list : ctx->pendingCrls) {
        held.push_back(list.crl);
    }
    out.clear();
    pending.clear();
    unusable.clear();
    if (ctx->profile.crlFolder.empty()) {
        return QCERT_OK;
    }
    uint32_t code = QCERT_OK;
    const std::vector<fs::path> files = FolderFiles(ctx, ctx->profile.crlFolder, &code);
    if (code != QCERT_OK) {
        return code;
    }
    uint32_t first = QCERT_OK;
    auto refuse = [&](UnusableCrl list) {
        const uint32_t rc = ZORP1_FAIL(ctx, list.code, list.Text());
        first = first != QCERT_OK ? first : rc;
        unusable.push_back(std::move(list));
    };
    const time_t now = std::time(nullptr);
    for (const auto& file : files) {
        if (IsPointFile(file)) {
            DistributionPoint point;
            if (fs::exists(fs::path(file).replace_extension(".crl")) && ReadPoint(file, point) &&
                ctx->FetchesCrls()) {
                ctx->crlPoints.Learn(point);
            }
            continue;
        }
        std::vector<ParsedList> lists;
        CrlFile identity;
        if (CrlFile::Of(file, &identity)) {
            for (const auto& crl : held) {
                if (crl->File().Same(identity)) {
                    lists.push_back({crl, nullptr, {}});
                }
            }
        }
        if (lists.empty()) {
            lists = ReadCrls(file);
        }
        for (auto& list : lists) {
            if (list.noList) {
                const uint32_t rc =
                    ZORP1_FAIL(ctx, QCERT_E_CRL_CORRUPT, file.string() + ": " + list.why);
                first = first != QCERT_OK ? first : rc;
                continue;
            }
            if (!list.crl) {
                refuse(UnreadableList(std::move(list.issuer), file.string(), list.why));
                continue;
            }
            CrlRef& crl = list.crl;
            // No list's acceptance depends on another: a CA's chain is checked without
            // revocation, so the order of the files does not matter.
            const IssuerSearch issuer = FindCrlIssuer(ctx, *crl, nullptr);
            uint32_t problemCode = 0;
            const std::string problem = ContentProblem(*crl, now, &problemCode);
            if (!problem.empty()) {
                refuse(UnusableList(crl, file.string(), problemCode, problem,
                                    issuer.outcome == IssuerSearch::Found));
            } else if (issuer.outcome == IssuerSearch::Found) {
                out.push_back(std::move(crl));
            } else if (issuer.outcome == IssuerSearch::Unknown) {
                // A list whose issuer is not known here (a partner's CA that only its
                // signatures carry) waits, unused, for a chain that brings that issuer.
                pending.push_back({std::move(crl), {}, {}});
            } else {
                refuse(UnusableList(crl, file.string(), QCERT_E_CRL_UNTRUSTED, issuer.why));
            }
        }
    }
    return first;
}

namespace {

// Where a list that waited came from, for the texts.
std::string SourceOf(const PendingCrl& list) {
    if (!list.crl->File().path.empty()) {
        return list.crl->File().path.string();
    }
    for (const auto& name : list.point.names) {
        HttpUrl url;
        if (url.Parse(name)) {
            return url.Shown();
        }
    }
    return list.storeAs.string();
}

// The lists of `issuer`'s name at hand and where they are, for the text of a certificate
// none of them covers.
std::string ListsAtHand(const Context& ctx, X509* issuer) {
    std::string where;
    for (const auto& held : ctx.crls) {
        if (X509_NAME_cmp(held->Issuer(), X509_get_subject_name(issuer)) == 0) {
            where += (where.empty() ? "" : ", ") + (held->File().path.empty()
                                                        ? std::string("one fetched")
                                                        : held->File().path.filename().string());
        }
    }
    return "the lists of " + FormatDistinguishedName(X509_get_subject_name(issuer)) + " at hand (" +
           where + ") are of other parts of its certificates, none covers it";
}

}  // namespace

bool TakeWaitingLists(Context* ctx, STACK_OF(X509) * chain, time_t at) {
    bool taken = false;
    auto& pending = ctx->pendingCrls;
    const int length = sk_X509_num(chain);
    // The CA of the chain a waiting list is of: the one of its name, else the one whose key
    // it names (a list whose name was damaged).
    auto findIssuer = [&](const IndexedCrl& crl, bool byKey) {
        const std::vector<uint8_t> keyId = byKey ? crl.KeyId() : std::vector<uint8_t>{};
        for (int up = 1; up < length; ++up) {
            X509* ca = sk_X509_value(chain, up);
            if (byKey ? !keyId.empty() && keyId == KeyIdentifier(ca)
                      : X509_NAME_cmp(X509_get_subject_name(ca), crl.Issuer()) == 0) {
                return up;
            }
        }
        return 0;
    };
    for (auto it = pending.begin(); it != pending.end();) {
        int up = findIssuer(*it->crl, false);
        const bool byKey = up == 0 && (up = findIssuer(*it->crl, true)) != 0;
        if (up == 0) {
            ++it;
            continue;
        }
        X509* issuer = sk_X509_value(chain, up);
        X509* cert = sk_X509_value(chain, up - 1);
        PendingCrl list = std::move(*it);
        it = pending.erase(it);
        if (byKey) {
            ctx->unusableCrls.push_back(UnusableList(
                list.crl, SourceOf(list), QCERT_E_CRL_UNTRUSTED,
                "it names the key of " + FormatDistinguishedName(X509_get_subject_name(issuer)) +
                    " under another issuer's name"));
            continue;
        }
        IssuerRefusal refusal(*list.crl);
        if (!refusal.Signed(issuer)) {
            // The chain's CA of that name does not vouch for it: a list there that cannot be
            // used, not one still waiting.
            ctx->unusableCrls.push_back(
                UnusableList(list.crl, SourceOf(list), QCERT_E_CRL_UNTRUSTED, refusal.Text()));
            continue;
        }
        if (!list.storeAs.empty()) {
            // Unstored, it is still used.
            bool stored = false;
            std::string failure;
            StoreList(list.storeAs, *list.crl, list.point, &stored, &failure);
        }
        Adopt(ctx, list.crl);
        KeepListIssuers(ctx, chain, up);
        if (ctx->FetchesCrls()) {
            for (const auto& point : HttpDistributionPoints(cert)) {
                ctx->crlPoints.Learn(point);  // renewed by the refresh from now on
            }
        }
        // A list that has run out is no answer: what is needed stays to be had.
        taken = taken || (!list.crl->ExpiredAt(at) && list.crl->Covers(cert));
    }
    return taken;
}

GapFill FillRevocationGap(Context* ctx, X509* cert, X509* issuer, GapKind kind, time_t at,
                          std::string* why) {
    const bool stale = kind == GapKind::Stale;
    const std::string notCovered = kind == GapKind::Scope ? ListsAtHand(*ctx, issuer) : "";
    if (!ctx->FetchesCrls()) {
        // Only the folder's lists count: a run-out one is none, one of another part of the
        // issuer's certificates cannot serve this one.
        if (kind == GapKind::Scope) {
            *why = notCovered;
            return GapFill::Unknown;
        }
        return GapFill::Absent;
    }
    const CrlRef* current = nullptr;
    for (const auto& held : ctx->crls) {
        if (!held->IsDelta() && held->Covers(cert)) {
            current = &held;
        }
    }
    // What a list that has run out says, when no newer one comes.
    const std::string expired =
        stale && current != nullptr
            ? "the list of " + IssuerOf(**current) +
                  ((*current)->File().path.empty()
                       ? std::string()
                       : " (" + (*current)->File().path.filename().string() + ")") +
                  " expired on " + TimeText((*current)->NextUpdate()) +
                  " and no newer one can be had"
            : std::string();
    const std::string wanting = stale ? expired : notCovered;
    std::vector<std::string> others;
    const std::vector<DistributionPoint> points = HttpDistributionPoints(cert, &others);
    if (points.empty()) {
        if (!wanting.empty()) {
            *why = wanting + ": the certificate names no distribution point" +
                   (others.empty() ? "" : " with an http or https address");
            return GapFill::Unknown;
        }
        if (others.empty()) {
            return GapFill::Absent;  // nothing names where its status is told
        }
        *why = "its distribution points name no http or https address (";
        for (size_t i = 0; i < others.size(); ++i) {
            *why += (i > 0 ? ", " : "") + platform::EscapeControls(others[i]);
        }
        *why += ")";
        return GapFill::Unknown;
    }
    std::string failures;
    for (const auto& point : points) {
        ctx->crlPoints.Learn(point);
        if (const CrlPointLog::Attempt* earlier = ctx->crlPoints.Recent(point)) {
            failures +=
                (failures.empty() ? "" : "; ") +
                (earlier->ok ? "the list its distribution point gave in this period does "
                               "not cover it"
                             : RememberedFailure(earlier->why, earlier->wallAt,
                                                 earlier->wallAt + kRetryAfter.count() * 60));
            continue;
        }
        std::string pointFailures;
        for (const auto& name : point.names) {
            HttpUrl url;
            if (!url.Parse(name)) {
                continue;
            }
            std::string failure;
            CrlRef crl;
            if (Download(ctx, url, crl, &failure) == QCERT_OK) {
                uint32_t problemCode = 0;
                const std::string problem = ContentProblem(*crl, std::time(nullptr), &problemCode);
                const std::string list = url.Shown() + ": the list of " + IssuerOf(*crl);
                IssuerRefusal refusal(*crl);
                if (!refusal.Signed(issuer)) {
                    failure = list + " cannot be used: " +
                              (refusal.Named()
                                   ? refusal.Text()
                                   : "it is not one of " +
                                         FormatDistinguishedName(X509_get_subject_name(issuer)));
                } else if (!problem.empty()) {
                    failure = list + " cannot be used: " + problem;
                } else if (crl->ExpiredAt(at)) {
                    // A lagging copy: a list that has run out is no answer.
                    failure = list + " it gives expired on " + TimeText(crl->NextUpdate());
                } else if (!crl->Covers(cert)) {
                    failure = list +
                              " it gives does not cover it (another part of its "
                              "certificates)";
                } else {
                    bool stored = false;
                    StoreList(ListPath(*ctx, url), *crl, point, &stored, &failure);
                    Adopt(ctx, crl);
                    ctx->crlPoints.Note(point, true, {});
                    return GapFill::Filled;
                }
            }
            pointFailures += (pointFailures.empty() ? "" : "; ") + failure;
        }
        if (!ctx->TransfersInterrupted()) {
            ctx->crlPoints.Note(point, false, pointFailures);
        }
        failures += (failures.empty() ? "" : "; ") + pointFailures;
    }
    *why = wanting.empty() ? failures : wanting + ": " + failures;
    return GapFill::Unknown;
}

void KeepListIssuers(Context* ctx, STACK_OF(X509) * chain, int from) {
    for (int i = from; i < sk_X509_num(chain); ++i) {
        X509* ca = sk_X509_value(chain, i);
        auto same = [ca](const X509Ptr& known) { return X509_cmp(known.get(), ca) == 0; };
        if (std::any_of(ctx->trusted.begin(), ctx->trusted.end(), same)) {
            return;  // the anchor, and anything trusted, is at hand anyway
        }
        if (std::none_of(ctx->listIssuers.begin(), ctx->listIssuers.end(), same) &&
            ctx->listIssuers.size() < kMaxListIssuers) {
            ctx->listIssuers.push_back(Share(ca));
        }
        if (ctx->store && (ctx->flags & QCERT_INIT_NO_COPY_TO_LOCAL) == 0) {
            ctx->store->Add(ca);
        }
    }
}

namespace {

void WriteText(const CrlRefreshRequest& request, const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), request.BufferSize - 1);
    std::memcpy(request.Buffer, text.data(), n);
    request.Buffer[n] = '\0';
}

// The stack's lines with their data, joined, for the request's buffer.
std::string StackText(const Context& ctx) {
    std::string text;
    for (const auto& line : ctx.errors) {
        if (!line.data.empty()) {
            text += (text.empty() ? "" : "; ") + line.text + ": " + line.data;
        }
    }
    return text;
}

uint32_t Refresh(Context* c, const CrlRefreshRequest& request) {
    RefreshScope refresh(c, request);
    std::vector<PendingCrl> unchecked;
    std::vector<UnusableCrl> refused;
    // A context that keeps to its folder reads it again, and downloads nothing.
    const uint32_t downloaded = c->FetchesCrls() ? DownloadCrls(c, unchecked, refused) : QCERT_OK;
    std::vector<CrlRef> crls;
    std::vector<PendingCrl> pending;
    std::vector<UnusableCrl> unusable;
    const uint32_t loaded = LoadCrlFolder(c, crls, pending, unusable);
    // Lists that passed replace the old set even when another list was refused, so a
    // refused file never hides the revocations that the others report; the refused ones
    // leave the status of what they could speak of unknown.
    if (loaded != QCERT_E_FOLDER) {
        c->crls = std::move(crls);
        c->pendingCrls = std::move(pending);
        c->unusableCrls = std::move(unusable);
    }
    for (auto& list : unchecked) {
        c->pendingCrls.push_back(std::move(list));
    }
    for (auto& list : refused) {
        c->unusableCrls.push_back(std::move(list));
    }
    uint32_t rc = downloaded != QCERT_OK ? downloaded : loaded;
    // A list whose issuer is still unknown at the refresh right after is refused: asking again
    // at once is worth it once.
    if (rc == QCERT_E_CRL_ISSUER_UNKNOWN && c->lastRefresh == QCERT_E_CRL_ISSUER_UNKNOWN) {
        rc = QCERT_E_CRL_UNTRUSTED;
    }
    c->lastRefresh = rc;
    if (rc != QCERT_OK) {
        std::string text = StackText(*c);
        if (downloaded == QCERT_E_STOPPED) {
            text = "stopped on request" + (text.empty() ? "" : ": " + text);
        }
        WriteText(request, text);
        return rc;
    }
    return c->crls.empty() ? QCERT_E_CRL_NOTHING_DONE : QCERT_OK;
}

// The lists the context holds that have run out, one stack line each.
uint32_t TellExpired(Context* c, const CrlRefreshRequest& request) {
    uint32_t rc = QCERT_OK;
    for (const auto& crl : c->crls) {
        if (crl->ExpiredAt(0)) {
            rc = ZORP1_FAIL(c, QCERT_E_CRL_EXPIRED,
                            "the list of " + IssuerOf(*crl) +
                                (crl->File().path.empty() ? std::string()
                                                          : " in " + crl->File().path.string()) +
                                " expired on " + TimeText(crl->NextUpdate()) +
                                ": it tells nothing of now, and no newer one is in the folder");
        }
    }
    if (rc != QCERT_OK) {
        std::string text;
        for (const auto& line : c->errors) {
            text += (text.empty() ? "" : "; ") + line.data;
        }
        WriteText(request, text);
    }
    return rc;
}

// The lists at hand that cannot be used, one stack line each.
uint32_t TellUnusable(Context* c, const CrlRefreshRequest& request) {
    uint32_t rc = QCERT_OK;
    for (const auto& list : c->unusableCrls) {
        const uint32_t code = ZORP1_FAIL(c, list.code, list.Text());
        rc = rc != QCERT_OK ? rc : code;
    }
    if (rc != QCERT_OK) {
        WriteText(request, StackText(*c));
    }
    return rc;
}

// ctx's chains checked by host from now on (QCERT_Ctrl command 9).
uint32_t ShareChains(Context* ctx, Context* host) {
    constexpr uint32_t kShared = QCERT_INIT_CHAINS_SHARED;
    if (host == nullptr || host == ctx || host->minimal || ctx->minimal ||
        host->chainHost != nullptr || (host->flags & kShared) != 0 ||
        host->flags != (ctx->flags & ~kShared) ||
        host->profile.profileName != ctx->profile.profileName) {
        return ZORP1_FAIL(ctx, QCERT_E_BAD_PARAMETER,
                          "QCERT_Ctrl: chains are shared with another context of the same CS "
                          "profile, opened alike, that shares none itself");
    }
    ctx->chainHost = host;
    return QCERT_OK;
}

}  // namespace

RevocationGaps ListGaps() {
    RevocationGaps gaps;
    gaps.takeWaiting = &TakeWaitingLists;
    gaps.fill = &FillRevocationGap;
    gaps.keepIssuers = &KeepListIssuers;
    return gaps;
}

}  // namespace zorp1

using namespace zorp1;

extern "C" QCERT_API uint32_t QCERT_Ctrl(QCERT_CTX ctx, uint32_t command, void* block) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || block == nullptr ||
        (command != QCERT_CTRL_REFRESH_CRLS && command != QCERT_CTRL_STOP_TEST &&
         command != QCERT_CTRL_EXPIRED_CRLS && command != QCERT_CTRL_UNUSABLE_CRLS &&
         command != QCERT_CTRL_OWN_KEY_TYPE && command != QCERT_CTRL_SHARE_CHAINS)) {
        return QCERT_E_BAD_PARAMETER;
    }
    if (command == QCERT_CTRL_SHARE_CHAINS) {
        return ShareChains(c, FromHandle(static_cast<QCERT_CTX>(block)));
    }
    if (command == QCERT_CTRL_OWN_KEY_TYPE) {
        *static_cast<uint32_t*>(block) = c->ownCertificate ? KeyTypeOf(c->ownCertificate.get()) : 0;
        return QCERT_OK;
    }
    if (command == QCERT_CTRL_STOP_TEST) {
        const auto& stop = *static_cast<const StopTestRequest*>(block);
        c->callerStop = nullptr;
        if (stop.StopRequested != nullptr) {
            c->callerStop = [test = stop.StopRequested, data = stop.StopData] {
                return test(data) != 0;
            };
        }
        c->stopRequested = c->callerStop;
        return QCERT_OK;
    }
    const auto& request = *static_cast<CrlRefreshRequest*>(block);
    if (request.BufferSize == 0 || request.Buffer == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    request.Buffer[0] = '\0';
    if (c->minimal) {
        return ZORP1_FAIL(c, QCERT_E_CONTEXT_MINIMAL, "QCERT_Ctrl");
    }
    if (command == QCERT_CTRL_EXPIRED_CRLS) {
        return TellExpired(c, request);
    }
    if (command == QCERT_CTRL_UNUSABLE_CRLS) {
        return TellUnusable(c, request);
    }
    if (c->profile.crlFolder.empty()) {
        return QCERT_E_CRL_NOTHING_DONE;
    }
    return Refresh(c, request);
}
