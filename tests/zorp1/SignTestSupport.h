// Shared by the signature tests: contexts for the test PKI's identities, files, the error
// stack, a small DER walker to look at SignerInfos byte for byte, and the `openssl`
// command as an independent peer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "PkiFixture.h"
#include "ZorpTestSupport.h"
#include "zorp1/zorp1.h"

namespace zorp1test {

using Bytes = std::vector<uint8_t>;

// A CS profile over the test PKI with `id`'s own key, opened once per test program; other
// folders than the PKI's may be given (an empty store, a trust list without a CA).
inline QCERT_CTX SignContext(const std::string& id, const std::string& variant = "",
                             fs::path trusted = {}, fs::path store = {}, uint32_t flags = 0,
                             fs::path crls = {}) {
    static ContextCache contexts;
    static bool registry = false;
    if (!registry) {
        UseFreshRegistry();
        registry = true;
    }
    const std::string profile = "sign-" + id + (variant.empty() ? "" : "-" + variant);
    auto it = contexts.byName.find(profile);
    if (it != contexts.byName.end()) {
        return it->second;
    }
    ProfileSpec spec = TestPki::Get().Spec(profile, id);
    if (!trusted.empty()) {
        spec.trustedFolder = trusted;
    }
    if (!store.empty()) {
        spec.storeFolder = store;
    }
    if (!crls.empty()) {
        spec.crlFolder = crls;
    }
    RegisterProfile(profile, spec);
    QCERT_CTX ctx = nullptr;
    const uint32_t rc = QCERT_Initialize(profile.c_str(), QCERT_INIT_OWN_KEY | flags, &ctx);
    EXPECT_EQ(rc, QCERT_OK) << "context " << profile;
    contexts.byName[profile] = ctx;
    return ctx;
}

inline Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes Pattern(size_t size, uint32_t seed = 1) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

inline std::string StackText(QCERT_CTX ctx) {
    return StackText(ReadStack(ctx));
}

// Runs a command line through the shell; 0 when it succeeded. Output goes to `log`.
inline int RunCommand(const std::string& command, const fs::path& log) {
    const int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

// The `openssl` arguments that make GOST available to the command.
inline std::string EngineArgs(bool gost) {
    return gost ? " -engine gost" : "";
}

// DER elements, enough to find the SignerInfos of a definite-length SignedData.
struct Tlv {
    size_t start = 0;   // first identifier octet
    size_t header = 0;  // identifier and length octets
    size_t length = 0;  // contents octets
    size_t End() const { return start + header + length; }
};

inline Tlv ReadTlv(const Bytes& der, size_t at) {
    Tlv t;
    t.start = at;
    size_t p = at + 1;
    const uint8_t first = der.at(p++);
    if (first < 0x80) {
        t.length = first;
    } else {
        for (int i = 0; i < (first & 0x7F); ++i) {
            t.length = (t.length << 8) | der.at(p++);
        }
    }
    t.header = p - at;
    return t;
}

// The children of a constructed element.
inline std::vector<Tlv> Children(const Bytes& der, const Tlv& parent) {
    std::vector<Tlv> out;
    for (size_t p = parent.start + parent.header; p < parent.End();) {
        out.push_back(ReadTlv(der, p));
        p = out.back().End();
    }
    return out;
}

// The encodings of the SignerInfos of a DER SignedData, in file order.
inline std::vector<Bytes> SignerInfos(const Bytes& der) {
    const Tlv contentInfo = ReadTlv(der, 0);
    const Tlv explicitContent = Children(der, contentInfo).at(1);
    const Tlv signedData = Children(der, explicitContent).at(0);
    const Tlv signerSet = Children(der, signedData).back();
    std::vector<Bytes> out;
    for (const Tlv& si : Children(der, signerSet)) {
        out.emplace_back(der.begin() + static_cast<long>(si.start),
                         der.begin() + static_cast<long>(si.End()));
    }
    return out;
}

inline VerifyParams Verify(uint32_t flags, uint32_t stripCount = 0) {
    VerifyParams p{};
    p.Flags = flags;
    p.StripCount = stripCount;
    p.Checks = QCERT_VERIFY_CHECKS;
    return p;
}

inline SignParams Sign(uint32_t flags) {
    SignParams p{};
    p.Flags = flags;
    return p;
}

// The subjects of a verification result's entries, "-" where none.
inline std::vector<std::string> Subjects(const VerifyResult& r) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < r.Count; ++i) {
        const SignerCertInfo* c = r.Entries[i].Certificate;
        out.push_back(c != nullptr && c->Subject != nullptr ? c->Subject : "-");
    }
    return out;
}

}  // namespace zorp1test
