// A revocation list as the library holds it: its encoding, kept whole, and an index of its
// entries by serial number. Decoded by OpenSSL, a list of a million entries costs ten times
// its size in memory, and every chain check verifies its signature again; held this way it
// costs a tenth more than its encoding, its signature is verified once per key, and a chain
// check gets a copy of the list that holds only the entries of the certificate it asks about
// (a view), which OpenSSL judges in full except for the signature, already checked.
#pragma once

#include <openssl/x509v3.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "OpenSslPtr.h"

namespace zorp1 {

class IndexedCrl;
using CrlRef = std::shared_ptr<const IndexedCrl>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;

// Where a list was read from or stored: the file and what identifies its content, so that
// a folder read again takes an unchanged file without reading it.
struct CrlFile {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;

    bool Same(const CrlFile& other) const {
        return path == other.path && device == other.device && inode == other.inode &&
               size == other.size && modifiedNs == other.modifiedNs;
    }
    // The identity of the file now at `path`; false when it cannot be had.
    static bool Of(const std::filesystem::path& path, CrlFile* out);
};

// How far a list's thisUpdate may lie ahead of the local clock: clocks of CAs and hosts
// differ by that much; a list dated further ahead tells of a clock gone wrong.
inline constexpr time_t kCrlClockSkew = 5 * 60;

class IndexedCrl {
  public:
    // The list of one DER or BER encoding (read as OpenSSL reads it), or NULL with why not in
    // `why` when not even its issuer, times and extensions can be read. A list that can be
    // read so far but not used as a whole says why in Defect().
    static CrlRef Parse(std::vector<uint8_t> encoding, std::string* why);

    // Why the list as a whole cannot be used (an entry that cannot be decoded, a serial not
    // minimally encoded, signature algorithm fields that differ, an extension that cannot be
    // decoded), as OpenSSL refuses to read it; empty when it can be used.
    const std::string& Defect() const { return defect_; }

    // The list without its entries: issuer, times, extensions.
    X509_CRL* Head() const { return head_.get(); }
    const X509_NAME* Issuer() const { return X509_CRL_get_issuer(head_.get()); }
    const ASN1_TIME* LastUpdate() const { return X509_CRL_get0_lastUpdate(head_.get()); }
    // NULL when the list names no next update.
    const ASN1_TIME* NextUpdate() const { return X509_CRL_get0_nextUpdate(head_.get()); }
    // True when the list names a next update that lies before `at` (0: now).
    bool ExpiredAt(time_t at) const;
    // True when its thisUpdate lies more than kCrlClockSkew after `now`.
    bool DatedAhead(time_t now) const;
    const std::vector<uint8_t>& Der() const { return der_; }
    size_t Entries() const { return index_.size(); }

    // What the list covers.
    // A delta list (deltaCRLIndicator): the changes since the complete list BaseNumber().
    bool IsDelta() const { return baseNumber_ != nullptr; }
    const ASN1_INTEGER* BaseNumber() const { return baseNumber_.get(); }
    const ASN1_INTEGER* Number() const { return number_.get(); }  // cRLNumber; NULL: none
    bool NamesFreshest() const { return freshest_; }              // freshestCRL
    // Its issuingDistributionPoint; NULL when it covers every certificate of its issuer.
    const ISSUING_DIST_POINT* Scope() const { return scope_.get(); }
    // The part of the issuer's certificates it speaks of, as a key: lists with equal keys
    // replace each other, lists with different keys stand side by side.
    const std::vector<uint8_t>& ScopeKey() const { return scopeKey_; }
    // True when the list covers `cert` (issued by its issuer): its issuingDistributionPoint,
    // when it has one, names one of the certificate's distribution points and the kind of
    // certificate it is; a list of some reasons only, or of other issuers, covers none here.
    bool Covers(X509* cert) const;
    // True when `cert` lies in the part its issuingDistributionPoint names (kind of
    // certificate, distribution point), whatever reasons or issuers it names.
    bool MayCover(X509* cert) const { return InScope(cert, true); }
    // The key identifier the list names for the key that signed it; empty when none.
    std::vector<uint8_t> KeyId() const;
    // The issuers its entries name besides its own (certificateIssuer, an indirect list).
    const std::vector<X509NamePtr>& EntryIssuers() const { return entryIssuers_; }

