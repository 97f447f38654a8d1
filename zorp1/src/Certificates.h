// Certificate helpers shared by every part of the library: the one subject-DN form, key
// usage, serial numbers, reading certificate files, and the CertificateEntry records that
// results hand out.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OpenSslPtr.h"
#include "zorp1/zorp1.h"

namespace zorp1 {

struct Context;

// "CN=Ivanov Ivan,O=Alpha,C=RU": the most specific component first, joined by "," without
// blanks, SHORT=value with the short names CN SN GN C ST L STREET O OU T OGRN OGRNIP SNILS
// INN DC EMAIL UNSTRUCTUREDNAME UNSTRUCTUREDADDRESS (other attributes as dotted OIDs),
// values in UTF-8 as they are, multi-valued components joined by "+", control characters
// written as \xNN.
std::string FormatDistinguishedName(const X509_NAME* name);

// One attribute of a name as FormatDistinguishedName writes it: short name (or dotted OID)
// and value; `samePart` when it belongs to the component of the attribute before it.
struct NameComponent {
    std::string name;
    std::string value;
    bool samePart = false;
};
// The attributes in written order: the most specific component first.
std::vector<NameComponent> NameComponents(const X509_NAME* name);
// The short names of the written form, in the order of the configuration program's table.
const std::vector<std::string>& ShortNames();

// Bytes as upper-case hexadecimal, two digits each.
std::string HexText(const unsigned char* data, size_t size);

// A certificate's or list's time as OpenSSL prints it: "Mar  5 09:05:07 2024 GMT".
std::string TimeText(const ASN1_TIME* t);

// Upper-case hexadecimal with an even number of digits.
std::string SerialText(const X509* cert);
std::string SerialText(const ASN1_INTEGER* serial);

// KeyUsage as QCERT_KU_* (bit n = named bit n); QCERT_KU_UNRESTRICTED without the extension.
uint8_t KeyUsageByte(X509* cert);
// Key encipherment, data encipherment or key agreement allowed.
bool AllowsEncryption(X509* cert);
// QCERT_KEY_*, 0 for other key types.
uint32_t KeyTypeOf(X509* cert);

// Reads one certificate, PEM or DER.
X509Ptr ReadCertificateFile(const std::filesystem::path& path, uint32_t* code);
// Reads every certificate of a PEM file (several) or a DER file (one).
std::vector<X509Ptr> ReadCertificates(const std::filesystem::path& path);
// The certificates of PEM text (several) or of a DER encoding (one).
std::vector<X509Ptr> ParseCertificates(const std::vector<uint8_t>& bytes);

// Certificates handed over as their encoding call after call (a rule's recipients): each
// decoded once, since decoding a certificate and its key costs more than encrypting a small
// file for it.
class DecodedCertificates {
  public:
    // A reference of its own to the one certificate the bytes encode whole; NULL otherwise.
    X509Ptr Decode(const unsigned char* der, size_t length);

  private:
    // A handful of recipients per rule; past this many, the oldest make room.
    static constexpr size_t kKept = 64;
    std::deque<std::pair<std::string, X509Ptr>> known_;
};

// Runs a prepared chain check: QCERT_OK, or the code of what failed (revoked, outside its
// validity, untrusted) with OpenSSL's reason.
uint32_t VerifyChain(X509_STORE_CTX* verify, std::string* reason);

// The records of one result and the memory they point into. Handed out with Release():
// the array's first record owns the set, and Free() takes it back from there.
class CertificateRecords {
  public:
    CertificateRecords() = default;
    CertificateRecords(const CertificateRecords&) = delete;
    CertificateRecords& operator=(const CertificateRecords&) = delete;

    // Fills the next record from a certificate; false when out of memory.
    bool Add(X509* cert);
    size_t Size() const { return entries_.size(); }

    // The array for a result block; the records then own this object. NULL when empty
    // (and the object stays with the caller).
    static CertificateEntry* Release(std::unique_ptr<CertificateRecords> records);
    // Frees the set that owns `entries` (as handed out by Release); NULL is allowed.
    static void Free(CertificateEntry* entries);

  private:
    char* Keep(std::string text);

    std::vector<CertificateEntry> entries_;
    std::deque<std::string> texts_;
    std::deque<std::vector<uint8_t>> bytes_;
    std::deque<std::vector<char*>> oidArrays_;
};

}  // namespace zorp1
