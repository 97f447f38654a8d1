// A context: one opened CS profile with what the operations need of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CertificateStore.h"
#include "Certificates.h"
#include "ContextHandle.h"
#include "CrlPoints.h"
#include "Errors.h"
#include "HttpClient.h"
#include "IndexedCrl.h"
#include "IssuerFetch.h"
#include "OpenSslPtr.h"
#include "ProfileStore.h"
#include "UnusableCrl.h"
#include "zorp1/zorp1.h"

namespace zorp1 {

namespace fs = std::filesystem;

struct Context {
    bool minimal = false;  // from QCERT_InitMinimal: no CS profile
    uint32_t flags = 0;    // QCERT_INIT_*
    ProfileValues profile;

    X509Ptr ownCertificate;  // with QCERT_INIT_OWN_KEY, else empty
    EvpPkeyPtr privateKey;   // matches ownCertificate

    std::vector<X509Ptr> trusted;  // everything in TrustedCertificates
    std::vector<CrlRef> crls;      // lists of CrlFolder whose signature was checked
    // Lists whose issuer was not at hand yet; taken into `crls` once a chain brings it.
    std::vector<PendingCrl> pendingCrls;
    // Lists at hand that cannot be used: what they could speak of has no status to be known.
    std::vector<UnusableCrl> unusableCrls;
    CrlPointLog crlPoints;
    uint32_t lastRefresh = QCERT_OK;  // the result of the last QCERT_Ctrl command 4
    // The index of CertificateStore, made at its first use; NULL without the folder.
    std::unique_ptr<CertificateStore> store;
    // Issuers fetched from AIA addresses; NULL unless the context was opened to use them.
    std::unique_ptr<IssuerFetcher> issuers;

    // CAs known from chains alone (a partner's CA that its signatures carry) that vouched
    // for lists this context took: the renewals of those lists are checked against them.
    std::vector<X509Ptr> listIssuers;

    // While a refresh runs: its deadline. The stop test in force, which every transfer of the
    // context obeys: the refresh's own while it runs, else the caller's (QCERT_Ctrl command 5).
    std::chrono::steady_clock::time_point transferDeadline{};
    std::function<bool()> stopRequested;
    std::function<bool()> callerStop;
    // Transfers the stop test ended (asked and said yes), so that a check can tell a failure
    // of its own from one the stop caused.
    mutable unsigned stoppedTransfers = 0;

    // What a chain check asks of the revocation lists (RevocationLists.h), set when the
    // context opens.
    RevocationGaps revocationGaps;

    // The context that checks this one's chains (QCERT_CTRL_SHARE_CHAINS), NULL for its own:
    // the lists, issuers and certificates that checks fetch or take are then learned once,
    // by that context, for every context that shares it.
    Context* chainHost = nullptr;
    // Held by each check of a context whose chains others share.
    std::mutex chainMutex;

    // Recipients' certificates as the caller hands them over, decoded once.
    DecodedCertificates recipients;

    ErrorStack errors;

    // A transfer that failed for a reason that says nothing of its server: the caller's
    // stop, or the deadline of the refresh it came in.
    bool TransfersInterrupted() const {
        return (stopRequested && stopRequested()) ||
               (transferDeadline != std::chrono::steady_clock::time_point{} &&
                std::chrono::steady_clock::now() >= transferDeadline);
    }

    bool UsesLdap() const { return (flags & QCERT_INIT_NO_LDAP) == 0; }
    bool UsesAia() const { return (flags & QCERT_INIT_USE_AIA) != 0; }
    // Revocation is checked when the CS profile keeps lists; missing ones are fetched while
    // chains are checked unless the context was told to use its folder alone.
    bool ChecksRevocation() const { return !profile.crlFolder.empty(); }
    bool FetchesCrls() const {
        return ChecksRevocation() && (flags & QCERT_INIT_NO_CRL_FETCH) == 0;
    }

    // Time-outs of the time-stamp, revocation-list and issuer downloads: shorter when a
    // person waits for the answer, unless the CS profile sets its own.
    NetworkLimits Network() const;

    // A store of the trusted certificates, with CRL checking of every certificate of a chain
    // when `revocation` is asked and the CS profile keeps lists (NewChainStore gives the
    // lists).
    X509StorePtr NewTrustStore(bool revocation = true) const;
};

// Reads a file of secrets (a key, a password) that must be a regular file its owner alone
// can read: `unreadable` when it cannot be read, `exposed` when group or others may read it.
// The caller cleanses `out` after use.
uint32_t ReadPrivateFile(Context* ctx, const fs::path& path, uint32_t unreadable, uint32_t exposed,
                         std::vector<unsigned char>& out);

// Reads the certificates of a folder (PEM files may hold several; DER one each). Files that
// hold no certificate are skipped; a folder that cannot be read fails with QCERT_E_FOLDER.
uint32_t LoadCertificateFolder(Context* ctx, const fs::path& folder, std::vector<X509Ptr>& out);

// The regular files of a folder, sorted, without partial outputs; a folder that cannot be
// read fails with QCERT_E_FOLDER.
std::vector<fs::path> FolderFiles(Context* ctx, const fs::path& folder, uint32_t* code);

}  // namespace zorp1
