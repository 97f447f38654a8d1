// Tests of what the library fetches from the addresses in certificates (revocation lists,
// issuers): certificates issued for the test, a store and a CRL folder of its own, a CS
// profile over them, and an HTTP server on 127.0.0.1 that serves what the test puts there.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "SignTestSupport.h"

namespace zorp1test {

class PeerPkiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SignContext("rsa-both");  // the test program's registry
        dir_ = MakeTempFolder("peers");
        store_ = dir_ / "store";
        crls_ = dir_ / "crl";
        fs::create_directories(store_);
        fs::create_directories(crls_);
        fs::create_directories(dir_ / "keys");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A certificate issued as `spec` says, and put into the store when `stored`.
    PkiIdentity Issue(const IdentitySpec& spec, bool stored) {
        const PkiIdentity identity = TestPki::Get().IssueIdentity(spec, dir_ / "keys");
        if (stored) {
            fs::copy_file(identity.certificate, store_ / (spec.id + ".pem"));
        }
        return identity;
    }
    static IdentitySpec Spec(const std::string& id, const PkiIdentity* issuer, bool ca = false) {
        IdentitySpec spec;
        spec.id = id;
        spec.cn = id;
        spec.issuer = issuer;
        spec.ca = ca;
        if (ca) {
            spec.keyUsage = "critical,keyCertSign,cRLSign";
        }
        return spec;
    }
    const PkiIdentity& RsaCa() const { return TestPki::Get().Identity("rsa-ca"); }
    std::string Uri(const std::string& path) const { return "URI:" + server_.Url(path); }

    // The CS profile over this test's store and CRL folder, opened as the handler opens it
    // with `flags` added; a context opened before is closed.
    QCERT_CTX Open(uint32_t flags = 0, uint32_t timeout = 0) {
        ProfileSpec spec = TestPki::Get().Spec(name_, "rsa-both");
        spec.storeFolder = store_;
        spec.crlFolder = crls_;
        spec.networkTimeout = timeout;
        RegisterProfile(name_, spec);
        ContextGuard previous;
        std::swap(*previous.Out(), *ctx_.Out());
        EXPECT_EQ(
            QCERT_Initialize(name_.c_str(), QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH | flags,
                             ctx_.Out()),
            QCERT_OK)
            << StackText(ReadStack(nullptr));
        return ctx_.Get();
    }

    // The verification code of an attached signature that `who` made with `openssl cms`
    // (which carries the signer's certificate alone).
    uint32_t VerifySignatureOf(const PkiIdentity& who,
                               uint32_t flags = QCERT_VERIFY_NO_COPY_TO_LOCAL) {
        const fs::path data = dir_ / "data.txt";
        const fs::path signature = dir_ / (who.id + ".p7s");
        if (!fs::exists(signature)) {
            WriteBytes(data, Pattern(1000));
            EXPECT_EQ(
                RunCommand("openssl cms -sign -binary -nodetach -outform DER -in " + Quote(data) +
                               " -signer " + Quote(who.certificate) + " -inkey " +
                               Quote(who.privateKey) + " -out " + Quote(signature),
                           dir_ / "openssl.log"),
                0);
        }
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | flags);
        VerifyResult result{};
        const uint32_t rc =
            QCERT_VerifyFile(ctx_.Get(), &vp, nullptr, signature.c_str(), nullptr, &result);
        QCERT_FreeVerifyResult(ctx_.Get(), &result);
        return rc;
    }

    // The names in a folder, hidden files included.
    static std::vector<std::string> Names(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    HttpTestServer server_;
    const std::string name_ =
        "peers-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ContextGuard ctx_;
    fs::path dir_, store_, crls_;
};

}  // namespace zorp1test
