// The CS profile's revocation lists, and QCERT_Ctrl command 4, which refreshes them from
// their distribution points.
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
#include <fstream>
#include <iterator>
#include <string>

#include "Certificates.h"
#include "ChainBuilder.h"
#include "Context.h"
#include "HttpClient.h"
#include "OutputSink.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace zorp1 {

namespace {

namespace platform = daskel::platform;

using Bytes = std::vector<uint8_t>;

// Lists of large CAs run to tens of megabytes.
constexpr size_t kMaxCrl = 64 * 1024 * 1024;
// Distribution points asked at one refresh; more would be no CS profile's own PKI.
constexpr size_t kMaxPoints = 100;
constexpr const char* kCrlType = "application/pkix-crl";

// Every list of a PEM text, or the one list of a DER encoding.
std::vector<X509CrlPtr> ParseCrls(const Bytes& bytes) {
    std::vector<X509CrlPtr> out;
    BioPtr pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(pem.get(), nullptr, nullptr, nullptr)) {
        out.emplace_back(crl);
    }
    if (out.empty() && !bytes.empty()) {
        const unsigned char* p = bytes.data();
        X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
        if (crl && p == bytes.data() + bytes.size()) {
            out.push_back(std::move(crl));
        }
    }
    ERR_clear_error();
    return out;
}

std::vector<X509CrlPtr> ReadCrls(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ParseCrls(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// The CAs whose lists are used: the trusted ones, and CA certificates of the store that
// chain to a trusted root (the store is read only when a list needs it).
class CrlIssuers {
  public:
    explicit CrlIssuers(Context* ctx) : ctx_(ctx) {}

    X509* Find(X509_CRL* crl) {
        for (const auto& ca : ctx_->trusted) {
            if (Signed(ca.get(), crl)) {
                return ca.get();
            }
        }
        STACK_OF(X509)* store = Store();
        for (int i = 0; i < sk_X509_num(store); ++i) {
            X509* ca = sk_X509_value(store, i);
            if (X509_check_ca(ca) <= 0 || !Signed(ca, crl)) {
                continue;
            }
            ChainRequest chain;
            chain.certificate = ca;
            chain.untrusted = store;
            std::string reason;
            if (VerifyCertificateChain(*ctx_, chain, &reason) == QCERT_OK) {
                return ca;
            }
        }
        return nullptr;
    }

    STACK_OF(X509) * Store() {
        if (!store_) {
            store_.reset(sk_X509_new_null());
            if (store_ && ctx_->store) {
                for (X509Ptr& cert : ctx_->store->All()) {
                    if (sk_X509_push(store_.get(), cert.get()) > 0) {
                        cert.release();
                    }
                }
            }
        }
        return store_.get();
    }

  private:
    static bool Signed(X509* ca, X509_CRL* crl) {
        if (X509_NAME_cmp(X509_get_subject_name(ca), X509_CRL_get_issuer(crl)) != 0 ||
            (KeyUsageByte(ca) & QCERT_KU_CRL_SIGN) == 0) {
            return false;
        }
        EVP_PKEY* key = X509_get0_pubkey(ca);
        const bool ok = key != nullptr && X509_CRL_verify(crl, key) == 1;
        ERR_clear_error();
        return ok;
    }

    Context* ctx_;
    X509StackPtr store_;
};

// A distribution point: its full names, one of which is enough.
struct DistributionPoint {
    std::vector<std::string> names;
    std::string holder;  // a certificate that names it, for the texts
};

bool Known(const std::vector<DistributionPoint>& points, const DistributionPoint& point) {
    return std::any_of(points.begin(), points.end(),
                       [&](const DistributionPoint& p) { return p.names == point.names; });
}

bool HasHttpName(const DistributionPoint& point) {
    return std::any_of(point.names.begin(), point.names.end(),
                       [](const std::string& name) { return HttpUrl().Parse(name); });
}

// Adds the points of `cert` that name an http or https address to `points`. A certificate
// whose points name other addresses only (ldap, file) goes to `refused`, all its names in
// one entry; beside an http point, such points are passed over.
void CollectPoints(X509* cert, std::vector<DistributionPoint>& points,
                   std::vector<DistributionPoint>& refused) {
    auto* extension = static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    const std::string holder = FormatDistinguishedName(X509_get_subject_name(cert));
    DistributionPoint others{{}, holder};
    bool http = false;
    for (int i = 0; i < sk_DIST_POINT_num(extension); ++i) {
        const DIST_POINT* dp = sk_DIST_POINT_value(extension, i);
        if (dp->distpoint == nullptr || dp->distpoint->type != 0) {
            continue;  // a name relative to the issuer locates nothing to download
        }
        DistributionPoint point{{}, holder};
        const GENERAL_NAMES* names = dp->distpoint->name.fullname;
        for (int n = 0; n < sk_GENERAL_NAME_num(names); ++n) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, n);
            if (name->type == GEN_URI) {
                const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
                point.names.emplace_back(reinterpret_cast<const char*>(uri->data),
                                         static_cast<size_t>(uri->length));
            }
        }
        if (HasHttpName(point)) {
            http = true;
            if (!Known(points, point)) {
                points.push_back(std::move(point));
            }
        } else {
            others.names.insert(others.names.end(), point.names.begin(), point.names.end());
        }
    }
    if (!http && !others.names.empty() && !Known(refused, others)) {
        refused.push_back(std::move(others));
    }
    CRL_DIST_POINTS_free(extension);
    ERR_clear_error();
}

