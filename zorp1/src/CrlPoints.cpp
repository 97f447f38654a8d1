#include "CrlPoints.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "Certificates.h"
#include "HttpClient.h"

namespace zorp1 {

namespace {

// Points learned from chains; a context that meets more partners keeps the first ones.
constexpr size_t kMaxLearnedPoints = 1000;

}  // namespace

bool Known(const std::vector<DistributionPoint>& points, const DistributionPoint& point) {
    return std::any_of(points.begin(), points.end(),
                       [&](const DistributionPoint& p) { return p.names == point.names; });
}

bool HasHttpName(const DistributionPoint& point) {
    return std::any_of(point.names.begin(), point.names.end(),
                       [](const std::string& name) { return HttpUrl().Parse(name); });
}

std::vector<DistributionPoint> HttpDistributionPoints(X509* cert,
                                                      std::vector<std::string>* others) {
    std::vector<DistributionPoint> points;
    auto* extension = static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    const std::string holder = FormatDistinguishedName(X509_get_subject_name(cert));
    std::vector<std::string> otherNames;
    for (int i = 0; i < sk_DIST_POINT_num(extension); ++i) {
        const DIST_POINT* dp = sk_DIST_POINT_value(extension, i);
        if (dp->distpoint == nullptr || dp->distpoint->type != 0) {
            continue;  // a name relative to the issuer locates nothing to download
        }
        DistributionPoint point{{}, holder, nullptr};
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
            point.holderCertificate = Share(cert);
            points.push_back(std::move(point));
        } else {
            otherNames.insert(otherNames.end(), point.names.begin(), point.names.end());
        }
    }
    CRL_DIST_POINTS_free(extension);
    ERR_clear_error();
    if (others != nullptr) {
        *others = points.empty() ? std::move(otherNames) : std::vector<std::string>{};
    }
    return points;
}

void CrlPointLog::Learn(const DistributionPoint& point) {
    if (learned_.size() < kMaxLearnedPoints && !Known(learned_, point)) {
        learned_.push_back(point.Copy());
    }
}

void CrlPointLog::Note(const DistributionPoint& point, bool ok, const std::string& why) {
    attempts_[point.names] = Attempt{ok, std::chrono::steady_clock::now(), std::time(nullptr), why};
}

const CrlPointLog::Attempt* CrlPointLog::Recent(const DistributionPoint& point) const {
    const auto it = attempts_.find(point.names);
    if (it == attempts_.end() ||
        (!it->second.ok && std::chrono::steady_clock::now() - it->second.at >= kRetryAfter)) {
        return nullptr;
    }
    return &it->second;
}

DistributionPoint DistributionPoint::Copy() const {
    DistributionPoint copy{names, holder, nullptr, kept};
    if (holderCertificate) {
        copy.holderCertificate = Share(holderCertificate.get());
    }
    return copy;
}

}  // namespace zorp1
