/*
 * Keeps an in-memory index of the certificates in a folder and answers lookups from it. A lookup
 * first runs Update, which either lists the folder (List) or takes the kernel's change notes
 * (Drain). Both pass names to Reindex, which drops the old entries through Forget and files new
 * ones through IndexFile. Load then reads the certificates from disk and compares them with the
 * index before returning them. The maps, the file table and their pool are shared without a lock,
 * so one store must be used by one thread at a time.
 */
#include "CertificateStore.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "Certificates.h"
#include "Errors.h"
#include "platform/Files.h"
#include "platform/OutputFile.h"

namespace zorp1 {
namespace {

// A folder changed this recently may change again within the same tick of the file
// system's clock without its time moving: it is listed again until it has settled.
constexpr long kSettleNanoseconds = 100L * 1000 * 1000;
// What makes a file of the folder worth another look.
constexpr uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Issuers above a certificate that a chain may take from the store.
constexpr int kMaxChainDepth = 8;

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Today's times, about 1.7e9 seconds, give about 1.7e18, well below the signed 64-bit limit of
// 9.2e18.
long long Nanoseconds(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The serial text holds hex digits and perhaps a minus sign, so the last line break always divides
// the two parts and different pairs cannot run together.
std::string IssuerSerialKey(const std::string& issuer, const std::string& serial) {
    return issuer + '\n' + serial;
}

// Empty when the certificate has no subject key identifier; IndexFile then leaves it out of
// byKeyId_.
std::string KeyIdOf(X509* cert) {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert);
    return id != nullptr ? HexText(id->data, static_cast<size_t>(id->length)) : std::string();
}

bool Sha1Of(X509* cert, std::array<uint8_t, 20>& out) {
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha1(), out.data(), &n) != 1 || n != out.size()) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// Forty upper-case hex digits, used both as the key of bySha1_ and as the file name in Add.
std::string Sha1Key(const std::array<uint8_t, 20>& sha1) {
    return HexText(sha1.data(), sha1.size());
}

}  // namespace

uint32_t CertificateStore::Refresh(Context* ctx) {
    std::string why;
    if (!Update(&why)) {
        return ZORP1_FAIL(ctx, QCERT_E_FOLDER, folder_.string() + ": " + why);
    }
    return QCERT_OK;
}

CertificateStore::~CertificateStore() {
    if (notify_ >= 0) {
        ::close(notify_);
    }
}