// Puts `bytes` under `path` in one step, replacing what was there: written under a hidden
// partial name in the same folder (which the folder's readers pass over), synced, renamed.
uint32_t ReplaceFile(const fs::path& path, const Bytes& bytes) {
    std::string work =
        (path.parent_path() / ("." + path.filename().string() + ".XXXXXX.daskel-part")).string();
    const int fd = ::mkostemps(work.data(), 12, O_CLOEXEC);
    if (fd < 0) {
        return platform::WindowsCodeFromErrno(errno);
    }
    platform::UniqueFd file(fd);
    uint32_t rc = platform::WriteAll(fd, bytes.data(), bytes.size());
    if (rc == 0 && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 ||
                    ::rename(work.c_str(), path.c_str()) != 0)) {
        rc = platform::WindowsCodeFromErrno(errno);
    }
    if (rc != 0) {
        ::unlink(work.c_str());
    }
    return rc;
}

// A stored list of the same issuer that is newer than `crl`: an old list served again
// must not take back revocations.
bool NewerStored(const fs::path& path, X509_CRL* crl) {
    for (const auto& stored : ReadCrls(path)) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(stored.get()), X509_CRL_get_issuer(crl)) == 0 &&
            ASN1_TIME_compare(X509_CRL_get0_lastUpdate(stored.get()),
                              X509_CRL_get0_lastUpdate(crl)) > 0) {
            return true;
        }
    }
    return false;
}

// One address of a distribution point: the list downloaded, checked and stored.
uint32_t Fetch(Context* ctx, CrlIssuers& issuers, const HttpUrl& url, std::string* why) {
    HttpRequest request;
    request.accept = kCrlType;
    request.maxResponse = kMaxCrl;
    request.followRedirects = true;
    HttpResponse answer;
    const HttpOutcome outcome = HttpExchange(url, request, ctx->Network(), answer);
    if (!outcome.Ok()) {
        *why = outcome.text;
        return QCERT_E_CRL_DOWNLOAD;
    }
    if (answer.status != 200) {
        *why = url.Shown() + ": HTTP status " + std::to_string(answer.status);
        return QCERT_E_CRL_DOWNLOAD;
    }
    std::vector<X509CrlPtr> crls = ParseCrls(answer.body);
    if (crls.size() != 1) {
        *why = url.Shown() + ": the answer is no revocation list";
        return QCERT_E_CRL_CORRUPT;
    }
    X509_CRL* crl = crls[0].get();
    if (issuers.Find(crl) == nullptr) {
        *why = url.Shown() + ": the list of " + FormatDistinguishedName(X509_CRL_get_issuer(crl)) +
               " is not signed by a CA allowed to sign revocation lists";
        return QCERT_E_CRL_UNTRUSTED;
    }
    unsigned char id[32];
    unsigned int idLength = 0;
    EVP_Digest(url.Url().data(), url.Url().size(), id, &idLength, EVP_sha256(), nullptr);
    const fs::path path = ctx->profile.crlFolder / ("cdp-" + HexText(id, 8) + ".crl");
    if (NewerStored(path, crl)) {
        return QCERT_OK;
    }
    unsigned char* der = nullptr;
    const int length = i2d_X509_CRL(crl, &der);
    if (length <= 0) {
        *why = url.Shown() + ": encoding the list";
        return QCERT_E_NO_MEMORY;
    }
    const Bytes bytes(der, der + length);
    OPENSSL_free(der);
    if (const uint32_t rc = ReplaceFile(path, bytes); rc != 0) {
        *why = QuotedPath(path.string()) + ": " + platform::WindowsCodeDescription(rc) + " (" +
               std::to_string(rc) + ")";
        return QCERT_E_FILE_WRITE;
    }
    return QCERT_OK;
}

