// Certificate helpers: the DN form, key usage, serials, files and result records.
#include "Certificates.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/Text.h"

namespace zorp1 {
namespace {

struct ShortName {
    int nid;
    const char* name;
};

// These spellings go into the subject and issuer texts that CertificateStore uses as search keys,
// so a changed name changes what BySubject must be given. The order is the one ShortNames returns.
constexpr ShortName kShortNames[] = {
    {NID_commonName, "CN"},
    {NID_surname, "SN"},
    {NID_givenName, "GN"},
    {NID_countryName, "C"},
    {NID_stateOrProvinceName, "ST"},
    {NID_localityName, "L"},
    {NID_streetAddress, "STREET"},
    {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"},
    {NID_title, "T"},
    {NID_OGRN, "OGRN"},
    {NID_OGRNIP, "OGRNIP"},
    {NID_SNILS, "SNILS"},
    {NID_INN, "INN"},
    {NID_domainComponent, "DC"},
    {NID_pkcs9_emailAddress, "EMAIL"},
    {NID_pkcs9_unstructuredName, "UNSTRUCTUREDNAME"},
    {NID_pkcs9_unstructuredAddress, "UNSTRUCTUREDADDRESS"},
};

std::string AttributeName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    for (const auto& s : kShortNames) {
        if (s.nid == nid) {
            return s.name;
        }
    }
    char oid[128];
    // The last argument asks for the number even where OpenSSL knows a name.
    OBJ_obj2txt(oid, sizeof oid, object, 1);
    return oid;
}

// Converts whatever string type the certificate uses to UTF-8. A value that cannot be converted
// becomes empty, so its component still appears, as in "CN=".
std::string AttributeValue(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) {
        return {};
    }
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return daskel::platform::EscapeControls(text);
}

// X509_get_key_usage keeps the DER bit string's first byte (named bit 0 = 0x80).
uint8_t ReverseBits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        // Bit i moves to bit 7 - i: keyEncipherment, 0x20, is bit 5 and becomes 0x04.
        if (b & (1u << i)) {
            r |= static_cast<uint8_t>(0x80u >> i);
        }
    }
    return r;
}

// `ok` tells an empty file, which is true with no bytes, from one that could not be opened or
// read.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (!in) {
        *ok = false;
        return bytes;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    *ok = !in.bad();
    return bytes;
}

}  // namespace

std::vector<NameComponent> NameComponents(const X509_NAME* name) {
    // Components from the last encoded (the most specific) to the first; the values of a
    // multi-valued component in their encoded order.
    std::vector<std::vector<const X509_NAME_ENTRY*>> parts;
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        // Entries with the same set number belong to one multi-valued component and share a group;
        // a new number opens the next group.
        if (parts.empty() || X509_NAME_ENTRY_set(entry) != previousSet) {
            parts.emplace_back();
        }
        previousSet = X509_NAME_ENTRY_set(entry);
        parts.back().push_back(entry);
    }
    std::vector<NameComponent> out;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        for (size_t i = 0; i < part->size(); ++i) {
            const X509_NAME_ENTRY* entry = (*part)[i];
            // The flag is false for the first value of a group, so the formatter starts a new
            // component there and joins the others to it.
            out.push_back({AttributeName(X509_NAME_ENTRY_get_object(entry)),
                           AttributeValue(X509_NAME_ENTRY_get_data(entry)), i > 0});
        }
    }
    return out;
}

// A name encoded as C=RU, O=X and then CN=A together with SN=B is written "CN=A+SN=B,O=X,C=RU".
// The text serves for display and as a search key, so the order and separators matter to both.
std::string FormatDistinguishedName(const X509_NAME* name) {
    std::string out;
    for (const auto& c : NameComponents(name)) {
        if (!out.empty()) {
            out += c.samePart ? "+" : ",";
        }
        out += c.name + "=" + c.value;
    }
    return out;
}

const std::vector<std::string>& ShortNames() {
    // Built on the first call and kept, so the returned reference stays good for later use.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& s : kShortNames) {
            v.push_back(s.name);
        }
        return v;
    }();
    return names;
}

std::string HexText(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string SerialText(const X509* cert) {
    return SerialText(X509_get0_serialNumber(cert));
}

// The digits are padded without the sign, which is put back last: zero comes from OpenSSL as "0"
// and becomes "00", and minus ten becomes "-0A". Empty when the number cannot be converted.
std::string SerialText(const ASN1_INTEGER* serial) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (bn == nullptr) {
        return {};
    }
    char* hex = BN_bn2hex(bn);
    BN_free(bn);
    std::string text = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
    // Whole octets, the sign kept: -0A is not 0A.
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        text.erase(0, 1);
    }
    if (text.size() % 2 != 0) {
        text.insert(0, "0");
    }
    return negative ? "-" + text : text;
}