bool CertificateStore::Update(std::string* why) {
    std::string ignored;
    // Gives List and Drain a string to write to, so they need no null check.
    why = why != nullptr ? why : &ignored;
    // Also true after a failed listing, so an unreadable folder is tried again on each call.
    if (!listed_) {
        return List(why);
    }
    if (notify_ >= 0) {
        return Drain(why);
    }
    // Without change notes the folder's time tells that files came, went or were renamed.
    struct stat folder {};
    // Device and inode catch another folder put in place under the same path. A file rewritten in
    // place does not move the folder's time; Load notices that from the file itself.
    if (::stat(folder_.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || unsure_ ||
        folder.st_dev != device_ || folder.st_ino != inode_ ||
        !SameTime(folder.st_mtim, modified_)) {
        return List(why);
    }
    return true;
}

bool CertificateStore::List(std::string* why) {
    // Cleared first, so that every early return below leaves the store marked as not listed.
    listed_ = false;
    // Watched before it is read, so that no change falls between the two.
    if (notify_ < 0) {
        notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (notify_ >= 0 &&
        ::inotify_add_watch(notify_, folder_.c_str(), kWatchedEvents | IN_ONLYDIR) < 0) {
        ::close(notify_);
        notify_ = -1;
    }
    // Taken before the names are read: a change during the listing leaves modified_ older than the
    // folder's time, and without change notes Update then lists again.
    struct stat folder {};
    if (::stat(folder_.c_str(), &folder) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(folder.st_mode)) {
        *why = "not a folder";
        return false;
    }
    timespec listedAt{};
    ::clock_gettime(CLOCK_REALTIME, &listedAt);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), ::closedir);
    if (!dir) {
        *why = std::strerror(errno);
        return false;
    }
    // Names and inode numbers come with the listing; only new or replaced files are read.
    std::set<std::string> seen;
    while (const dirent* d = ::readdir(dir.get())) {
        const std::string name = d->d_name;
        // Some file systems report DT_UNKNOWN, and a link may lead to a regular file; the stat in
        // Reindex settles both.
        if (name == "." || name == ".." || daskel::platform::IsPartialOutputName(name) ||
            (d->d_type != DT_REG && d->d_type != DT_LNK && d->d_type != DT_UNKNOWN)) {
            continue;
        }
        const auto known = files_.find(std::string_view(name));
        // An unchanged inode spares the stat and the parse. Links do not qualify, as d_ino is the
        // link's own inode while the index holds the target's.
        if (known != files_.end() && d->d_type == DT_REG && known->second.inode == d->d_ino) {
            seen.insert(name);
            continue;
        }
        if (Reindex(name)) {
            seen.insert(name);
        }
    }
    for (auto it = files_.begin(); it != files_.end();) {
        // The iterator moves on before Forget erases the node it pointed to.
        const std::string name((it++)->first);
        if (seen.count(name) == 0) {
            Forget(name);
        }
    }
    listed_ = true;
    device_ = folder.st_dev;
    inode_ = folder.st_ino;
    modified_ = folder.st_mtim;
    // A folder changed at 10.00 s and listed at 10.05 s differs by 50 ms, under the 100 ms limit,
    // so it stays unsure; listed at 10.20 s it counts as settled. A folder time in the future
    // gives a negative difference and is unsure too.
    unsure_ = Nanoseconds(listedAt) - Nanoseconds(folder.st_mtim) < kSettleNanoseconds;
    return true;
}

bool CertificateStore::Drain(std::string* why) {
    // Writing one file raises several notes; the set makes it one Reindex.
    std::set<std::string> changed;
    bool relist = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(notify_, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EAGAIN: nothing more has happened
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // len includes the null bytes that pad the name. A 44-character name is padded to 48,
            // so with the 16-byte header the next note starts 64 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                relist = true;  // too much happened, or the folder itself went
            } else if (event->len > 0) {
                changed.insert(event->name);
            }
        }
    }
    if (relist) {
        ::close(notify_);
        // Forces List to open a new descriptor, which watches whatever folder the path leads to
        // now and not the one that was moved away.
        notify_ = -1;
        return List(why);
    }
    for (const auto& name : changed) {
        if (!daskel::platform::IsPartialOutputName(name)) {
            // Deleted and renamed-away names come here too: Reindex finds no file and only forgets
            // them.
            Reindex(name);
        }
    }
    return true;
}

