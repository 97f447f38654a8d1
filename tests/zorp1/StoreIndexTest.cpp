// The index of the CS profile's certificate store: searches and verifications find what the
// folder holds now, however it was changed, and take signers and intermediates from it.
#include <fcntl.h>
#include <unistd.h>

#include "SignTestSupport.h"

namespace zorp1test {
namespace {

std::string SubjectOf(const char* id) {
    return TestPki::Get().Identity(id).subject;
}

void CopyFileBytes(const fs::path& from, const fs::path& to) {
    WriteBytes(to, ReadBytes(from));
}

// Rewrites a file where it is (same name and inode), as `cp` over an existing file does.
void RewriteInPlace(const fs::path& file, const Bytes& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

class StoreIndexTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        store_ = MakeTempFolder("index-store");
    }
    void Open(const std::string& id, const fs::path& trusted = {}) {
        ProfileSpec spec = Pki().Spec("P", id);
        spec.storeFolder = store_;
        if (!trusted.empty()) {
            spec.trustedFolder = trusted;
        }
        RegisterProfile("p", spec);
        ASSERT_EQ(QCERT_Initialize("P", QCERT_INIT_OWN_KEY, ctx_.Out()), 0u)
            << StackText(ReadStack(nullptr));
    }
    // The number of certificates a signer search finds for the subject, or 0.
    size_t Found(const std::string& subject) {
        FindCertRequest r{};
        r.Flags = QCERT_FIND_ANY_USAGE;
        r.Purpose = 4;
        r.Subject = subject.c_str();
        r.Fields = QCERT_FIELDS_CHOICE;
        FindCertResult result{};
        const uint32_t rc = QCERT_FindCert(ctx_.Get(), &r, &result);
        const size_t n = result.Count;
        QCERT_FreeFindResult(ctx_.Get(), &result);
        EXPECT_TRUE(rc == 0 || rc == QCERT_E_NOT_FOUND) << std::hex << rc;
        return n;
    }
    fs::path Pem(const char* id) const { return Pki().Identity(id).certificate; }