// A certificate without the key usage extension gets QCERT_KU_UNRESTRICTED, which keeps it apart
// from one whose extension is there.
uint8_t KeyUsageByte(X509* cert) {
    if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0) {
        return QCERT_KU_UNRESTRICTED;
    }
    // The mask drops decipherOnly, the ninth named bit, which lies in the second byte.
    return ReverseBits(static_cast<uint8_t>(X509_get_key_usage(cert) & 0xFF));
}

bool AllowsEncryption(X509* cert) {
    return (KeyUsageByte(cert) & QCERT_KU_ENCRYPTION) != 0;
}

// Zero covers both a key that cannot be read and an algorithm without a code here. The key is
// borrowed from the certificate and must not be freed.
uint32_t KeyTypeOf(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) {
        return 0;
    }
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS:
            return QCERT_KEY_RSA;
        case EVP_PKEY_EC:
            return QCERT_KEY_EC;
        case NID_id_GostR3410_2012_256:
            return QCERT_KEY_GOST2012_256;
        case NID_id_GostR3410_2012_512:
            return QCERT_KEY_GOST2012_512;
        default:
            return 0;
    }
}

// Tries PEM, then DER from the start of the same bytes, and returns only the first certificate.
// The code separates a file that cannot be read from one that holds no readable certificate.
X509Ptr ReadCertificateFile(const std::filesystem::path& path, uint32_t* code) {
    bool ok = false;
    const std::vector<uint8_t> bytes = ReadFileBytes(path, &ok);
    if (!ok) {
        *code = QCERT_E_CERT_FILE;
        return nullptr;
    }
    // The BIO reads straight from `bytes` without a copy, so the vector must outlive it.
    BioPtr pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    X509Ptr cert(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        const unsigned char* p = bytes.data();
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    }
    *code = cert ? QCERT_OK : QCERT_E_CERT_CORRUPT;
    return cert;
}

std::vector<X509Ptr> ReadCertificates(const std::filesystem::path& path) {
    bool ok = false;
    const std::vector<uint8_t> bytes = ReadFileBytes(path, &ok);
    // An unreadable file looks the same as one without certificates.
    return ok ? ParseCertificates(bytes) : std::vector<X509Ptr>{};
}

std::vector<X509Ptr> ParseCertificates(const std::vector<uint8_t>& bytes) {
    std::vector<X509Ptr> out;
    // An empty vector may have a null data pointer, which BIO_new_mem_buf refuses.
    if (bytes.empty()) {
        return out;
    }
    BioPtr pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // Keeps the order of the file, on which the positions stored by CertificateStore depend. A
    // damaged block ends the loop, and the certificates before it are kept.
    while (X509* cert = PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)) {
        out.emplace_back(cert);
    }
    // DER is tried only when no PEM certificate was found, and gives at most one.
    if (out.empty()) {
        const unsigned char* p = bytes.data();
        if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) {
            out.emplace_back(cert);
        }
    }
    // The end of the PEM data, or a file that is no certificate, leaves an error queued.
    ERR_clear_error();
    return out;
}

std::string TimeText(const ASN1_TIME* t) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    char* data = nullptr;
    if (t == nullptr || !bio || ASN1_TIME_print(bio.get(), t) != 1) {
        ERR_clear_error();
        return "?";
    }
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The BIO's buffer has no terminating null, so the length must be passed.
    return std::string(data, static_cast<size_t>(n));
}

uint32_t VerifyChain(X509_STORE_CTX* verify, std::string* reason) {
    // Only 1 is success; zero and negative results both go through the mapping below. `reason` is
    // written only on failure.
    if (X509_verify_cert(verify) == 1) {
        return QCERT_OK;
    }
    const int err = X509_STORE_CTX_get_error(verify);
    *reason = X509_verify_cert_error_string(err);
    ERR_clear_error();
    switch (err) {
        case X509_V_ERR_CERT_REVOKED:
            return QCERT_E_CERT_REVOKED;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        // Applies to any certificate of the chain, not just the first.
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return QCERT_E_CERT_NOT_VALID;
        // A list that is there and cannot tell: the status is unknown, whatever the chain.
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
            return QCERT_E_REVOCATION_UNKNOWN;
        default:
            return QCERT_E_CHAIN_UNTRUSTED;
    }
}