    // True when `key` verifies the list's signature; each key is tried once.
    bool VerifiedBy(EVP_PKEY* key) const;

    // The list as a check of `serial` needs it: the head with that serial's entries (none with
    // `withoutEntries`) and any entry that changes how the list reads as a whole, with the
    // list's signature, which does not verify it; NULL when out of memory.
    X509CrlPtr ViewFor(const ASN1_INTEGER* serial, bool withoutEntries = false) const;
    // True when an entry names `serial`.
    bool Lists(const ASN1_INTEGER* serial) const;
    // The reason code (CRL_REASON_*) of the entry that names `serial`: CRL_REASON_NONE for an
    // entry without one; false when no entry names it.
    bool ListedReason(const ASN1_INTEGER* serial, int* reason) const;

    // The file the list was read from or stored as, when any.
    const CrlFile& File() const { return file_; }
    void SetFile(const CrlFile& file) const;

  private:
    struct Span {
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    IndexedCrl() = default;

    bool Split(std::string* why);
    void IndexEntries(Span entries);
    bool ReadScope(std::string* why);
    bool InScope(X509* cert, bool anyReasonOrIssuer) const;
    // True when one of `names` is the list's issuer.
    bool Names(const GENERAL_NAMES* names) const;
    // The serial number of the entry at `entryAt`, as its content octets.
    std::pair<const uint8_t*, size_t> SerialAt(uint32_t entryAt) const;
    // The entries equal to the serial's content octets, in list order.
    std::vector<uint32_t> Find(const uint8_t* serial, size_t length) const;
    std::vector<uint32_t> Find(const ASN1_INTEGER* serial) const;
    std::vector<uint8_t> Assemble(const std::vector<uint32_t>& entries) const;
    bool CheckSignature(EVP_PKEY* key) const;
    using AlgorithmPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
    // The signature algorithm inside the signed part.
    AlgorithmPtr InnerAlgorithm() const;

    std::vector<uint8_t> der_;
    // The signed part as it was encoded, when that was BER (the list is held as DER): the
    // signature is over those bytes.
    std::vector<uint8_t> signedBer_;
    X509CrlPtr head_;
    std::string defect_;
    // The parts of the encoding a view is made of.
    Span tbs_, version_, signature_, issuer_, thisUpdate_, nextUpdate_, extensions_;
    Span outerAlgorithm_, signatureValue_;
    // Offsets of the entries, sorted by serial.
    std::vector<uint32_t> index_;
    // Entries that every view carries: those with a critical extension the list as a whole
    // answers for, and those whose certificateIssuer extension the entries after them inherit.
    std::vector<uint32_t> critical_;
    std::vector<uint32_t> issuerChanges_;
    std::vector<X509NamePtr> entryIssuers_;

    OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free> number_;
    OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free> baseNumber_;
    OpenSslPtr<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free> scope_;
    std::vector<uint8_t> scopeKey_;
    bool freshest_ = false;

    mutable std::mutex lock_;
    mutable std::vector<EvpPkeyPtr> verified_;
    mutable std::vector<EvpPkeyPtr> refused_;
    mutable CrlFile file_;
};

// The issuer and thisUpdate at the start of a list's encoding, also of one cut short or of
// which only the start was read.
bool ReadListHead(const uint8_t* bytes, size_t size, X509NamePtr* issuer,
                  OpenSslPtr<ASN1_TIME, ASN1_TIME_free>* lastUpdate);

// The key identifier of a certificate's key, as lists name it: its own, else the SHA-1 of
// its public key.
std::vector<uint8_t> KeyIdentifier(X509* cert);

}  // namespace zorp1
