// A revocation list as the library holds it: its encoding, kept whole, and an index of its
// entries by serial number. Decoded by OpenSSL, a list of a million entries costs ten times
// its size in memory, and every chain check verifies its signature again; held this way it
// costs a tenth more than its encoding, its signature is verified once per key, and a chain
// check gets a copy of the list that holds only the entries of the certificate it asks about
// (a view), which OpenSSL judges in full except for the signature, already checked.
#pragma once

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

class IndexedCrl {
  public:
    // The list of one DER encoding, or NULL with why not in `why`.
    static CrlRef Parse(std::vector<uint8_t> der, std::string* why);

    // The list without its entries: issuer, times, extensions.
    X509_CRL* Head() const { return head_.get(); }
    const X509_NAME* Issuer() const { return X509_CRL_get_issuer(head_.get()); }
    const ASN1_TIME* LastUpdate() const { return X509_CRL_get0_lastUpdate(head_.get()); }
    // NULL when the list names no next update.
    const ASN1_TIME* NextUpdate() const { return X509_CRL_get0_nextUpdate(head_.get()); }
    // True when the list names a next update that lies before `at` (0: now).
    bool ExpiredAt(time_t at) const;
    const std::vector<uint8_t>& Der() const { return der_; }
    size_t Entries() const { return index_.size(); }

    // True when `key` verifies the list's signature; each key is tried once.
    bool VerifiedBy(EVP_PKEY* key) const;

    // The list as a check of `serial` needs it: the head with that serial's entries (and any
    // entry that changes how the list reads as a whole), with the list's signature, which does
    // not verify it; NULL when out of memory.
    X509CrlPtr ViewFor(const ASN1_INTEGER* serial) const;
    // True when an entry names `serial`.
    bool Lists(const ASN1_INTEGER* serial) const;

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
    bool IndexEntries(Span entries, std::string* why);
    // The serial number of the entry at `entryAt`, as its shortest content octets.
    std::pair<const uint8_t*, size_t> SerialAt(uint32_t entryAt) const;
    // The entries equal to the serial's content octets, in list order.
    std::vector<uint32_t> Find(const uint8_t* serial, size_t length) const;
    std::vector<uint8_t> Assemble(const std::vector<uint32_t>& entries) const;
    bool CheckSignature(EVP_PKEY* key) const;

    std::vector<uint8_t> der_;
    X509CrlPtr head_;
    // The parts of the encoding a view is made of.
    Span tbs_, version_, signature_, issuer_, thisUpdate_, nextUpdate_, extensions_;
    Span outerAlgorithm_, signatureValue_;
    // Offsets of the entries, sorted by serial.
    std::vector<uint32_t> index_;
    // Entries that every view carries: those with a critical extension the list as a whole
    // answers for, and those whose certificateIssuer extension the entries after them inherit.
    std::vector<uint32_t> critical_;
    std::vector<uint32_t> issuerChanges_;

    mutable std::mutex lock_;
    mutable std::vector<EvpPkeyPtr> verified_;
    mutable std::vector<EvpPkeyPtr> refused_;
    mutable CrlFile file_;
};

}  // namespace zorp1
