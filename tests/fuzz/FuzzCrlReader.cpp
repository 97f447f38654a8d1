// The reader of revocation lists, which takes up to 64 MiB from CRL folders and distribution
// points, against OpenSSL's own decoder. A list OpenSSL reads the library reads too (it may
// find it unusable as a whole, never unreadable); a list the library would use must be one
// OpenSSL reads; where both read a list they agree on its issuer, times, entries, the entries
// a check of a serial sees, and whether each key of the CAs of the seeds verifies its
// signature. The start of any input read as a list's head must not crash either.
//
// Input: the encoding of a list, DER or BER.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "IndexedCrl.h"

namespace {

namespace fs = std::filesystem;
using zorp1::CrlRef;
using zorp1::IndexedCrl;

[[noreturn]] void Mismatch(const char* what) {
    std::fprintf(stderr, "the list reader and OpenSSL differ: %s\n", what);
    std::abort();
}

// The keys of the CAs that signed the seed lists.
const std::vector<zorp1::EvpPkeyPtr>& Keys() {
    static const std::vector<zorp1::EvpPkeyPtr> keys = [] {
        std::vector<zorp1::EvpPkeyPtr> out;
        const fs::path folder =
            fs::path(DASKEL_SOURCE_DIR) / "tests" / "fuzz" / "pki" / "crl-signers";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            BIO* file = BIO_new_file(entry.path().c_str(), "r");
            X509* cert =
                file != nullptr ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr) : nullptr;
            if (cert != nullptr) {
                out.emplace_back(X509_get_pubkey(cert));
            }
            X509_free(cert);
            BIO_free(file);
        }
        ERR_clear_error();
        return out;
    }();
    return keys;
}

// The same time as written, whether it reads as one or not.
bool SameTime(const ASN1_TIME* a, const ASN1_TIME* b) {
    return (a == nullptr && b == nullptr) ||
           (a != nullptr && b != nullptr && ASN1_STRING_cmp(a, b) == 0);
}

void Compare(const IndexedCrl& ours, X509_CRL* theirs) {
    if (X509_NAME_cmp(ours.Issuer(), X509_CRL_get_issuer(theirs)) != 0) {
        Mismatch("issuer");
    }
    if (!SameTime(ours.LastUpdate(), X509_CRL_get0_lastUpdate(theirs)) ||
        !SameTime(ours.NextUpdate(), X509_CRL_get0_nextUpdate(theirs))) {
        Mismatch("times");
    }
    STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(theirs);
    if (ours.Entries() != static_cast<size_t>(std::max(sk_X509_REVOKED_num(entries), 0))) {
        Mismatch("number of entries");
    }
    // What a check of each serial sees: what OpenSSL finds in the whole list, in a view.
    for (int i = 0; i < sk_X509_REVOKED_num(entries) && i < 64; ++i) {
        const ASN1_INTEGER* serial =
            X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i));
        if (!ours.Lists(serial)) {
            Mismatch("an entry not found by its serial");
        }
        zorp1::X509CrlPtr view = ours.ViewFor(serial);
        X509_REVOKED* found = nullptr;
        const int whole = X509_CRL_get0_by_serial(theirs, &found, serial);
        if (!view || X509_CRL_get0_by_serial(view.get(), &found, serial) != whole) {
            Mismatch("a view that reads another way than the list");
        }
    }
    // A serial is listed when an entry names it, whichever issuer the entry names.
    ASN1_INTEGER* other = ASN1_INTEGER_new();
    ASN1_INTEGER_set_int64(other, 0x7A5C3E1F2D4B6987);
    bool named = false;
    for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
        named = named ||
                ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i)),
                                 other) == 0;
    }
    if (ours.Lists(other) != named) {
        Mismatch("whether a serial is listed");
    }
    ASN1_INTEGER_free(other);
    for (const auto& key : Keys()) {
        if (ours.VerifiedBy(key.get()) != (X509_CRL_verify(theirs, key.get()) == 1)) {
            Mismatch("the signature");
        }
    }
    ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zorp1::X509NamePtr issuer;
    zorp1::OpenSslPtr<ASN1_TIME, ASN1_TIME_free> lastUpdate;
    zorp1::ReadListHead(data, size, &issuer, &lastUpdate);

    std::string why;
    const CrlRef ours = IndexedCrl::Parse(std::vector<uint8_t>(data, data + size), &why);
    const unsigned char* p = data;
    zorp1::X509CrlPtr theirs(d2i_X509_CRL(nullptr, &p, static_cast<long>(size)));
    const bool theyRead = theirs && p == data + size;
    ERR_clear_error();
    if (theyRead && !ours) {
        Mismatch("OpenSSL reads a list the library cannot read at all");
    }
    if (ours && ours->Defect().empty()) {
        if (!theyRead) {
            Mismatch("the library would use a list OpenSSL cannot read");
        }
        Compare(*ours, theirs.get());
    }
    if (ours) {
        ours->ExpiredAt(0);
        ours->DatedAhead(0);
        ours->KeyId();
    }
    return 0;
}
