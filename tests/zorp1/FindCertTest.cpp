#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <set>

#include "ZorpTestSupport.h"

namespace zorp1test {
namespace {

// The handler's recipient search, and the chooser's searches, as they fill the request.
FindCertRequest HandlerRequest(const char* subject, bool ldap) {
    FindCertRequest r{};
    r.Flags = ldap ? 4 : 0;
    r.Purpose = 4;
    r.Subject = subject;
    r.Fields = 0x10000;
    return r;
}

FindCertRequest AllLocalRequest(bool signers) {
    FindCertRequest r{};
    r.Flags = signers ? 0x100 : 0;
    r.Fields = 0x84;
    return r;
}

class FindCertTest : public RegistryTest {
  protected:
    void Open(const ProfileSpec& spec) {
        RegisterProfile("p", spec);
        ASSERT_EQ(QCERT_Initialize(spec.profileName.c_str(), 0x41, ctx_.Out()), 0u)
            << StackText(ReadStack(nullptr));
    }
    void Open() { Open(Pki().Spec("P", "rsa-both")); }

    // The subjects found, or the code.
    std::vector<std::string> Find(const FindCertRequest& request, uint32_t* code) {
        FindCertResult result{};
        *code = QCERT_FindCert(ctx_.Get(), &request, &result);
        std::vector<std::string> subjects;
        for (uint32_t i = 0; i < result.Count; ++i) {
            subjects.push_back(result.Entries[i].Subject);
        }
        QCERT_FreeFindResult(ctx_.Get(), &result);
        EXPECT_EQ(result.Count, 0u);
        EXPECT_EQ(result.Entries, nullptr);
        return subjects;
    }

