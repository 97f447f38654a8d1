#include <fstream>

#include "ZorpTestSupport.h"

namespace zorp1test {
namespace {

class CrlRefreshTest : public RegistryTest {
  protected:
    // A CS profile whose CRL folder the test fills.
    ProfileSpec SpecWithCrls(const std::vector<fs::path>& crls) {
        ProfileSpec spec = Pki().Spec("P", "rsa-both");
        spec.crlFolder = MakeTempFolder("zorp1-crl");
        for (const auto& crl : crls) {
            fs::copy_file(crl, spec.crlFolder / crl.filename());
        }
        RegisterProfile("p", spec);
        return spec;
    }

    uint32_t Refresh(QCERT_CTX ctx, std::string* text) {
        char buffer[1024] = {};
        CrlRefreshRequest request{sizeof buffer, 0, buffer, nullptr, nullptr};
        const uint32_t rc = QCERT_Ctrl(ctx, 4, &request);
        *text = buffer;
        return rc;
    }

    // The handler's recipient search for identity `id`.
    uint32_t FindRecipient(QCERT_CTX ctx, const char* id) {
        FindCertRequest request{};
        request.Purpose = 4;
        request.Fields = 0x10000;
        const std::string subject = Pki().Identity(id).subject;
        request.Subject = subject.c_str();
        FindCertResult result{};
        const uint32_t rc = QCERT_FindCert(ctx, &request, &result);
        QCERT_FreeFindResult(ctx, &result);
        return rc;
    }
    bool RevokedIsRecipient(QCERT_CTX ctx) { return FindRecipient(ctx, "rsa-revoked") == 0; }
};

TEST_F(CrlRefreshTest, GoodListsAreLoadedAndUsed) {
    SpecWithCrls({Pki().CrlFolder() / "rsa-ca.crl", Pki().CrlFolder() / "gost-ca.crl"});
    ContextGuard ctx;
    ASSERT_EQ(QCERT_Initialize("P", 0x41, ctx.Out()), 0u);
    std::string text;
    EXPECT_EQ(Refresh(ctx.Get(), &text), 0u) << StackText(ReadStack(ctx.Get()));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(RevokedIsRecipient(ctx.Get()));
}

TEST_F(CrlRefreshTest, RefreshPicksUpAListAddedAfterOpening) {
    const ProfileSpec spec = SpecWithCrls({});
    ContextGuard ctx;
    ASSERT_EQ(QCERT_Initialize("P", 0x41, ctx.Out()), 0u);
    std::string text;
    EXPECT_EQ(Refresh(ctx.Get(), &text), QCERT_E_CRL_NOTHING_DONE);
    EXPECT_TRUE(RevokedIsRecipient(ctx.Get()));

    fs::copy_file(Pki().CrlFolder() / "rsa-ca.crl", spec.crlFolder / "rsa-ca.crl");
    EXPECT_EQ(Refresh(ctx.Get(), &text), 0u);
    EXPECT_FALSE(RevokedIsRecipient(ctx.Get()));
}

TEST_F(CrlRefreshTest, ListSignedByAStrangerLeavesItsIssuersPeopleUnknown) {
    const fs::path dir = MakeTempFolder("zorp1-stranger");
    Pki().WriteStrangerCrl(dir / "forged.crl");
    SpecWithCrls(
        {dir / "forged.crl", Pki().CrlFolder() / "rsa-ca.crl", Pki().CrlFolder() / "gost-ca.crl"});

    // Opened with the refresh left to QCERT_Ctrl, the forged list is kept as one that cannot
    // be used: the RSA CA's people have no status that can be known while it is there, the
    // GOST CA's lists still count...
    ContextGuard ctx;
    ASSERT_EQ(QCERT_Initialize("P", 0x41, ctx.Out()), 0u);
    std::string text;
    EXPECT_EQ(Refresh(ctx.Get(), &text), QCERT_E_CRL_UNTRUSTED);
    EXPECT_NE(text.find("forged.crl"), std::string::npos) << text;
    const auto stack = ReadStack(ctx.Get());
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack[0].text, "Revocation list is not signed by a trusted issuer");
    EXPECT_NE(stack[0].data.find("CN=Test RSA CA"), std::string::npos);
    EXPECT_FALSE(RevokedIsRecipient(ctx.Get()));
    EXPECT_EQ(FindRecipient(ctx.Get(), "rsa-encrypt"), QCERT_E_REVOCATION_UNKNOWN);
    EXPECT_EQ(FindRecipient(ctx.Get(), "gost-encrypt"), QCERT_OK);

