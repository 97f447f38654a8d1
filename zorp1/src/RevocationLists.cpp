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
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using Asn1TimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;

// Lists of large CAs run to tens of megabytes.
constexpr size_t kMaxCrl = 64 * 1024 * 1024;
// Distribution points asked at one refresh; more would be no CS profile's own PKI.
constexpr size_t kMaxPoints = 100;
// CAs kept as the vouchers of lists: one per partner organisation, as with the points.
constexpr size_t kMaxListIssuers = 1000;
constexpr const char* kCrlType = "application/pkix-crl";

// Every list of a PEM text, or the one list of a DER encoding (taken over without a copy);
// `why` says why a DER encoding is no list.
std::vector<CrlRef> ParseCrls(Bytes bytes, std::string* why = nullptr) {
    std::vector<CrlRef> out;
    static constexpr char kPem[] = "-----BEGIN ";
    if (std::search(bytes.begin(), bytes.end(), kPem, kPem + sizeof kPem - 1) != bytes.end()) {
        BioPtr pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        while (pem && PEM_read_bio(pem.get(), &name, &header, &data, &length) == 1) {
            std::string ignored;
            if (std::strcmp(name, PEM_STRING_X509_CRL) == 0) {
                if (CrlRef crl = IndexedCrl::Parse(Bytes(data, data + length), &ignored)) {
                    out.push_back(std::move(crl));
                }
            }
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        }
        ERR_clear_error();
        if (!out.empty()) {
            return out;
        }
    }
    std::string failure;
    if (!bytes.empty()) {
        if (CrlRef crl = IndexedCrl::Parse(std::move(bytes), &failure)) {
            out.push_back(std::move(crl));
        }
    }
    if (why != nullptr) {
        *why = failure;
    }
    return out;
}

// The whole file, read into a buffer of its size.
bool ReadWhole(const fs::path& path, Bytes& out) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || st.st_size < 0 ||
        static_cast<size_t>(st.st_size) > kMaxCrl) {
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
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// The lists of a file, each marked as read from it.
std::vector<CrlRef> ReadCrls(const fs::path& path) {
    CrlFile file;
    Bytes bytes;
    if (!CrlFile::Of(path, &file) || !ReadWhole(path, bytes)) {
        return {};
    }
    std::vector<CrlRef> crls = ParseCrls(std::move(bytes));
    for (const auto& crl : crls) {
        crl->SetFile(file);
    }
    return crls;
}

std::string IssuerOf(const IndexedCrl& crl) {
    return FormatDistinguishedName(crl.Issuer());
}

// The key identifier a list names for the key that signed it.
std::string ListKey(const IndexedCrl& crl) {
    auto* id = static_cast<AUTHORITY_KEYID*>(
        X509_CRL_get_ext_d2i(crl.Head(), NID_authority_key_identifier, nullptr, nullptr));
    std::string text =
        id != nullptr && id->keyid != nullptr
            ? "key " + HexText(id->keyid->data, static_cast<size_t>(id->keyid->length))
            : "no key identifier";
    AUTHORITY_KEYID_free(id);
    ERR_clear_error();
    return text;
}

// The key identifier of a certificate's key: its own, else the SHA-1 of its public key.
std::string CertificateKey(X509* cert) {
    if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert)) {
        return "key " + HexText(id->data, static_cast<size_t>(id->length));
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int length = 0;
    if (X509_pubkey_digest(cert, EVP_sha1(), digest, &length) != 1) {
        ERR_clear_error();
        return "key ?";
    }
    return "key " + HexText(digest, length);
}

