#include "IndexedCrl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "BerReader.h"

namespace zorp1 {

namespace {

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kEnumerated = 0x0A;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kExtensions = 0xA0;  // [0] EXPLICIT
// id-ce-certificateIssuer (2.5.29.29) and id-ce-cRLReasons (2.5.29.21), content octets.
constexpr uint8_t kCertificateIssuerOid[] = {0x55, 0x1D, 0x1D};
constexpr uint8_t kReasonOid[] = {0x55, 0x1D, 0x15};
// Keys that failed to verify a list, kept so that a wrong one is not tried at every check.
constexpr size_t kRefusedKept = 8;

// One element of a DER encoding held in memory.
struct Tlv {
    uint8_t tag = 0;
    uint32_t start = 0;   // of the identifier octet
    uint32_t header = 0;  // identifier and length octets
    uint32_t length = 0;  // contents octets
    uint32_t Contents() const { return start + header; }
    uint32_t End() const { return start + header + length; }
};

// The element at `at`, which must end by `end`. Definite lengths only, as DER has them.
bool ReadTlv(const std::vector<uint8_t>& der, uint32_t at, uint32_t end, Tlv* out) {
    if (at >= end || end > der.size() || end - at < 2 || (der[at] & 0x1F) == 0x1F) {
        return false;
    }
    out->tag = der[at];
    out->start = at;
    uint32_t pos = at + 1;
    const uint8_t first = der[pos++];
    uint64_t length = first;
    if (first >= 0x80) {
        const uint32_t count = first & 0x7F;
        if (count == 0 || count > 4 || end - pos < count) {
            return false;
        }
        length = 0;
        for (uint32_t i = 0; i < count; ++i) {
            length = (length << 8) | der[pos++];
        }
    }
    if (length > end - pos) {
        return false;
    }
    out->header = pos - at;
    out->length = static_cast<uint32_t>(length);
    return true;
}

// The value of an INTEGER's content octets written the one shortest way, so that equal
// numbers compare equal bytewise.
std::pair<const uint8_t*, size_t> Canonical(const uint8_t* p, size_t n) {
    while (n > 1 && ((p[0] == 0x00 && p[1] < 0x80) || (p[0] == 0xFF && p[1] >= 0x80))) {
        ++p;
        --n;
    }
    return {p, n};
}

int CompareSerials(std::pair<const uint8_t*, size_t> a, std::pair<const uint8_t*, size_t> b) {
    if (a.second != b.second) {
        return a.second < b.second ? -1 : 1;
    }
    return std::memcmp(a.first, b.first, a.second);
}

bool SameOid(const std::vector<uint8_t>& der, const Tlv& oid, const uint8_t* value, size_t n) {
    return oid.length == n && std::memcmp(der.data() + oid.Contents(), value, n) == 0;
}

}  // namespace

bool CrlFile::Of(const std::filesystem::path& path, CrlFile* out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    out->path = path;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->size = st.st_size;
    out->modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

CrlRef IndexedCrl::Parse(std::vector<uint8_t> der, std::string* why) {
    if (der.size() > UINT32_MAX) {
        *why = "the list is larger than 4 GiB";
        return nullptr;
    }
    std::shared_ptr<IndexedCrl> list(new IndexedCrl);
    list->der_ = std::move(der);
    if (!list->Split(why)) {
        return nullptr;
    }
    return list;
}

// CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm, signatureValue }
// TBSCertList ::= SEQUENCE { version OPTIONAL, signature, issuer, thisUpdate, nextUpdate
//     OPTIONAL, revokedCertificates OPTIONAL, crlExtensions [0] OPTIONAL }
bool IndexedCrl::Split(std::string* why) {
    const auto size = static_cast<uint32_t>(der_.size());
    auto corrupt = [why](const char* what) {
        *why = std::string("no revocation list: ") + what;
        return false;
    };
    Tlv outer, tbs, algorithm, value;
    if (!ReadTlv(der_, 0, size, &outer) || outer.tag != kSequence || outer.End() != size) {
        return corrupt("not one DER SEQUENCE");
    }
    if (!ReadTlv(der_, outer.Contents(), outer.End(), &tbs) || tbs.tag != kSequence ||
        !ReadTlv(der_, tbs.End(), outer.End(), &algorithm) || algorithm.tag != kSequence ||
        !ReadTlv(der_, algorithm.End(), outer.End(), &value) || value.tag != kBitString ||
        value.End() != outer.End()) {
        return corrupt("its outer structure");
    }
    tbs_ = {tbs.start, tbs.End() - tbs.start};
    outerAlgorithm_ = {algorithm.start, algorithm.End() - algorithm.start};
    signatureValue_ = {value.start, value.End() - value.start};

    uint32_t pos = tbs.Contents();
    const uint32_t end = tbs.End();
    Tlv t;
    auto next = [&](Tlv* out) { return pos < end && ReadTlv(der_, pos, end, out); };
    auto span = [](const Tlv& x) { return Span{x.start, x.End() - x.start}; };
    if (!next(&t)) {
        return corrupt("an empty tbsCertList");
    }
    if (t.tag == kInteger) {
        version_ = span(t);
        pos = t.End();
        if (!next(&t)) {
            return corrupt("no signature algorithm");
        }
    }
    if (t.tag != kSequence) {
        return corrupt("its signature algorithm");
    }
    signature_ = span(t);
    pos = t.End();
    if (!next(&t) || t.tag != kSequence) {
        return corrupt("its issuer");
    }
    issuer_ = span(t);
    pos = t.End();
    if (!next(&t) || (t.tag != kUtcTime && t.tag != kGeneralizedTime)) {
        return corrupt("its thisUpdate");
    }
    thisUpdate_ = span(t);
    pos = t.End();
    Span entries;
    if (next(&t) && (t.tag == kUtcTime || t.tag == kGeneralizedTime)) {
        nextUpdate_ = span(t);
        pos = t.End();
    }
    if (next(&t) && t.tag == kSequence) {
        entries = {t.Contents(), t.length};
        pos = t.End();
    }
    if (next(&t) && t.tag == kExtensions) {
        extensions_ = span(t);
        pos = t.End();
    }
    if (pos != end) {
        return corrupt("unexpected fields in tbsCertList");
    }
    if (!IndexEntries(entries, why)) {
        return false;
    }
    // The head is a view without entries: OpenSSL reads its name, times and extensions.
    const std::vector<uint8_t> head = Assemble({});
    const unsigned char* p = head.data();
    head_.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(head.size())));
    ERR_clear_error();
    if (!head_ || p != head.data() + head.size()) {
        return corrupt("its name, times or extensions cannot be decoded");
    }
    return true;
}