    // ...while a context that refreshes on opening refuses to open.
    ContextGuard strict;
    EXPECT_EQ(QCERT_Initialize("P", 0x40, strict.Out()), QCERT_E_CRL_UNTRUSTED);
    EXPECT_FALSE(ReadStack(nullptr).empty());
}

TEST_F(CrlRefreshTest, ForgedListCannotUnrevoke) {
    // The forger's empty list names the real CA; the real list still revokes.
    const fs::path dir = MakeTempFolder("zorp1-forged-only");
    Pki().WriteStrangerCrl(dir / "a-forged.crl");
    SpecWithCrls({dir / "a-forged.crl", Pki().CrlFolder() / "rsa-ca.crl"});
    ContextGuard ctx;
    ASSERT_EQ(QCERT_Initialize("P", 0x41, ctx.Out()), 0u);
    EXPECT_FALSE(RevokedIsRecipient(ctx.Get()));
}

// A file of the folder that cannot be read may be any list, so nobody's status can be known
// while it is there; a PEM file that holds certificates alone is no list and is only told.
TEST_F(CrlRefreshTest, CorruptFileIsReportedAndCertificatesBesideTheListsAreNoList) {
    const fs::path dir = MakeTempFolder("zorp1-corrupt");
    std::ofstream(dir / "broken.crl") << "-----BEGIN X509 CRL-----\n????\n";
    fs::copy_file(Pki().TrustedFolder() / "rsa-ca.pem", dir / "ca.pem");
    struct Case {
        const char* file;
        const char* text;
        uint32_t recipient;
    };
    for (const Case& c :
         {Case{"broken.crl",
               "broken.crl: the list of an unknown issuer cannot be "
               "used: a PEM block cannot be decoded",
               QCERT_E_REVOCATION_UNKNOWN},
          Case{"ca.pem", "ca.pem: it holds no revocation list, only CERTIFICATE", QCERT_OK}}) {
        SCOPED_TRACE(c.file);
        SpecWithCrls({dir / c.file, Pki().CrlFolder() / "rsa-ca.crl"});
        ContextGuard ctx;
        ASSERT_EQ(QCERT_Initialize("P", 0x41, ctx.Out()), 0u);
        std::string text;
        EXPECT_EQ(Refresh(ctx.Get(), &text), QCERT_E_CRL_CORRUPT);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(FindRecipient(ctx.Get(), "rsa-encrypt"), c.recipient);
        EXPECT_FALSE(RevokedIsRecipient(ctx.Get()));
    }
}

TEST_F(CrlRefreshTest, RefusesOtherCommandsAndBadBlocks) {
    SpecWithCrls({});
    ContextGuard ctx;
    ASSERT_EQ(QCERT_Initialize("P", 0x41, ctx.Out()), 0u);
    char buffer[16];
    CrlRefreshRequest request{sizeof buffer, 0, buffer, nullptr, nullptr};
    EXPECT_EQ(QCERT_Ctrl(ctx.Get(), 3, &request), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_Ctrl(ctx.Get(), 4, nullptr), QCERT_E_BAD_PARAMETER);
    CrlRefreshRequest noBuffer{1024, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(QCERT_Ctrl(ctx.Get(), 4, &noBuffer), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_Ctrl(nullptr, 4, &request), QCERT_E_BAD_PARAMETER);
}

}  // namespace
}  // namespace zorp1test