// `ca` is named as the list's issuer, may sign lists, and its key verifies the list.
bool SignedBy(X509* ca, const IndexedCrl& crl) {
    if (X509_NAME_cmp(X509_get_subject_name(ca), crl.Issuer()) != 0 ||
        (KeyUsageByte(ca) & QCERT_KU_CRL_SIGN) == 0) {
        return false;
    }
    const bool ok = crl.VerifiedBy(X509_get0_pubkey(ca));
    ERR_clear_error();
    return ok;
}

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
    for (const auto& ca : ctx->trusted) {
        if (SignedBy(ca.get(), crl)) {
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
    bool named = false;
    for (const auto& ca : ctx->trusted) {
        named = named || X509_NAME_cmp(X509_get_subject_name(ca.get()), name) == 0;
    }
    std::string refused;
    auto accept = [&](X509* ca) {
        named = true;
        if (X509_check_ca(ca) <= 0 || !SignedBy(ca, crl)) {
            refused = "it is not signed by a CA allowed to sign revocation lists";
            return false;
        }
        ChainRequest chain;
        chain.certificate = ca;
        chain.untrusted = vouchers.get();
        chain.revocation = false;
        std::string reason;
        if (VerifyCertificateChain(ctx, chain, &reason) != QCERT_OK) {
            refused = "its issuer " + FormatDistinguishedName(name) + " is not trusted: " + reason;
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
    if (named) {
        return {IssuerSearch::Refused,
                refused.empty() ? "it is not signed by a CA allowed to sign revocation lists"
                                : refused};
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
    start.resize(static_cast<size_t>(n));
    // CertificateList: SEQUENCE { tbsCertList SEQUENCE { [version] signature issuer
    // thisUpdate ...
    const unsigned char* p = start.data();
    long length = 0;
    int tag = 0;
    int cls = 0;
    const long total = static_cast<long>(start.size());
    for (int level = 0; level < 2; ++level) {
        const int rc = ASN1_get_object(&p, &length, &tag, &cls, total - (p - start.data()));
        if ((rc & 0x80) != 0 || tag != V_ASN1_SEQUENCE) {
            ERR_clear_error();
            return false;
        }
    }
    if (ASN1_get_object(&p, &length, &tag, &cls, total - (p - start.data())) & 0x80) {
        ERR_clear_error();
        return false;
    }
    if (tag == V_ASN1_INTEGER) {  // the version: the signature algorithm follows
        p += length;
        if (ASN1_get_object(&p, &length, &tag, &cls, total - (p - start.data())) & 0x80) {
            ERR_clear_error();
            return false;
        }
    }
    p += length;  // past the signature algorithm
    if (p >= start.data() + total) {
        return false;
    }
    issuer.reset(d2i_X509_NAME(nullptr, &p, total - (p - start.data())));
    lastUpdate.reset(issuer ? d2i_ASN1_TIME(nullptr, &p, total - (p - start.data())) : nullptr);
    ERR_clear_error();
    return issuer && lastUpdate;
}

// A stored list of the same issuer that is newer than `crl`: an old list served again
// must not take back revocations.
bool NewerStored(const fs::path& path, const IndexedCrl& crl) {
    X509NamePtr issuer;
    Asn1TimePtr lastUpdate;
    return StoredHead(path, issuer, lastUpdate) && X509_NAME_cmp(issuer.get(), crl.Issuer()) == 0 &&
           ASN1_TIME_compare(lastUpdate.get(), crl.LastUpdate()) > 0;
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
    if (NewerStored(path, crl)) {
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

// Puts a checked list among the context's lists in place of an older one of its issuer.
void Adopt(Context* ctx, const CrlRef& crl) {
    auto& crls = ctx->crls;
    for (const auto& held : crls) {
        if (X509_NAME_cmp(held->Issuer(), crl->Issuer()) == 0 &&
            ASN1_TIME_compare(held->LastUpdate(), crl->LastUpdate()) > 0) {
            return;
        }
    }
    crls.erase(std::remove_if(crls.begin(), crls.end(),
                              [&crl](const CrlRef& held) {
                                  return X509_NAME_cmp(held->Issuer(), crl->Issuer()) == 0;
                              }),
               crls.end());
    crls.push_back(crl);
}

// One list from one address.
uint32_t Download(Context* ctx, const HttpUrl& url, CrlRef& out, std::string* why) {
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
    std::string failure;
    std::vector<CrlRef> crls = ParseCrls(std::move(answer.body), &failure);
    if (crls.size() != 1) {
        *why = url.Shown() + ": the answer is " +
               (failure.empty() ? std::string("no revocation list") : failure);
        return QCERT_E_CRL_CORRUPT;
    }
    out = std::move(crls[0]);
    return QCERT_OK;
}

// A refresh of one distribution point: its http and https addresses in turn until one gives
// a list, which is checked, stored and taken. A list whose issuer is not known yet goes to
// `unchecked`; for a point kept from an earlier run that is no failure, as its issuer may be
// known from chains alone.
uint32_t RefreshPoint(Context* ctx, const DistributionPoint& point,
                      std::vector<PendingCrl>& unchecked) {
    std::string failures;
    uint32_t code = QCERT_OK;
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
        uint32_t rc = Download(ctx, url, crl, &why);
        if (rc == QCERT_OK && ctx->stopRequested && ctx->stopRequested()) {
            rc = QCERT_E_STOPPED;
            why = url.Shown() + ": stopped on request";
        }
        if (rc == QCERT_OK) {
            const IssuerSearch issuer = FindCrlIssuer(ctx, *crl, point.holderCertificate.get());
            if (issuer.outcome == IssuerSearch::Found) {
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
                why =
                    url.Shown() + ": the list of " + IssuerOf(*crl) + " is refused, " + issuer.why;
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
uint32_t DownloadCrls(Context* ctx, std::vector<PendingCrl>& unchecked) {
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
        const uint32_t rc = RefreshPoint(ctx, points[i], unchecked);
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

uint32_t LoadCrlFolder(Context* ctx, std::vector<CrlRef>& out, std::vector<PendingCrl>& pending) {
    // What the context holds of files that have not changed is taken as it is.
    std::vector<CrlRef> held = ctx->crls;
    for (const auto& list : ctx->pendingCrls) {
        held.push_back(list.crl);
    }
    out.clear();
    pending.clear();
    if (ctx->profile.crlFolder.empty()) {
        return QCERT_OK;
    }
    uint32_t code = QCERT_OK;
    const std::vector<fs::path> files = FolderFiles(ctx, ctx->profile.crlFolder, &code);
    if (code != QCERT_OK) {
        return code;
    }
    uint32_t first = QCERT_OK;
    for (const auto& file : files) {
        if (IsPointFile(file)) {
            DistributionPoint point;
            if (fs::exists(fs::path(file).replace_extension(".crl")) && ReadPoint(file, point) &&
                ctx->FetchesCrls()) {
                ctx->crlPoints.Learn(point);
            }
            continue;
        }
        std::vector<CrlRef> crls;
        CrlFile now;
        if (CrlFile::Of(file, &now)) {
            for (const auto& crl : held) {
                if (crl->File().Same(now)) {
                    crls.push_back(crl);
                }
            }
        }
        if (crls.empty()) {
            crls = ReadCrls(file);
        }
        if (crls.empty()) {
            const uint32_t rc = ZORP1_FAIL(ctx, QCERT_E_CRL_CORRUPT, file.string());
            first = first != QCERT_OK ? first : rc;
            continue;
        }
        for (auto& crl : crls) {
            // No list's acceptance depends on another: a CA's chain is checked without
            // revocation, so the order of the files does not matter.
            const IssuerSearch issuer = FindCrlIssuer(ctx, *crl, nullptr);
            if (issuer.outcome == IssuerSearch::Found) {
                out.push_back(std::move(crl));
                continue;
            }
            // A list whose issuer is not known here (a partner's CA that only its signatures
            // carry) waits, unused, for a chain that brings that issuer: no failure.
            if (issuer.outcome == IssuerSearch::Unknown) {
                pending.push_back({std::move(crl), {}, {}});
                continue;
            }
            const uint32_t rc =
                ZORP1_FAIL(ctx, QCERT_E_CRL_UNTRUSTED,
                           file.string() + ": the list of " + IssuerOf(*crl) + ", " + issuer.why);
            first = first != QCERT_OK ? first : rc;
        }
    }
    return first;
}

GapFill FillRevocationGap(Context* ctx, X509* cert, X509* issuer, bool stale, time_t at,
                          std::string* why) {
    // Lists that waited for their issuer: the chain brings it now. Of several (the folder's
    // and a newer one the refresh fetched), the newest counts.
    bool waited = false;
    auto& pending = ctx->pendingCrls;
    for (auto it = pending.begin(); it != pending.end();) {
        if (!SignedBy(issuer, *it->crl)) {
            ++it;
            continue;
        }
        PendingCrl list = std::move(*it);
        it = pending.erase(it);
        std::string failure;
        bool stored = false;
        if (!list.storeAs.empty()) {
            // Unstored, it is still used.
            StoreList(list.storeAs, *list.crl, list.point, &stored, &failure);
        }
        Adopt(ctx, list.crl);
        waited = true;
    }
    const CrlRef* current = nullptr;
    for (const auto& held : ctx->crls) {
        if (X509_NAME_cmp(held->Issuer(), X509_get_subject_name(issuer)) == 0) {
            current = &held;
        }
    }
    if (waited && (current == nullptr || !stale || !(*current)->ExpiredAt(at))) {
        if (ctx->FetchesCrls()) {
            for (const auto& point : HttpDistributionPoints(cert)) {
                ctx->crlPoints.Learn(point);  // renewed by the refresh from now on
            }
        }
        return GapFill::Filled;
    }
    if (!ctx->FetchesCrls()) {
        return GapFill::Absent;  // only the folder's lists count: a run-out one is none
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
    std::vector<std::string> others;
    const std::vector<DistributionPoint> points = HttpDistributionPoints(cert, &others);
    if (points.empty()) {
        if (stale) {
            *why = expired + ": the certificate names no distribution point" +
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
                if (SignedBy(issuer, *crl)) {
                    bool stored = false;
                    StoreList(ListPath(*ctx, url), *crl, point, &stored, &failure);
                    Adopt(ctx, crl);
                    ctx->crlPoints.Note(point, true, {});
                    return GapFill::Filled;
                }
                failure = url.Shown() + ": the list of " + IssuerOf(*crl) + " (" + ListKey(*crl) +
                          ") is not signed by the issuer " +
                          FormatDistinguishedName(X509_get_subject_name(issuer)) + " (" +
                          CertificateKey(issuer) + ")";
            }
            pointFailures += (pointFailures.empty() ? "" : "; ") + failure;
        }
        if (!ctx->TransfersInterrupted()) {
            ctx->crlPoints.Note(point, false, pointFailures);
        }
        failures += (failures.empty() ? "" : "; ") + pointFailures;
    }
    *why = stale ? expired + ": " + failures : failures;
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
    const uint32_t downloaded = DownloadCrls(c, unchecked);
    std::vector<CrlRef> crls;
    std::vector<PendingCrl> pending;
    const uint32_t loaded = LoadCrlFolder(c, crls, pending);
    // Lists that passed replace the old set even when another list was refused, so a
    // refused file never hides the revocations that the others report.
    if (loaded != QCERT_E_FOLDER) {
        c->crls = std::move(crls);
        c->pendingCrls = std::move(pending);
    }
    for (auto& list : unchecked) {
        c->pendingCrls.push_back(std::move(list));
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

}  // namespace

}  // namespace zorp1

using namespace zorp1;

extern "C" QCERT_API uint32_t QCERT_Ctrl(QCERT_CTX ctx, uint32_t command, void* block) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || block == nullptr ||
        (command != QCERT_CTRL_REFRESH_CRLS && command != QCERT_CTRL_STOP_TEST &&
         command != QCERT_CTRL_EXPIRED_CRLS)) {
        return QCERT_E_BAD_PARAMETER;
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
    if (c->profile.crlFolder.empty()) {
        return QCERT_E_CRL_NOTHING_DONE;
    }
    return Refresh(c, request);
}