// The file's state is taken before its content is read, so a write in between leaves a mismatch
// that Load can see. A regular file without certificates also returns true and keeps an empty
// record, which saves parsing it again while it is unchanged.
bool CertificateStore::Reindex(const std::string& name) {
    struct stat st {};
    const bool file = ::stat((folder_ / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const auto known = files_.find(std::string_view(name));
    if (file && known != files_.end() && known->second.inode == st.st_ino &&
        known->second.size == st.st_size && SameTime(known->second.modified, st.st_mtim)) {
        return true;
    }
    // Must come before IndexFile, whose try_emplace would otherwise find the old record and append
    // to its entries.
    Forget(name);
    if (file) {
        IndexFile(name, st);
    }
    return file;
}

void CertificateStore::IndexFile(const std::string& name, const struct stat& st) {
    // Map nodes do not move when others are added or erased, so entries can point at this node's
    // key as their file name.
    const auto at = files_.try_emplace(Key(name, &pool_)).first;
    FileState& file = at->second;
    file.inode = st.st_ino;
    file.size = st.st_size;
    file.modified = st.st_mtim;
    // The search keys of each certificate, until the entries have their final places.
    struct Keys {
        std::string subject, issuerSerial, keyId;
    };
    std::vector<Keys> keys;
    std::vector<X509Ptr> certs = ReadCertificates(folder_ / name);
    file.entries.reserve(certs.size());
    for (size_t i = 0; i < certs.size(); ++i) {
        X509* cert = certs[i].get();
        Entry e;
        if (!Sha1Of(cert, e.sha1)) {
            continue;
        }
        e.file = &at->first;
        // Counts the skipped certificates as well, because Load uses it as an index into a fresh
        // reading of the whole file.
        e.position = i;
        keys.push_back(
            {FormatDistinguishedName(X509_get_subject_name(cert)),
             IssuerSerialKey(FormatDistinguishedName(X509_get_issuer_name(cert)), SerialText(cert)),
             KeyIdOf(cert)});
        file.entries.push_back(e);
    }
    ERR_clear_error();
    // The entries stay where they are until the file is forgotten.
    for (size_t i = 0; i < file.entries.size(); ++i) {
        // The maps store this address, so file.entries must not grow once this loop has started.
        Entry& e = file.entries[i];
        e.subject = bySubject_.emplace(keys[i].subject, &e);
        e.issuerSerial = byIssuerSerial_.emplace(keys[i].issuerSerial, &e);
        // end() stands for "not filed"; it stays valid while other keys come and go.
        e.keyId = keys[i].keyId.empty() ? byKeyId_.end() : byKeyId_.emplace(keys[i].keyId, &e);
        e.sha1Key = bySha1_.emplace(Sha1Key(e.sha1), &e);
    }
}

// Erases by stored iterator, so only this file's rows go and other certificates with the same
// subject stay. The rows go before the file record, because they point into its entries. An
// unknown name is ignored.
void CertificateStore::Forget(std::string_view name) {
    const auto file = files_.find(name);
    if (file == files_.end()) {
        return;
    }
    for (const Entry& e : file->second.entries) {
        bySubject_.erase(e.subject);
        byIssuerSerial_.erase(e.issuerSerial);
        if (e.keyId != byKeyId_.end()) {
            byKeyId_.erase(e.keyId);
        }
        bySha1_.erase(e.sha1Key);
    }
    files_.erase(file);
}

// Makes at most two passes. If a file proves stale in the first, it is indexed again and the whole
// lookup is repeated; files stale in the second pass are indexed again for later calls, but their
// certificates are missing from this result.
std::vector<X509Ptr> CertificateStore::Load(const Map& map, std::string_view key) {
    std::vector<X509Ptr> out;
    if (!Update(nullptr)) {
        return out;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Collected here and handled after the walk, since Forget erases rows of the very map
        // being walked.
        std::set<std::string> stale;
        out.clear();
        auto [from, to] = map.equal_range(key);
        for (auto it = from; it != to; ++it) {
            const Entry& e = *it->second;
            const std::string name(*e.file);
            const FileState& file = files_.find(std::string_view(name))->second;
            struct stat st {};
            if (::stat((folder_ / name).c_str(), &st) != 0 || st.st_ino != file.inode ||
                st.st_size != file.size || !SameTime(st.st_mtim, file.modified)) {
                stale.insert(name);
                continue;
            }
            std::vector<X509Ptr> certs = ReadCertificates(folder_ / name);
            std::array<uint8_t, 20> sha1{};
            // The hash catches a file that changed between the stat and the read, or whose inode,
            // size and time all stayed the same.
            if (e.position >= certs.size() || !Sha1Of(certs[e.position].get(), sha1) ||
                sha1 != e.sha1) {
                stale.insert(name);
                continue;
            }
            out.push_back(std::move(certs[e.position]));
        }
        if (stale.empty()) {
            break;
        }
        // Rewritten since it was indexed: read again, and look again.
        for (const auto& name : stale) {
            // Reindex leaves a file alone when its inode, size and time match the index, so after
            // a mere hash mismatch it would do nothing without this call.
            Forget(name);
            Reindex(name);
        }
    }
    return out;
}

std::vector<X509Ptr> CertificateStore::BySubject(const std::string& subject) {
    return Load(bySubject_, subject);
}

std::vector<X509Ptr> CertificateStore::All() {
    std::vector<X509Ptr> out;
    if (!Update(nullptr)) {
        return out;
    }
    // Listing reads every file; lookups never do.
    for (const auto& [name, file] : files_) {
        if (file.entries.empty()) {
            continue;
        }
        for (auto& cert : ReadCertificates(folder_ / std::string(name))) {
            out.push_back(std::move(cert));
        }
    }
    ERR_clear_error();
    return out;
}

X509Ptr CertificateStore::ByIssuerAndSerial(const X509_NAME* issuer, const ASN1_INTEGER* serial) {
    std::vector<X509Ptr> found =
        Load(byIssuerSerial_, IssuerSerialKey(FormatDistinguishedName(issuer), SerialText(serial)));
    for (auto& cert : found) {
        // The text key only narrows the search; the encoded name and the integer decide.
        if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), serial) == 0) {
            return std::move(cert);
        }
    }
    return nullptr;
}