// revokedCertificates ::= SEQUENCE OF SEQUENCE { userCertificate INTEGER, revocationDate
//     Time, crlEntryExtensions Extensions OPTIONAL }
bool IndexedCrl::IndexEntries(Span entries, std::string* why) {
    const uint32_t end = entries.offset + entries.length;
    uint32_t pos = entries.offset;
    auto corrupt = [&](const char* what) {
        *why = "no revocation list: entry " + std::to_string(index_.size() + 1) + ", " + what;
        return false;
    };
    size_t count = 0;
    for (uint32_t at = pos; at < end; ++count) {
        Tlv entry;
        if (!ReadTlv(der_, at, end, &entry)) {
            break;
        }
        at = entry.End();
    }
    index_.reserve(count);
    while (pos < end) {
        Tlv entry, serial, date, extensions;
        if (!ReadTlv(der_, pos, end, &entry) || entry.tag != kSequence) {
            return corrupt("not a SEQUENCE");
        }
        if (!ReadTlv(der_, entry.Contents(), entry.End(), &serial) || serial.tag != kInteger ||
            serial.length == 0 || !ReadTlv(der_, serial.End(), entry.End(), &date) ||
            (date.tag != kUtcTime && date.tag != kGeneralizedTime)) {
            return corrupt("its serial number or date");
        }
        bool everyView = false;
        bool changesIssuer = false;
        if (date.End() != entry.End()) {
            if (!ReadTlv(der_, date.End(), entry.End(), &extensions) ||
                extensions.tag != kSequence || extensions.End() != entry.End()) {
                return corrupt("its extensions");
            }
            int issuers = 0;
            int reasons = 0;
            for (uint32_t at = extensions.Contents(); at < extensions.End();) {
                Tlv extension, oid, field;
                if (!ReadTlv(der_, at, extensions.End(), &extension) ||
                    extension.tag != kSequence ||
                    !ReadTlv(der_, extension.Contents(), extension.End(), &oid) ||
                    oid.tag != kOid || !ReadTlv(der_, oid.End(), extension.End(), &field)) {
                    return corrupt("an extension");
                }
                bool critical = false;
                if (field.tag == kBoolean) {
                    critical = field.length == 1 && der_[field.Contents()] != 0;
                    if (!ReadTlv(der_, field.End(), extension.End(), &field)) {
                        return corrupt("an extension");
                    }
                }
                if (field.tag != kOctetString || field.End() != extension.End()) {
                    return corrupt("an extension");
                }
                const uint8_t* valueAt = der_.data() + field.Contents();
                if (SameOid(der_, oid, kCertificateIssuerOid, sizeof kCertificateIssuerOid)) {
                    ++issuers;
                    changesIssuer = true;
                    const unsigned char* p = valueAt;
                    GENERAL_NAMES* names = d2i_GENERAL_NAMES(nullptr, &p, field.length);
                    // A name OpenSSL cannot read makes the list invalid as a whole.
                    everyView = everyView || names == nullptr;
                    GENERAL_NAMES_free(names);
                    ERR_clear_error();
                } else {
                    if (SameOid(der_, oid, kReasonOid, sizeof kReasonOid)) {
                        ++reasons;
                        Tlv reason;
                        everyView = everyView ||
                                    !ReadTlv(der_, field.Contents(), field.End(), &reason) ||
                                    reason.tag != kEnumerated || reason.End() != field.End();
                    }
                    everyView = everyView || critical;
                }
                at = extension.End();
            }
            everyView = everyView || issuers > 1 || reasons > 1;
        }
        if (everyView) {
            critical_.push_back(entry.start);
        }
        if (changesIssuer) {
            issuerChanges_.push_back(entry.start);
        }
        index_.push_back(entry.start);
        pos = entry.End();
    }
    // Lists come sorted by serial as a rule. One that is not is sorted on a short key first
    // (the serial's length and first three bytes, beside the entry's offset), each run of
    // equal keys then on the serials whole: a million entries sort in a moment and in a
    // fifth of the list's size.
    auto less = [this](uint32_t a, uint32_t b) {
        const int c = CompareSerials(SerialAt(a), SerialAt(b));
        return c < 0 || (c == 0 && a < b);
    };
    if (!std::is_sorted(index_.begin(), index_.end(), less)) {
        std::vector<uint64_t> keyed;
        keyed.reserve(index_.size());
        for (const uint32_t at : index_) {
            const auto [bytes, length] = SerialAt(at);
            uint64_t key = static_cast<uint64_t>(std::min<size_t>(length, 0xFF)) << 24;
            for (size_t i = 0; i < 3 && i < length; ++i) {
                key |= static_cast<uint64_t>(bytes[i]) << (16 - 8 * i);
            }
            keyed.push_back(key << 32 | at);
        }
        std::sort(keyed.begin(), keyed.end());
        for (size_t i = 0; i < keyed.size(); ++i) {
            index_[i] = static_cast<uint32_t>(keyed[i]);
        }
        for (size_t run = 0; run < keyed.size();) {
            size_t end = run + 1;
            while (end < keyed.size() && keyed[end] >> 32 == keyed[run] >> 32) {
                ++end;
            }
            if (end - run > 1) {
                std::sort(index_.begin() + static_cast<ptrdiff_t>(run),
                          index_.begin() + static_cast<ptrdiff_t>(end), less);
            }
            run = end;
        }
    }
    return true;
}

