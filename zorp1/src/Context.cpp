// What a context's users share: its network limits, its trust store, and the reading of its
// folders and private files.
#include "Context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#include "Certificates.h"
#include "platform/Files.h"

namespace zorp1 {

ErrorStack& StackOf(Context& ctx) {
    return ctx.errors;
}

NetworkLimits Context::Network() const {
    // A service waits a minute for a slow server; a person waiting in front of a dialog
    // gets an answer sooner.
    const bool interactive = (flags & QCERT_INIT_INTERACTIVE) != 0;
    NetworkLimits limits;
    limits.totalTimeoutMs = profile.networkTimeout != 0 ? profile.networkTimeout * 1000L
                            : interactive               ? 20000L
                                                        : 60000L;
    limits.connectTimeoutMs = std::min(limits.totalTimeoutMs, interactive ? 5000L : 10000L);
    limits.deadline = transferDeadline;
    if (stopRequested) {
        limits.stopRequested = [this] {
            const bool stop = stopRequested();
            stoppedTransfers += stop ? 1 : 0;
            return stop;
        };
    }
    return limits;
}

std::vector<fs::path> FolderFiles(Context* ctx, const fs::path& folder, uint32_t* code) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        *code = ZORP1_FAIL(ctx, QCERT_E_FOLDER, folder.string() + ": " + ec.message());
        return files;
    }
    for (const auto& entry : it) {
        std::error_code fileEc;
        // A hidden partial name is a file still being written (a download in progress).
        if (entry.is_regular_file(fileEc) &&
            !daskel::platform::IsPartialOutputName(entry.path().filename().string())) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    *code = QCERT_OK;
    return files;
}

// The file must be a regular file that its owner alone can read; the mode is checked on the
// descriptor that is read, so the file cannot change in between.
uint32_t ReadPrivateFile(Context* ctx, const fs::path& path, uint32_t unreadable, uint32_t exposed,
                         std::vector<unsigned char>& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return ZORP1_FAIL(ctx, unreadable, path.string() + ": " + std::strerror(errno));
    }
    BioPtr file(BIO_new_fd(fd, BIO_CLOSE));
    if (!file) {
        ::close(fd);
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, path.string());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return ZORP1_FAIL(ctx, unreadable, path.string() + ": not a regular file");
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return ZORP1_FAIL(ctx, exposed,
                          path.string() + ": mode " + mode + ", expected 0600 (chmod 600)");
    }
    // Room for the whole file up front, so that no copy of the secret is left behind by a
    // reallocation.
    out.reserve(static_cast<size_t>(st.st_size) + sizeof(unsigned char[4096]));
    unsigned char chunk[4096];
    int n;
    while ((n = BIO_read(file.get(), chunk, sizeof chunk)) > 0) {
        out.insert(out.end(), chunk, chunk + n);
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return QCERT_OK;
}

X509StorePtr Context::NewTrustStore(bool revocation) const {
    X509StorePtr store(X509_STORE_new());
    if (!store) {
        return nullptr;
    }
    for (const auto& cert : trusted) {
        X509_STORE_add_cert(store.get(), cert.get());
    }
    if (revocation && ChecksRevocation()) {
        // Every certificate of a chain, the CAs too: a revoked CA revokes what it issued. The
        // lists come from NewChainStore's lookup.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    ERR_clear_error();  // duplicates in the folder are harmless
    return store;
}

uint32_t LoadCertificateFolder(Context* ctx, const fs::path& folder, std::vector<X509Ptr>& out) {
    uint32_t code = QCERT_OK;
    const std::vector<fs::path> files = FolderFiles(ctx, folder, &code);
    if (code != QCERT_OK) {
        return code;
    }
    for (const auto& file : files) {
        for (auto& cert : ReadCertificates(file)) {
            out.push_back(std::move(cert));
        }
    }
    return QCERT_OK;
}

}  // namespace zorp1