X509Ptr CertificateStore::ByKeyId(const ASN1_OCTET_STRING* keyId) {
    std::vector<X509Ptr> found =
        Load(byKeyId_, HexText(keyId->data, static_cast<size_t>(keyId->length)));
    // When several certificates share the identifier, the first one filed is returned.
    return found.empty() ? nullptr : std::move(found.front());
}

// Climbs level by level: each pass looks up the issuers of the certificates found in the pass
// before. The frontier holds borrowed pointers, while certificates added to `untrusted` belong to
// that stack, so its owner must free them with it.
void CertificateStore::AddIssuers(X509* cert, STACK_OF(X509) * untrusted) {
    std::vector<X509*> frontier = {cert};
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        frontier.push_back(sk_X509_value(untrusted, i));
    }
    for (int depth = 0; depth < kMaxChainDepth && !frontier.empty(); ++depth) {
        std::vector<X509*> next;
        for (X509* c : frontier) {
            if (X509_check_issued(c, c) == X509_V_OK) {
                continue;  // self-issued: a root, which only the trusted folder supplies
            }
            for (auto& issuer : BySubject(FormatDistinguishedName(X509_get_issuer_name(c)))) {
                // Same name, but another key (AKI), or already there.
                bool skip = X509_check_issued(issuer.get(), c) != X509_V_OK;
                // Also ends loops: two authorities that certified each other are each added once,
                // then skipped.
                for (int i = 0; !skip && i < sk_X509_num(untrusted); ++i) {
                    skip = X509_cmp(sk_X509_value(untrusted, i), issuer.get()) == 0;
                }
                if (!skip && sk_X509_push(untrusted, issuer.get()) > 0) {
                    // Released only after a successful push; otherwise the smart pointer still
                    // frees the certificate.
                    next.push_back(issuer.release());
                }
            }
        }
        frontier = std::move(next);
    }
    ERR_clear_error();
}

// Answers from the index without reading the certificate's file; false also when the folder cannot
// be read.
bool CertificateStore::Holds(X509* cert) {
    std::array<uint8_t, 20> sha1{};
    return Update(nullptr) && Sha1Of(cert, sha1) &&
           bySha1_.count(std::string_view(Sha1Key(sha1))) > 0;
}

void CertificateStore::Add(X509* cert) {
    std::array<uint8_t, 20> sha1{};
    if (Holds(cert) || !Sha1Of(cert, sha1)) {
        return;
    }
    unsigned char* pem = nullptr;
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1) {
        ERR_clear_error();
        return;
    }
    // `pem` points into the memory of `mem`, which must live until the write is done.
    const long size = BIO_get_mem_data(mem.get(), &pem);
    const std::string name = Sha1Key(sha1) + ".pem";
    daskel::platform::OutputFile file;
    if (file.Create(folder_ / name) != 0 || file.Write(pem, static_cast<size_t>(size)) != 0 ||
        file.Commit() != 0) {
        return;  // 80 when another process cached it first: the next listing finds it
    }
    // Files the certificate at once; a change note that comes later finds the same file state and
    // reads nothing.
    Reindex(name);
}

}  // namespace zorp1