    fs::path store_;
    ContextGuard ctx_;
};

TEST_F(StoreIndexTest, SearchesSeeEveryChangeOfTheFolder) {
    CopyFileBytes(Pem("rsa-both"), store_ / "both.pem");
    Open("rsa-both");
    EXPECT_EQ(Found(SubjectOf("rsa-both")), 1u);
    EXPECT_EQ(Found(SubjectOf("rsa-encrypt")), 0u);

    // A new file.
    CopyFileBytes(Pem("rsa-encrypt"), store_ / "encrypt.pem");
    EXPECT_EQ(Found(SubjectOf("rsa-encrypt")), 1u);

    // Rewritten in place: the old subject is gone, the new one is there.
    RewriteInPlace(store_ / "encrypt.pem", ReadBytes(Pem("rsa-sign")));
    EXPECT_EQ(Found(SubjectOf("rsa-encrypt")), 0u);
    EXPECT_EQ(Found(SubjectOf("rsa-sign")), 1u);

    // Replaced by a rename, and two certificates in one PEM file.
    Bytes twins = ReadBytes(Pem("rsa-twin-1"));
    const Bytes second = ReadBytes(Pem("rsa-twin-2"));
    twins.insert(twins.end(), second.begin(), second.end());
    WriteBytes(store_ / "incoming.tmp", twins);
    fs::rename(store_ / "incoming.tmp", store_ / "encrypt.pem");
    EXPECT_EQ(Found(SubjectOf("rsa-sign")), 0u);
    EXPECT_EQ(Found(SubjectOf("rsa-twin-1")), 2u);

    // Removed, and a file that is no certificate.
    fs::remove(store_ / "both.pem");
    WriteBytes(store_ / "notes.txt", Pattern(300));
    EXPECT_EQ(Found(SubjectOf("rsa-both")), 0u);
    EXPECT_EQ(Found(SubjectOf("rsa-twin-1")), 2u);

    // A file renamed keeps being found under its new name.
    fs::rename(store_ / "encrypt.pem", store_ / "twins.pem");
    EXPECT_EQ(Found(SubjectOf("rsa-twin-1")), 2u);

    // The folder gone, and made anew.
    fs::remove_all(store_);
    FindCertRequest all{};
    FindCertResult result{};
    EXPECT_EQ(QCERT_FindCert(ctx_.Get(), &all, &result), QCERT_E_FOLDER);
    QCERT_FreeFindResult(ctx_.Get(), &result);
    fs::create_directories(store_);
    CopyFileBytes(Pem("gost-both"), store_ / "gost.pem");
    EXPECT_EQ(Found(SubjectOf("gost-both")), 1u);
}

struct Chain {
    PkiIdentity subCa;
    PkiIdentity user;
};

// A CA below the RSA CA and a signer below it, made once per test program.
const Chain& SubChain() {
    static const Chain chain = [] {
        const fs::path folder = MakeTempFolder("index-chain");
        IdentitySpec ca;
        ca.id = "sub-ca";
        ca.cn = "Test Sub CA";
        ca.issuer = &TestPki::Get().Identity("rsa-ca");
        ca.ca = true;
        ca.keyUsage = "critical,keyCertSign,cRLSign";
        Chain c{TestPki::Get().IssueIdentity(ca, folder), {}};
        IdentitySpec user;
        user.id = "sub-user";
        user.cn = "Sub User";
        user.issuer = &c.subCa;
        c.user = TestPki::Get().IssueIdentity(user, folder);
        return c;
    }();
    return chain;
}

TEST_F(StoreIndexTest, VerificationTakesSignersAndIntermediatesFromTheStore) {
    const Chain& chain = SubChain();
    // The signer signs without putting its certificate into the message.
    const fs::path work = MakeTempFolder("index-work");
    ProfileSpec signer = Pki().Spec("Signer", "rsa-both");
    signer.certificate = chain.user.certificate;
    signer.privateKey = chain.user.privateKey;
    RegisterProfile("signer", signer);
    ContextGuard signing;
    ASSERT_EQ(QCERT_Initialize("Signer", QCERT_INIT_OWN_KEY, signing.Out()), 0u)
        << StackText(ReadStack(nullptr));
    const fs::path data = work / "data.bin";
    WriteBytes(data, Pattern(5000, 3));
    const fs::path bare = work / "bare.p7s";
    SignParams sp = Sign(QCERT_SIGN_PKCS7);
    ASSERT_EQ(QCERT_SignFile(signing.Get(), &sp, data.c_str(), nullptr, bare.c_str()), 0u)
        << StackText(ReadStack(signing.Get()));
    const fs::path carried = work / "carried.p7s";
    sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(QCERT_SignFile(signing.Get(), &sp, data.c_str(), nullptr, carried.c_str()), 0u);

    Open("rsa-both");
    auto verify = [&](const fs::path& file) {
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7);
        VerifyResult result{};
        const uint32_t rc =
            QCERT_VerifyFile(ctx_.Get(), &vp, nullptr, file.c_str(), nullptr, &result);
        QCERT_FreeVerifyResult(ctx_.Get(), &result);
        return rc;
    };
    // Neither the signer nor its CA is known yet.
    EXPECT_EQ(verify(bare), QCERT_E_SIGNER_NOT_FOUND);
    EXPECT_EQ(verify(carried), QCERT_E_CHAIN_UNTRUSTED);
    // The CA in the store completes the chain; the signer verified is cached.
    CopyFileBytes(chain.subCa.certificate, store_ / "sub-ca.pem");
    EXPECT_EQ(verify(carried), 0u) << StackText(ReadStack(ctx_.Get()));
    // The message without a certificate now finds the signer in the store.
    EXPECT_EQ(verify(bare), 0u) << StackText(ReadStack(ctx_.Get()));
    EXPECT_EQ(Found(chain.user.subject), 1u);
    // The cache holds each certificate once.
    EXPECT_EQ(verify(carried), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(store_), {}), 2);

    // Without the CA again, the chain no longer holds.
    fs::remove(store_ / "sub-ca.pem");
    EXPECT_EQ(verify(bare), QCERT_E_CHAIN_UNTRUSTED);
}

}  // namespace
}  // namespace zorp1test