    ContextGuard ctx_;
};

TEST_F(FindCertTest, RecipientSearchFindsOnlyExactValidUnrevokedEncryptionCertificates) {
    Open();
    struct Case {
        std::string subject;
        uint32_t code;
        size_t count;
        const char* why;  // what the stack must say when nothing was found
    };
    const auto subject = [&](const char* id) { return Pki().Identity(id).subject; };
    const Case cases[] = {
        {subject("rsa-both"), 0, 1, ""},
        {subject("rsa-encrypt"), 0, 1, ""},
        {subject("gost-both"), 0, 1, ""},  // a Cyrillic subject
        {subject("gost-encrypt"), 0, 1, ""},
        {subject("rsa-twin-1"), 0, 2, ""},  // two certificates, one subject
        {subject("rsa-sign"), QCERT_E_NOT_FOUND, 0, "no key encipherment"},
        {subject("gost-sign"), QCERT_E_NOT_FOUND, 0, "no key encipherment"},
        {subject("rsa-expired"), QCERT_E_NOT_FOUND, 0, "validity"},
        {subject("rsa-revoked"), QCERT_E_NOT_FOUND, 0, "revoked"},
        {"CN=RSA BOTH,O=daskel test,C=RU", QCERT_E_NOT_FOUND, 0, ""},  // letter case
        {"CN=RSA Both,O=daskel test", QCERT_E_NOT_FOUND, 0, ""},       // a part
        {"CN=RSA Both, O=daskel test, C=RU", QCERT_E_NOT_FOUND, 0, ""},
        {"CN=Nobody,C=RU", QCERT_E_NOT_FOUND, 0, ""},
    };
    for (bool ldap : {false, true}) {  // no directory is configured: both search locally
        for (const auto& c : cases) {
            const FindCertRequest request = HandlerRequest(c.subject.c_str(), ldap);
            uint32_t code = 0;
            const auto found = Find(request, &code);
            EXPECT_EQ(code, c.code) << c.subject;
            EXPECT_EQ(found.size(), c.count) << c.subject;
            for (const auto& s : found) {
                EXPECT_EQ(s, c.subject);
            }
            if (code != 0) {
                const std::string stack = StackText(ReadStack(ctx_.Get()));
                EXPECT_NE(stack.find("Certificate not found"), std::string::npos) << stack;
                EXPECT_NE(stack.find(c.why), std::string::npos) << c.subject << "\n" << stack;
            }
        }
    }
}

TEST_F(FindCertTest, SignerSearchHasNoKeyUsageOrValidityFilter) {
    Open();
    for (const char* id : {"rsa-sign", "gost-sign", "rsa-expired", "tsa", "rsa-both"}) {
        FindCertRequest request = HandlerRequest(Pki().Identity(id).subject.c_str(), true);
        request.Flags |= 0x100;
        request.Fields = 0x28084;
        uint32_t code = 0;
        EXPECT_EQ(Find(request, &code).size(), 1u) << id;
        EXPECT_EQ(code, 0u) << id;
    }
}

TEST_F(FindCertTest, LocalStoreListsEncryptionCertificatesOrEverySignerOnce) {
    Open();
    uint32_t code = 0;
    const auto recipients = Find(AllLocalRequest(false), &code);
    ASSERT_EQ(code, 0u);
    const std::set<std::string> expected = {
        Pki().Identity("rsa-both").subject, Pki().Identity("rsa-encrypt").subject,
        Pki().Identity("rsa-twin-1").subject, Pki().Identity("gost-both").subject,
        Pki().Identity("gost-encrypt").subject};
    EXPECT_EQ(std::set<std::string>(recipients.begin(), recipients.end()), expected);
    EXPECT_EQ(recipients.size(), 6u);  // the twins are two certificates

    const auto signers = Find(AllLocalRequest(true), &code);
    ASSERT_EQ(code, 0u);
    EXPECT_EQ(signers.size(), 11u);  // every user certificate of the store
}

TEST_F(FindCertTest, EntriesDescribeTheCertificateAndOutliveCopiesUntilFreed) {
    Open();
    const PkiIdentity& who = Pki().Identity("gost-both");
    const FindCertRequest request = HandlerRequest(who.subject.c_str(), false);
    FindCertResult result{};
    ASSERT_EQ(QCERT_FindCert(ctx_.Get(), &request, &result), 0u);
    ASSERT_EQ(result.Count, 1u);
    CertificateEntry copy;
    std::memcpy(&copy, &result.Entries[0], sizeof copy);  // as the worker copies records

    EXPECT_EQ(std::string(copy.Subject), "CN=Иванов Иван,O=daskel test,C=RU");
    EXPECT_EQ(std::string(copy.Issuer), "CN=Test GOST CA,O=daskel test,C=RU");
    EXPECT_EQ(std::string(copy.SerialNumber), who.serial);
    EXPECT_EQ(std::string(copy.SerialText), who.serial);
    EXPECT_EQ(copy.KeyType, QCERT_KEY_GOST2012_256);
    // digitalSignature, nonRepudiation, keyEncipherment, keyAgreement
    EXPECT_EQ(copy.KeyUsage, 0x01 | 0x02 | 0x04 | 0x10);
    EXPECT_LT(copy.NotBefore, copy.NotAfter);

    const unsigned char* p = copy.Der;
    X509* cert = d2i_X509(nullptr, &p, copy.DerLength);
    ASSERT_NE(cert, nullptr);
    unsigned char sha1[SHA_DIGEST_LENGTH];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha1(), sha1, &n);
    X509_free(cert);
    ASSERT_EQ(copy.IdLength, 20u);
    EXPECT_EQ(std::memcmp(copy.Id, sha1, 20), 0);
    QCERT_FreeFindResult(ctx_.Get(), &result);
}

TEST_F(FindCertTest, KeyUsageByteFollowsTheNamedBits) {
    Open();
    const struct {
        const char* id;
        uint8_t usage;
    } cases[] = {
        {"rsa-encrypt", 0x04 | 0x08},
        {"rsa-sign", 0x01 | 0x02},
        {"tsa", 0x01 | 0x02},
    };
    for (const auto& c : cases) {
        FindCertRequest request = HandlerRequest(Pki().Identity(c.id).subject.c_str(), false);
        request.Flags = 0x100;
        FindCertResult result{};
        ASSERT_EQ(QCERT_FindCert(ctx_.Get(), &request, &result), 0u) << c.id;
        EXPECT_EQ(result.Entries[0].KeyUsage, c.usage) << c.id;
        if (std::string(c.id) == "tsa") {
            ASSERT_EQ(result.Entries[0].OidCount, 1u);
            EXPECT_STREQ(result.Entries[0].Oids[0], "1.3.6.1.5.5.7.3.8");
        }
        QCERT_FreeFindResult(ctx_.Get(), &result);
    }
}

TEST_F(FindCertTest, WithoutRevocationListsTheRevokedCertificateIsNotKnownRevoked) {
    ProfileSpec spec = Pki().Spec("P", "rsa-both");
    spec.crlFolder.clear();
    Open(spec);
    uint32_t code = 0;
    const std::string subject = Pki().Identity("rsa-revoked").subject;
    EXPECT_EQ(Find(HandlerRequest(subject.c_str(), false), &code).size(), 1u);
}

TEST_F(FindCertTest, CertificateFromAnUntrustedIssuerIsNotARecipient) {
    ProfileSpec spec = Pki().Spec("P", "rsa-both");
    spec.trustedFolder = MakeTempFolder("zorp1-only-gost");
    fs::copy_file(Pki().TrustedFolder() / "gost-ca.pem", spec.trustedFolder / "gost-ca.pem");
    spec.crlFolder.clear();
    Open(spec);
    uint32_t code = 0;
    EXPECT_TRUE(
        Find(HandlerRequest(Pki().Identity("rsa-both").subject.c_str(), false), &code).empty());
    EXPECT_EQ(code, QCERT_E_NOT_FOUND);
    EXPECT_EQ(
        Find(HandlerRequest(Pki().Identity("gost-both").subject.c_str(), false), &code).size(), 1u);
}

TEST_F(FindCertTest, DirectorySearchesFindNothingWhenNoDirectoryIsConfigured) {
    Open();
    FindCertRequest probe{};
    probe.Flags = 0xE04;
    probe.Subject = "CN=QQQ,C=RU";
    probe.Fields = 4;
    uint32_t code = 0;
    EXPECT_TRUE(Find(probe, &code).empty());
    EXPECT_EQ(code, QCERT_E_NOT_FOUND);
}

TEST_F(FindCertTest, RefusesUnknownFlagsAndMinimalContexts) {
    Open();
    FindCertRequest request = HandlerRequest("CN=x", false);
    request.Flags = 0x1000;
    uint32_t code = 0;
    Find(request, &code);
    EXPECT_EQ(code, QCERT_E_INVALID_BLOCK);

    ContextGuard minimal;
    ASSERT_EQ(QCERT_InitMinimal(minimal.Out()), 0u);
    FindCertResult result{};
    request.Flags = 0;
    EXPECT_EQ(QCERT_FindCert(minimal.Get(), &request, &result), QCERT_E_CONTEXT_MINIMAL);
    EXPECT_EQ(QCERT_FindCert(nullptr, &request, &result), QCERT_E_BAD_PARAMETER);
}

}  // namespace
}  // namespace zorp1test