std::pair<const uint8_t*, size_t> IndexedCrl::SerialAt(uint32_t entryAt) const {
    Tlv entry, serial;
    ReadTlv(der_, entryAt, static_cast<uint32_t>(der_.size()), &entry);
    ReadTlv(der_, entry.Contents(), entry.End(), &serial);
    return Canonical(der_.data() + serial.Contents(), serial.length);
}

std::vector<uint32_t> IndexedCrl::Find(const uint8_t* serial, size_t length) const {
    const auto wanted = Canonical(serial, length);
    auto it = std::lower_bound(index_.begin(), index_.end(), wanted,
                               [&](uint32_t at, const std::pair<const uint8_t*, size_t>& w) {
                                   return CompareSerials(SerialAt(at), w) < 0;
                               });
    std::vector<uint32_t> found;
    for (; it != index_.end() && CompareSerials(SerialAt(*it), wanted) == 0; ++it) {
        found.push_back(*it);
    }
    return found;
}

std::vector<uint8_t> IndexedCrl::Assemble(const std::vector<uint32_t>& entries) const {
    auto append = [this](std::vector<uint8_t>& out, Span s) {
        out.insert(out.end(), der_.begin() + s.offset, der_.begin() + s.offset + s.length);
    };
    std::vector<uint8_t> listed;
    for (const uint32_t at : entries) {
        Tlv entry;
        ReadTlv(der_, at, static_cast<uint32_t>(der_.size()), &entry);
        append(listed, {entry.start, entry.End() - entry.start});
    }
    std::vector<uint8_t> fields;
    for (const Span& s : {version_, signature_, issuer_, thisUpdate_, nextUpdate_}) {
        append(fields, s);
    }
    if (!listed.empty()) {
        AppendDerHeader(fields, kSequence, listed.size());
        fields.insert(fields.end(), listed.begin(), listed.end());
    }
    append(fields, extensions_);
    std::vector<uint8_t> body;
    AppendDerHeader(body, kSequence, fields.size());
    body.insert(body.end(), fields.begin(), fields.end());
    append(body, outerAlgorithm_);
    append(body, signatureValue_);
    std::vector<uint8_t> out;
    AppendDerHeader(out, kSequence, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool IndexedCrl::ExpiredAt(time_t at) const {
    const ASN1_TIME* next = NextUpdate();
    if (next == nullptr) {
        return false;
    }
    time_t when = at != 0 ? at : std::time(nullptr);
    return X509_cmp_time(next, &when) <= 0;
}

bool IndexedCrl::Lists(const ASN1_INTEGER* serial) const {
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_INTEGER(serial, &der);
    std::vector<uint8_t> encoded(der, der + std::max(n, 0));
    OPENSSL_free(der);
    Tlv t;
    return n > 0 && ReadTlv(encoded, 0, static_cast<uint32_t>(encoded.size()), &t) &&
           !Find(encoded.data() + t.Contents(), t.length).empty();
}

X509CrlPtr IndexedCrl::ViewFor(const ASN1_INTEGER* serial) const {
    unsigned char* der = nullptr;
    const int n = serial != nullptr ? i2d_ASN1_INTEGER(serial, &der) : 0;
    std::vector<uint8_t> encoded(der, der + std::max(n, 0));
    OPENSSL_free(der);
    std::vector<uint32_t> entries;
    Tlv t;
    if (n > 0 && ReadTlv(encoded, 0, static_cast<uint32_t>(encoded.size()), &t)) {
        entries = Find(encoded.data() + t.Contents(), t.length);
    }
    // An entry takes the certificate issuer of the last entry before it that names one.
    const size_t own = entries.size();
    for (size_t i = 0; i < own; ++i) {
        auto before = std::lower_bound(issuerChanges_.begin(), issuerChanges_.end(), entries[i]);
        if (before != issuerChanges_.begin()) {
            entries.push_back(*std::prev(before));
        }
    }
    if (!critical_.empty()) {
        entries.push_back(critical_.front());
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    const std::vector<uint8_t> view = Assemble(entries);
    const unsigned char* p = view.data();
    X509CrlPtr out(d2i_X509_CRL(nullptr, &p, static_cast<long>(view.size())));
    ERR_clear_error();
    return out;
}

void IndexedCrl::SetFile(const CrlFile& file) const {
    std::lock_guard<std::mutex> hold(lock_);
    file_ = file;
}

bool IndexedCrl::VerifiedBy(EVP_PKEY* key) const {
    if (key == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& known : verified_) {
        if (EVP_PKEY_eq(known.get(), key) == 1) {
            return true;
        }
    }
    for (const auto& known : refused_) {
        if (EVP_PKEY_eq(known.get(), key) == 1) {
            return false;
        }
    }
    ERR_clear_error();
    const bool ok = CheckSignature(key);
    auto& kept = ok ? verified_ : refused_;
    if (ok || refused_.size() < kRefusedKept) {
        kept.push_back(Share(key));
    }
    return ok;
}

// The signature over the tbsCertList as it stands in the encoding, without a copy of it.
bool IndexedCrl::CheckSignature(EVP_PKEY* key) const {
    // As X509_CRL_verify: both algorithm fields must agree.
    const Span a = signature_;
    const Span b = outerAlgorithm_;
    if (a.length != b.length ||
        std::memcmp(der_.data() + a.offset, der_.data() + b.offset, a.length) != 0) {
        return false;
    }
    const unsigned char* p = der_.data() + a.offset;
    OpenSslPtr<X509_ALGOR, X509_ALGOR_free> algorithm(d2i_X509_ALGOR(nullptr, &p, a.length));
    p = der_.data() + signatureValue_.offset;
    OpenSslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> value(
        d2i_ASN1_BIT_STRING(nullptr, &p, signatureValue_.length));
    if (!algorithm || !value || (value->flags & 0x07) != 0) {  // no unused bits
        ERR_clear_error();
        return false;
    }
    const unsigned char* tbs = der_.data() + tbs_.offset;
    int digestNid = NID_undef;
    int keyNid = NID_undef;
    bool ok = false;
    if (OBJ_find_sigid_algs(OBJ_obj2nid(algorithm->algorithm), &digestNid, &keyNid) == 1 &&
        digestNid != NID_undef) {
        const EVP_MD* md = EVP_get_digestbynid(digestNid);
        EvpMdCtxPtr verify(EVP_MD_CTX_new());
        ok = md != nullptr && verify && EVP_PKEY_is_a(key, OBJ_nid2sn(keyNid)) == 1 &&
             EVP_DigestVerifyInit(verify.get(), nullptr, md, nullptr, key) == 1 &&
             EVP_DigestVerify(verify.get(), value->data, static_cast<size_t>(value->length), tbs,
                              tbs_.length) == 1;
    } else {
        // Algorithms with parameters of their own (RSA-PSS): OpenSSL's general path, which
        // encodes the signed part once more.
        OpenSslPtr<ASN1_TYPE, ASN1_TYPE_free> signedPart(ASN1_TYPE_new());
        ASN1_STRING* bytes = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
        if (signedPart && bytes != nullptr && ASN1_STRING_set(bytes, tbs, tbs_.length) == 1) {
            ASN1_TYPE_set(signedPart.get(), V_ASN1_SEQUENCE, bytes);
            bytes = nullptr;
            ok = ASN1_item_verify(ASN1_ITEM_rptr(ASN1_ANY), algorithm.get(), value.get(),
                                  signedPart.get(), key) == 1;
        }
        ASN1_STRING_free(bytes);
    }
    ERR_clear_error();
    return ok;
}

}  // namespace zorp1
