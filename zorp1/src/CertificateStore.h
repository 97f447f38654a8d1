// The CS profile's certificate store (CertificateStore): an untrusted cache of other
// people's certificates. Certificates of verified signers and of directory answers are kept
// there as <SHA-1 of the DER>.pem; every use of a stored certificate checks its chain again.
//
// The store is indexed (subject, issuer and serial number, subject key identifier, SHA-1 ->
// file), so that a lookup costs the same with ten certificates or ten thousand. The index
// follows the folder's changes as the kernel reports them (inotify): files written, added,
// removed or renamed by anyone are indexed again, and nothing else is read. Where no change
// notes are to be had, the folder is listed again when its modification time moves. A file
// found changed when it is read is indexed again too. Certificates are read from their
// files when they are asked for, so that a large store costs little memory.
//
// The index keeps its memory in a pool of its own. Made between the parses of thousands of
// certificates, its small pieces would otherwise lie strewn across the heap, and every later
// allocation of the process (a certificate's parse takes hundreds) would pay for the holes.
#pragma once

#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "OpenSslPtr.h"

namespace zorp1 {

struct Context;

class CertificateStore {
  public:
    explicit CertificateStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }

    // Brings the index up to date: nothing to do while the folder has not changed.
    // QCERT_E_FOLDER when the folder cannot be read. The lookups below bring it up to date
    // themselves and find nothing in a folder that cannot be read.
    uint32_t Refresh(Context* ctx);

    // Certificates whose subject, as the library writes it, equals `subject`.
    std::vector<X509Ptr> BySubject(const std::string& subject);
    // Every certificate of the store (this one reads every file).
    std::vector<X509Ptr> All();
    // The certificate a signer identifier names, or NULL.
    X509Ptr ByIssuerAndSerial(const X509_NAME* issuer, const ASN1_INTEGER* serial);
    X509Ptr ByKeyId(const ASN1_OCTET_STRING* keyId);
    // Adds the stored issuers that a chain of `cert` may need (its issuer, that one's issuer,
    // ...) to `untrusted`, whose own certificates are followed up too.
    void AddIssuers(X509* cert, STACK_OF(X509) * untrusted);

    // Writes the certificate as <SHA-1>.pem unless the store holds it already. A failure
    // fails nothing: the certificate is only not cached.
    void Add(X509* cert);

  private:
    using Sha1 = std::array<uint8_t, 20>;
    using Key = std::pmr::string;
    struct Entry;
    // Search key -> entry; std::less<> looks keys up without copying them into the pool.
    using Map = std::pmr::multimap<Key, const Entry*, std::less<>>;
    // One certificate as the index knows it: where it is, and where it is filed.
    struct Entry {
        const Key* file = nullptr;  // the name of its file (a key of files_)
        size_t position = 0;        // within the file (a PEM file may hold several)
        Sha1 sha1{};
        Map::iterator subject, issuerSerial, keyId, sha1Key;  // keyId: end() without one
    };
    // What a file was when it was indexed.
    struct FileState {
        using allocator_type = std::pmr::polymorphic_allocator<>;
        explicit FileState(const allocator_type& alloc) : entries(alloc) {}
        FileState(FileState&& other, const allocator_type& alloc)
            : inode(other.inode),
              size(other.size),
              modified(other.modified),
              entries(std::move(other.entries), alloc) {}

        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        std::pmr::vector<Entry> entries;
    };

    // The index up to date with the folder; false, with the reason, when it cannot be read.
    bool Update(std::string* why);
    // Watches the folder and lists it anew; files known unchanged are not read again.
    bool List(std::string* why);
    // Takes the change notes that came since the last look.
    bool Drain(std::string* why);
    // Indexes one name again as it is now; false when it is no regular file (any more).
    bool Reindex(const std::string& name);
    void IndexFile(const std::string& name, const struct stat& st);
    void Forget(std::string_view name);
    // The certificates that `key` leads to in `map`; a file changed since it was indexed is
    // indexed again and looked up anew.
    std::vector<X509Ptr> Load(const Map& map, std::string_view key);
    bool Holds(X509* cert);

    std::filesystem::path folder_;
    bool listed_ = false;
    int notify_ = -1;      // inotify descriptor watching the folder, or -1
    bool unsure_ = false;  // listed just after the folder last changed
    dev_t device_ = 0;
    ino_t inode_ = 0;
    timespec modified_{};
    // Declared before what it holds, so that it goes last.
    std::pmr::unsynchronized_pool_resource pool_;
    std::pmr::map<Key, FileState, std::less<>> files_{&pool_};
    Map bySubject_{&pool_};
    Map byIssuerSerial_{&pool_};
    Map byKeyId_{&pool_};
    Map bySha1_{&pool_};
};

}  // namespace zorp1
