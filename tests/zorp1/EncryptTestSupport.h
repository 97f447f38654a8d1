// Shared by the encryption and decryption tests: contexts for the test PKI's identities,
// recipient records, files and the `openssl` command as an independent peer.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PkiFixture.h"
#include "ZorpTestSupport.h"
#include "zorp1/zorp1.h"

namespace zorp1test::crypt {

using Bytes = std::vector<uint8_t>;

// One context per identity, opened with its own key, for the whole test program and closed
// at its end.
inline QCERT_CTX ContextOf(const std::string& id) {
    static ContextCache contexts;
    static const bool registry = [] {
        UseFreshRegistry();
        return true;
    }();
    (void)registry;
    auto it = contexts.byName.find(id);
    if (it != contexts.byName.end()) {
        return it->second;
    }
    const std::string profile = "enc-" + id;
    RegisterProfile(profile, TestPki::Get().Spec(profile, id));
    QCERT_CTX ctx = nullptr;
    const uint32_t rc = QCERT_Initialize(profile.c_str(), QCERT_INIT_OWN_KEY, &ctx);
    EXPECT_EQ(rc, QCERT_OK) << "context of " << id;
    contexts.byName[id] = ctx;
    return ctx;
}

// The certificate record of an identity as a certificate search would hand it over; only
// the DER matters to the encrypting calls.
inline CertificateEntry EntryOf(const std::string& id) {
    static std::map<std::string, Bytes> ders;
    auto it = ders.find(id);
    if (it == ders.end()) {
        const auto path = TestPki::Get().Identity(id).certificate;
        FILE* f = std::fopen(path.c_str(), "r");
        X509* cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) {
            std::fclose(f);
        }
        Bytes der;
        if (cert != nullptr) {
            unsigned char* p = nullptr;
            const int n = i2d_X509(cert, &p);
            der.assign(p, p + n);
            OPENSSL_free(p);
            X509_free(cert);
        }
        it = ders.emplace(id, std::move(der)).first;
    }
    CertificateEntry entry{};
    entry.Der = it->second.data();
    entry.DerLength = static_cast<uint32_t>(it->second.size());
    return entry;
}

struct RecipientList {
    std::vector<CertificateEntry> entries;
    EncryptParams Params(uint32_t flags) const {
        EncryptParams p{};
        p.Flags = flags;
        p.CertificateCount = static_cast<uint32_t>(entries.size());
        p.Certificates = entries.empty() ? nullptr : entries.data();
        return p;
    }
};

inline RecipientList Recipients(const std::vector<std::string>& ids) {
    RecipientList list;
    for (const auto& id : ids) {
        list.entries.push_back(EntryOf(id));
    }
    return list;
}

inline DecryptParams DecryptBlock() {
    DecryptParams p{};
    p.Flags = QCERT_DECRYPT_FLAGS;
    p.Parameter = QCERT_DECRYPT_PARAMETER;
    return p;
}

inline Bytes Pattern(size_t size, uint32_t seed = 1) {
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<uint8_t>(x);
    }
    return b;
}

inline void WriteFile(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every name in a folder, hidden ones included.
inline std::vector<std::string> Names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the openssl command; the arguments are the tests' own paths and options. Returns
// its exit status; its messages go to `log`.
inline int OpenSsl(const std::string& arguments, const std::filesystem::path& log) {
    const std::string command = "openssl " + arguments + " >'" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quote(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

}  // namespace zorp1test::crypt