// A distribution point's http and https addresses in turn until one gives a list.
uint32_t Refresh(Context* ctx, CrlIssuers& issuers, const DistributionPoint& point) {
    std::string failures;
    uint32_t code = QCERT_OK;
    for (const auto& name : point.names) {
        HttpUrl url;
        if (!url.Parse(name)) {
            continue;
        }
        std::string why;
        const uint32_t rc = Fetch(ctx, issuers, url, &why);
        if (rc == QCERT_OK) {
            return QCERT_OK;
        }
        code = code != QCERT_OK ? code : rc;
        failures += (failures.empty() ? "" : "; ") + why;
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

void WriteText(const CrlRefreshRequest& request, const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), request.BufferSize - 1);
    std::memcpy(request.Buffer, text.data(), n);
    request.Buffer[n] = '\0';
}

}  // namespace

uint32_t LoadCrlFolder(Context* ctx, std::vector<X509CrlPtr>& out) {
    out.clear();
    if (ctx->profile.crlFolder.empty()) {
        return QCERT_OK;
    }
    uint32_t code = QCERT_OK;
    const std::vector<fs::path> files = FolderFiles(ctx, ctx->profile.crlFolder, &code);
    if (code != QCERT_OK) {
        return code;
    }
    CrlIssuers issuers(ctx);
    uint32_t first = QCERT_OK;
    for (const auto& file : files) {
        std::vector<X509CrlPtr> crls = ReadCrls(file);
        if (crls.empty()) {
            const uint32_t rc = ZORP1_FAIL(ctx, QCERT_E_CRL_CORRUPT, file.string());
            first = first != QCERT_OK ? first : rc;
            continue;
        }
        for (auto& crl : crls) {
            if (issuers.Find(crl.get()) == nullptr) {
                const uint32_t rc =
                    ZORP1_FAIL(ctx, QCERT_E_CRL_UNTRUSTED,
                               file.string() + ": issuer " +
                                   FormatDistinguishedName(X509_CRL_get_issuer(crl.get())));
                first = first != QCERT_OK ? first : rc;
                continue;
            }
            out.push_back(std::move(crl));
        }
    }
    return first;
}

uint32_t DownloadCrls(Context* ctx) {
    if (ctx->profile.crlFolder.empty()) {
        return QCERT_OK;
    }
    CrlIssuers issuers(ctx);
    std::vector<DistributionPoint> points;
    std::vector<DistributionPoint> refused;
    if (ctx->ownCertificate) {
        CollectPoints(ctx->ownCertificate.get(), points, refused);
    }
    for (const auto& cert : ctx->trusted) {
        CollectPoints(cert.get(), points, refused);
    }
    STACK_OF(X509)* store = issuers.Store();
    for (int i = 0; i < sk_X509_num(store); ++i) {
        CollectPoints(sk_X509_value(store, i), points, refused);
    }
    uint32_t first = QCERT_OK;
    for (size_t i = 0; i < points.size() && i < kMaxPoints; ++i) {
        const uint32_t rc = Refresh(ctx, issuers, points[i]);
        first = first != QCERT_OK ? first : rc;
    }
    for (size_t i = 0; i < refused.size() && i < kMaxPoints; ++i) {
        const uint32_t rc = Refuse(ctx, refused[i]);
        first = first != QCERT_OK ? first : rc;
    }
    return first;
}

}  // namespace zorp1

using namespace zorp1;

extern "C" QCERT_API uint32_t QCERT_Ctrl(QCERT_CTX ctx, uint32_t command, void* block) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || command != QCERT_CTRL_REFRESH_CRLS || block == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    const auto& request = *static_cast<CrlRefreshRequest*>(block);
    if (request.BufferSize == 0 || request.Buffer == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    request.Buffer[0] = '\0';
    if (c->minimal) {
        return ZORP1_FAIL(c, QCERT_E_CONTEXT_MINIMAL, "QCERT_Ctrl");
    }
    if (c->profile.crlFolder.empty()) {
        return QCERT_E_CRL_NOTHING_DONE;
    }
    const uint32_t downloaded = DownloadCrls(c);
    std::vector<X509CrlPtr> crls;
    const uint32_t loaded = LoadCrlFolder(c, crls);
    // Lists that passed replace the old set even when another list was refused, so a
    // refused file never hides the revocations that the others report.
    if (loaded != QCERT_E_FOLDER) {
        c->crls = std::move(crls);
    }
    const uint32_t rc = downloaded != QCERT_OK ? downloaded : loaded;
    if (rc != QCERT_OK) {
        std::string text;
        for (const auto& line : c->errors) {
            if (!line.data.empty()) {
                text += (text.empty() ? "" : "; ") + line.text + ": " + line.data;
            }
        }
        WriteText(request, text);
        return rc;
    }
    return c->crls.empty() ? QCERT_E_CRL_NOTHING_DONE : QCERT_OK;
}
