/*
 * Obtains the certificate that issued a given one by asking the addresses it names over HTTP.
 * Fetch takes the addresses in certificate order, passes over those still in their waiting time
 * and hands the rest to FetchOne, which downloads, decodes and returns the first candidate that
 * passes Issued. Successes are kept in fetched_, which AddFetched offers to later chain building,
 * and failures in failed_. Neither container is locked here, so calls on one fetcher must not
 * overlap.
 */
#include "IssuerFetch.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "Certificates.h"
#include "HttpClient.h"

namespace zorp1 {

namespace {

// A failed address is asked again after this long: a server that is down stays down for a
// while, and each try costs a time-out.
constexpr std::chrono::minutes kRetryAfter{10};
// A certificate or a small certs-only bundle.
constexpr size_t kMaxAnswer = 256 * 1024;

std::vector<std::string> CaIssuersAddresses(X509* cert) {
    std::vector<std::string> out;
    auto* access = static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    // Without the extension `access` is NULL and its count is -1, so the loop does not run and the
    // result is empty.
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access); ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(access, i);
        if (OBJ_obj2nid(ad->method) == NID_ad_ca_issuers && ad->location->type == GEN_URI) {
            const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
            out.emplace_back(reinterpret_cast<const char*>(uri->data),
                             static_cast<size_t>(uri->length));
        }
    }
    AUTHORITY_INFO_ACCESS_free(access);
    ERR_clear_error();
    return out;
}

// A DER certificate (what caIssuers addresses usually serve), PEM certificates, or a
// certs-only PKCS#7 bundle in DER.
std::vector<X509Ptr> AnswerCertificates(const std::vector<uint8_t>& body) {
    std::vector<X509Ptr> out = ParseCertificates(body);
    if (!out.empty() || body.empty()) {
        return out;
    }
    // d2i_PKCS7 advances the pointer it is given, so it gets a copy of the start address.
    const unsigned char* p = body.data();
    PKCS7* bundle = d2i_PKCS7(nullptr, &p, static_cast<long>(body.size()));
    if (bundle != nullptr && PKCS7_type_is_signed(bundle) && bundle->d.sign != nullptr) {
        STACK_OF(X509)* certs = bundle->d.sign->cert;
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* cert = sk_X509_value(certs, i);
            // The bundle owns its certificates and is freed below; the extra reference keeps this
            // one alive in `out`.
            X509_up_ref(cert);
            out.emplace_back(cert);
        }
    }
    PKCS7_free(bundle);
    ERR_clear_error();
    return out;
}

// `candidate` is a CA certificate whose name, key identifier and key usage fit the issuer
// of `cert`, and whose key verifies `cert`'s signature.
bool Issued(X509* candidate, X509* cert) {
    // The cheap checks come first, so a signature is verified only for a candidate that fits.
    // X509_verify gives 0 for a wrong signature and a negative value on error, hence the
    // comparison with 1.
    const bool ok = (X509_get_extension_flags(candidate) & EXFLAG_CA) != 0 &&
                    X509_check_issued(candidate, cert) == X509_V_OK &&
                    X509_verify(cert, X509_get0_pubkey(candidate)) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

void IssuerFetcher::AddFetched(STACK_OF(X509) * untrusted) const {
    for (const auto& cert : fetched_) {
        // A push that fails returns 0 and takes no reference; one that succeeds leaves the stack
        // with a reference of its own, which whoever frees the stack must release.
        if (sk_X509_push(untrusted, cert.get()) > 0) {
            X509_up_ref(cert.get());
        }
    }
}

X509* IssuerFetcher::Fetch(const NetworkLimits& limits, const std::function<bool()>& interrupted,
                           X509* cert, std::string* why) {
    const std::vector<std::string> addresses = CaIssuersAddresses(cert);
    if (addresses.empty()) {
        *why = FormatDistinguishedName(X509_get_subject_name(cert)) + " names no issuer address";
        return nullptr;
    }
    // After a success `why` may still hold the failures of addresses tried before, so the returned
    // pointer tells the outcome, not this text.
    why->clear();
    // The steady clock measures the wait, so setting the system time neither shortens nor extends
    // it.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& address : addresses) {
        std::string failure;
        HttpUrl url;
        if (!url.Parse(address)) {
            failure = url.Error();  // nothing is asked, so nothing to remember
        } else if (auto it = failed_.find(address);
                   it != failed_.end() && now - it->second.at < kRetryAfter) {
            // The wall time serves the message only: a failure at second 1000 is reported with a
            // next try from second 1600.
            const Failure& earlier = it->second;
            failure = RememberedFailure(
                earlier.why, earlier.wallAt,
                earlier.wallAt +
                    std::chrono::duration_cast<std::chrono::seconds>(kRetryAfter).count());
        } else if (X509Ptr issuer = FetchOne(limits, cert, address, &failure)) {
            failed_.erase(address);
            fetched_.push_back(std::move(issuer));
            // The pointer is borrowed: fetched_ owns the certificate, and growth of the vector
            // moves the owners, not the certificate itself.
            return fetched_.back().get();
        } else if (!interrupted()) {
            failed_[address] = Failure{now, std::time(nullptr), failure};
        }
        *why += (why->empty() ? "" : "; ") + failure;
    }
    return nullptr;
}

X509Ptr IssuerFetcher::FetchOne(const NetworkLimits& limits, X509* cert, const std::string& address,
                                std::string* why) {
    HttpUrl url;
    if (!url.Parse(address)) {
        *why = url.Error();
        return nullptr;
    }
    HttpRequest request;
    request.accept = "application/pkix-cert";
    request.maxResponse = kMaxAnswer;
    request.followRedirects = true;
    HttpResponse answer;
    const HttpOutcome outcome = HttpExchange(url, request, limits, answer);
    if (!outcome.Ok()) {
        *why = outcome.text;
        return nullptr;
    }
    if (answer.status != 200) {
        *why = url.Shown() + ": HTTP status " + std::to_string(answer.status);
        return nullptr;
    }
    std::vector<X509Ptr> certs = AnswerCertificates(answer.body);
    if (certs.empty()) {
        *why = url.Shown() + ": the answer is no certificate";
        return nullptr;
    }
    for (auto& candidate : certs) {
        if (Issued(candidate.get(), cert)) {
            return std::move(candidate);
        }
    }
    *why = url.Shown() + ": no CA certificate there issued " +
           FormatDistinguishedName(X509_get_subject_name(cert));
    return nullptr;
}

}  // namespace zorp1