// Remembers the last kKept encodings, so repeated certificates are parsed once. Returned objects
// are shared with the cache and with earlier callers, so a change to one would show in all of
// them.
X509Ptr DecodedCertificates::Decode(const unsigned char* der, size_t length) {
    const std::string_view bytes(reinterpret_cast<const char*>(der), length);
    for (const auto& [encoding, cert] : known_) {
        if (encoding == bytes) {
            // One reference for the caller, beside the one the cache keeps.
            X509_up_ref(cert.get());
            return X509Ptr(cert.get());
        }
    }
    const unsigned char* p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
    // d2i_X509 leaves p behind the last byte it used, so 900 bytes of certificate in a 901-byte
    // buffer are refused.
    if (!cert || p != der + length) {
        return nullptr;
    }
    // The oldest entry leaves, even if it was just used. Only the cache's reference goes; callers
    // keep theirs.
    if (known_.size() == kKept) {
        known_.pop_front();
    }
    X509_up_ref(cert.get());
    known_.emplace_back(std::string(bytes), X509Ptr(cert.get()));
    return cert;
}

// The pointer leads to the string's own buffer, which for a short text lies inside the string
// object. texts_ must therefore not move its elements as it grows.
char* CertificateRecords::Keep(std::string text) {
    texts_.push_back(std::move(text));
    return texts_.back().data();
}

// Fills one record whose pointers lead into storage of this object. On failure no entry is added,
// though texts and bytes already kept remain until the records are freed.
bool CertificateRecords::Add(X509* cert) {
    CertificateEntry e{};
    e.Issuer = Keep(FormatDistinguishedName(X509_get_issuer_name(cert)));
    e.Subject = Keep(FormatDistinguishedName(X509_get_subject_name(cert)));
    e.SerialNumber = Keep(SerialText(cert));
    e.SerialText = e.SerialNumber;

    const int derLength = i2d_X509(cert, nullptr);
    if (derLength <= 0) {
        return false;
    }
    auto& der = bytes_.emplace_back(static_cast<size_t>(derLength));
    // i2d_X509 moves the pointer it is given, so it gets a copy and e.Der is taken from the
    // buffer.
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    e.Der = der.data();
    e.DerLength = static_cast<uint32_t>(derLength);
    e.KeyType = KeyTypeOf(cert);
    int days = 0;
    int seconds = 0;
    // Validity as Unix time: the difference from the epoch.
    ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
    if (epoch != nullptr) {
        if (ASN1_TIME_diff(&days, &seconds, epoch, X509_get0_notBefore(cert)) == 1) {
            // One day and 60 seconds after the epoch give 86460. The cast comes first because
            // 25000 days times 86400 is already too large for an int. If the difference cannot be
            // computed, the field stays zero.
            e.NotBefore = static_cast<int64_t>(days) * 86400 + seconds;
        }
        if (ASN1_TIME_diff(&days, &seconds, epoch, X509_get0_notAfter(cert)) == 1) {
            e.NotAfter = static_cast<int64_t>(days) * 86400 + seconds;
        }
        ASN1_TIME_free(epoch);
    }
    e.KeyUsage = KeyUsageByte(cert);

    auto& id = bytes_.emplace_back(20);
    unsigned int idLength = 0;
    if (X509_digest(cert, EVP_sha1(), id.data(), &idLength) != 1) {
        return false;
    }
    e.Id = id.data();
    e.IdLength = idLength;

    // Extended key usages come first, then policies, in one list with no mark between them.
    auto& oids = oidArrays_.emplace_back();
    char oid[128];
    if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
            X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr))) {
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
            OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku, i), 1);
            oids.push_back(Keep(oid));
        }
        EXTENDED_KEY_USAGE_free(eku);
    }
    if (auto* policies = static_cast<CERTIFICATEPOLICIES*>(
            X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr))) {
        for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) {
            OBJ_obj2txt(oid, sizeof oid, sk_POLICYINFO_value(policies, i)->policyid, 1);
            oids.push_back(Keep(oid));
        }
        CERTIFICATEPOLICIES_free(policies);
    }
    e.OidCount = static_cast<uint32_t>(oids.size());
    // Taken after the last push_back, since growth may move the array.
    e.Oids = oids.empty() ? nullptr : oids.data();
    entries_.push_back(e);
    return true;
}

// Gives the whole object to the caller through the first entry's Owner; the array must go back
// through Free. With no entries the records are destroyed here and the result is null. No entry
// may be added afterwards, as growth could move the array.
CertificateEntry* CertificateRecords::Release(std::unique_ptr<CertificateRecords> records) {
    if (!records || records->entries_.empty()) {
        return nullptr;
    }
    CertificateEntry* entries = records->entries_.data();
    entries[0].Owner = records.release();
    return entries;
}

// Needs the exact pointer that Release returned, because only the first entry's Owner is set.
// Texts, encodings and the array itself go together, so no pointer taken from an entry may be used
// afterwards.
void CertificateRecords::Free(CertificateEntry* entries) {
    if (entries != nullptr) {
        std::unique_ptr<CertificateRecords> owner(
            static_cast<CertificateRecords*>(entries[0].Owner));
    }
}

}  // namespace zorp1
