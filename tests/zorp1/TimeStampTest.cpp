// RFC 3161 time stamps against the test authority on 127.0.0.1: stamping keeps every other
// signature as it was, tokens verify here and with `openssl ts`, and every way a server or
// a file can be wrong is refused with its own code, leaving nothing behind.
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdio>
#include <ctime>

#include "SignTestSupport.h"
#include "TestTsa.h"

namespace zorp1test {
namespace {

TspStampRequest StampAt(uint32_t index) {
    TspStampRequest r{};
    r.Flags = QCERT_TSP_STAMP_FLAGS;
    r.SignatureIndex = index;
    return r;
}

TspVerifyRequest CheckAt(uint32_t index) {
    TspVerifyRequest r{};
    r.SignatureIndex = index;
    r.Checks = QCERT_TSP_VERIFY_CHECKS;
    return r;
}

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes Slice(const Bytes& der, const Tlv& t) {
    return Bytes(der.begin() + static_cast<long>(t.start),
                 der.begin() + static_cast<long>(t.End()));
}

Bytes Contents(const Bytes& der, const Tlv& t) {
    return Bytes(der.begin() + static_cast<long>(t.start + t.header),
                 der.begin() + static_cast<long>(t.End()));
}

// The signature value of a DER SignerInfo, and where it lies in it.
Tlv SignatureField(const Bytes& signerInfo) {
    for (const Tlv& t : Children(signerInfo, ReadTlv(signerInfo, 0))) {
        if (signerInfo[t.start] == 0x04) {
            return t;
        }
    }
    throw std::runtime_error("SignerInfo without a signature");
}

// The first time-stamp token of a DER SignerInfo.
Bytes TokenOf(const Bytes& signerInfo) {
    const Tlv unsignedAttrs = Children(signerInfo, ReadTlv(signerInfo, 0)).back();
    EXPECT_EQ(signerInfo[unsignedAttrs.start], 0xA1);
    const Tlv attribute = Children(signerInfo, unsignedAttrs).at(0);
    const Tlv values = Children(signerInfo, attribute).at(1);
    return Slice(signerInfo, Children(signerInfo, values).at(0));
}

class TimeStampTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeTempFolder("tsp");
        data_ = dir_ / "data.bin";
        WriteBytes(data_, Pattern(90001, 7));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // An attached signature of the data by `id`, `name` in the test folder.
    fs::path Signed(const char* id, const char* name = "data.p7s") {
        const fs::path out = dir_ / name;
        SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
        EXPECT_EQ(QCERT_SignFile(SignContext(id), &sp, data_.c_str(), nullptr, out.c_str()),
                  QCERT_OK);
        return out;
    }
    uint32_t StampFile(QCERT_CTX ctx, uint32_t index, const fs::path& in, const fs::path& out,
                       const std::string& url) {
        TspStampRequest r = StampAt(index);
        return QCERT_TspUrlStampPkcs7File(ctx, &r, url.c_str(), in.c_str(), out.c_str());
    }
    // The time-stamp check of one signature: its code, with the result's time and authority.
    uint32_t CheckFile(QCERT_CTX ctx, const fs::path& file, uint32_t index,
                       uint32_t* time = nullptr, std::string* authority = nullptr) {
        TspVerifyRequest r = CheckAt(index);
        TspVerifyResult result{};
        const uint32_t rc = QCERT_TspVerifyPkcs7File(ctx, &r, file.c_str(), &result);
        if (time != nullptr) {
            *time = result.Time;
        }
        if (authority != nullptr) {
            *authority = result.Certificate != nullptr
                             ? std::string(result.Certificate->Subject) + " / " +
                                   result.Certificate->SerialNumber
                             : "";
        }
        EXPECT_EQ(QCERT_TspFreeVerifyResult(ctx, &result), QCERT_OK);
        EXPECT_EQ(result.Certificate, nullptr);
        return rc;
    }
    std::string TsaAuthority() const {
        const PkiIdentity& tsa = TestPki::Get().Identity("tsa");
        return tsa.subject + " / " + tsa.serial;
    }

    TestTsa tsa_;
    fs::path dir_;
    fs::path data_;
};

class TimeStampSignerTest : public TimeStampTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(TimeStampSignerTest, StampedSignatureVerifiesHereAndWithOpenssl) {
    QCERT_CTX ctx = SignContext(GetParam());
    const fs::path in = Signed(GetParam());
    const fs::path out = dir_ / "stamped.p7s";
    ASSERT_EQ(StampFile(ctx, 0, in, out, tsa_.Url()), QCERT_OK) << StackText(ctx);
    EXPECT_EQ(tsa_.Requests(), 1);

    uint32_t time = 0;
    std::string authority;
    EXPECT_EQ(CheckFile(ctx, out, 0, &time, &authority), QCERT_OK) << StackText(ctx);
    EXPECT_NEAR(static_cast<double>(time), static_cast<double>(std::time(nullptr)), 600);
    EXPECT_EQ(authority, TsaAuthority());

    // The signature itself is untouched: it still verifies, here and with OpenSSL.
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7);
    VerifyResult result{};
    EXPECT_EQ(QCERT_VerifyFile(ctx, &vp, nullptr, out.c_str(), nullptr, &result), QCERT_OK)
        << StackText(ctx);
    QCERT_FreeVerifyResult(ctx, &result);
    const fs::path cas = dir_ / "cas.pem";
    Bytes all = ReadBytes(TestPki::Get().TrustedFolder() / "rsa-ca.pem");
    const Bytes gost = ReadBytes(TestPki::Get().TrustedFolder() / "gost-ca.pem");
    all.insert(all.end(), gost.begin(), gost.end());
    WriteBytes(cas, all);
    EXPECT_EQ(RunCommand("openssl cms -verify -engine gost -binary -inform DER -in " + Quote(out) +
                             " -CAfile " + Quote(cas) + " -out /dev/null",
                         dir_ / "openssl.log"),
              0);

    // The token is an RFC 3161 token over the signature value, hashed as the signature is.
    // (OpenSSL 3.0 finds a GOST digest of a token by no name, so the digest is given.)
    const Bytes signerInfo = SignerInfos(ReadBytes(out)).at(0);
    WriteBytes(dir_ / "token.der", TokenOf(signerInfo));
    const Bytes value = Contents(signerInfo, SignatureField(signerInfo));
    const EVP_MD* md = TestPki::Get().Identity(GetParam()).gost
                           ? EVP_get_digestbynid(NID_id_GostR3411_2012_256)
                           : EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(value.data(), value.size(), digest, &length, md, nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    EXPECT_EQ(RunCommand("openssl ts -verify -token_in -in " + Quote(dir_ / "token.der") +
                             " -digest " + hex + " -CAfile " + Quote(cas),
                         dir_ / "openssl.log"),
              0)
        << Text(ReadBytes(dir_ / "openssl.log"));
}

TEST_P(TimeStampSignerTest, StampingOneSignatureKeepsTheOthersByteForByte) {
    QCERT_CTX ctx = SignContext(GetParam());
    const fs::path one = Signed(GetParam());
    const fs::path two = dir_ / "two.p7s";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    const char* other = TestPki::Get().Identity(GetParam()).gost ? "rsa-both" : "gost-both";
    ASSERT_EQ(QCERT_SignFile(SignContext(other), &sp, nullptr, one.c_str(), two.c_str()), QCERT_OK);
    const std::vector<Bytes> before = SignerInfos(ReadBytes(two));

    const fs::path last = dir_ / "last.p7s";
    ASSERT_EQ(StampFile(ctx, 1, two, last, tsa_.Url()), QCERT_OK) << StackText(ctx);
    const std::vector<Bytes> middle = SignerInfos(ReadBytes(last));
    ASSERT_EQ(middle.size(), 2u);
    EXPECT_EQ(middle[0], before[0]);
    EXPECT_NE(middle[1], before[1]);
    EXPECT_EQ(Bytes(middle[1].begin() + 4, middle[1].begin() + 40),
              Bytes(before[1].begin() + 4, before[1].begin() + 40))
        << "the stamped signature is still the new signer's";
    EXPECT_EQ(CheckFile(ctx, last, 0), QCERT_E_NO_TIMESTAMP);
    EXPECT_EQ(CheckFile(ctx, last, 1), QCERT_OK) << StackText(ctx);

    const fs::path both = dir_ / "both.p7s";
    ASSERT_EQ(StampFile(ctx, 0, last, both, tsa_.Url()), QCERT_OK) << StackText(ctx);
    const std::vector<Bytes> after = SignerInfos(ReadBytes(both));
    EXPECT_EQ(after[1], middle[1]);
    EXPECT_EQ(CheckFile(ctx, both, 0), QCERT_OK) << StackText(ctx);
    EXPECT_EQ(CheckFile(ctx, both, 1), QCERT_OK) << StackText(ctx);
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP, 2);
    VerifyResult result{};
    const fs::path content = dir_ / "content.bin";
    EXPECT_EQ(QCERT_VerifyFile(ctx, &vp, nullptr, both.c_str(), content.c_str(), &result), QCERT_OK)
        << StackText(ctx);
    QCERT_FreeVerifyResult(ctx, &result);
    EXPECT_EQ(ReadBytes(content), ReadBytes(data_));
}

TEST_P(TimeStampSignerTest, DetachedSignaturesAndMemoryBlocksAreStampedAlike) {
    QCERT_CTX ctx = SignContext(GetParam());
    const fs::path detached = dir_ / "data.p7d";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(QCERT_StrSignFile(ctx, &sp, data_.c_str(), nullptr, detached.c_str()), QCERT_OK);
    const fs::path stamped = dir_ / "stamped.p7d";
    ASSERT_EQ(StampFile(ctx, 0, detached, stamped, tsa_.Url()), QCERT_OK) << StackText(ctx);
    EXPECT_EQ(CheckFile(ctx, stamped, 0), QCERT_OK) << StackText(ctx);
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
    VerifyResult result{};
    EXPECT_EQ(QCERT_StrVerifyFile(ctx, &vp, data_.c_str(), stamped.c_str(), nullptr, &result),
              QCERT_OK)
        << StackText(ctx);
    QCERT_FreeVerifyResult(ctx, &result);

    const Bytes signedBytes = ReadBytes(Signed(GetParam()));
    const MemoryBlock in{static_cast<uint32_t>(signedBytes.size()), 0,
                         const_cast<uint8_t*>(signedBytes.data())};
    MemoryBlock out{};
    TspStampRequest r = StampAt(0);
    const std::string url = tsa_.Url();
    ASSERT_EQ(QCERT_TspUrlStampPkcs7Mem(ctx, &r, url.c_str(), &in, &out), QCERT_OK)
        << StackText(ctx);
    TspVerifyRequest check = CheckAt(0);
    TspVerifyResult tspResult{};
    EXPECT_EQ(QCERT_TspVerifyPkcs7Mem(ctx, &check, &out, &tspResult), QCERT_OK) << StackText(ctx);
    EXPECT_NE(tspResult.Time, 0u);
    QCERT_TspFreeVerifyResult(nullptr, &tspResult);
    EXPECT_EQ(QCERT_TspVerifyPkcs7Mem(ctx, &check, &in, &tspResult), QCERT_E_NO_TIMESTAMP);
    QCERT_TspFreeVerifyResult(ctx, &tspResult);
    QCERT_FreeMem(ctx, out.Data);
}

INSTANTIATE_TEST_SUITE_P(Signers, TimeStampSignerTest, ::testing::Values("rsa-both", "gost-both"),
                         [](const auto& info) {
                             const std::string id = info.param;
                             return id.substr(0, id.find('-'));
                         });

TEST_F(TimeStampTest, SignatureWithoutTokenAnswersNoTimestamp) {
    QCERT_CTX ctx = SignContext("rsa-both");
    const fs::path in = Signed("rsa-both");
    uint32_t time = 1;
    std::string authority = "x";
    EXPECT_EQ(CheckFile(ctx, in, 0, &time, &authority), QCERT_E_NO_TIMESTAMP);
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(authority, "");
    const auto stack = ReadStack(ctx);
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack[0].text, "Signature has no time stamp");
    EXPECT_NE(stack[0].data.find("signature 1 of 1"), std::string::npos) << stack[0].data;
}

TEST_F(TimeStampTest, TokenThatCoversOtherDataOrIsForgedIsRefused) {
    QCERT_CTX ctx = SignContext("rsa-both");
    const fs::path stamped = dir_ / "stamped.p7s";
    ASSERT_EQ(StampFile(ctx, 0, Signed("rsa-both"), stamped, tsa_.Url()), QCERT_OK);
    const Bytes good = ReadBytes(stamped);
    const Bytes signerInfo = SignerInfos(good).at(0);
    const size_t at = static_cast<size_t>(
        std::search(good.begin(), good.end(), signerInfo.begin(), signerInfo.end()) - good.begin());

    // Another signature value: the token no longer covers it.
    Bytes moved = good;
    moved[at + SignatureField(signerInfo).End() - 1] ^= 0x01;
    WriteBytes(dir_ / "moved.p7s", moved);
    uint32_t time = 0;
    std::string authority;
    EXPECT_EQ(CheckFile(ctx, dir_ / "moved.p7s", 0, &time, &authority), QCERT_E_TSP_IMPRINT);
    EXPECT_NE(time, 0u) << "the failure still tells the stamp's time";
    EXPECT_EQ(authority, TsaAuthority());

    // The token's own signature (its last bytes) changed.
    Bytes forged = good;
    forged[at + signerInfo.size() - 1] ^= 0x01;
    WriteBytes(dir_ / "forged.p7s", forged);
    EXPECT_EQ(CheckFile(ctx, dir_ / "forged.p7s", 0), QCERT_E_TSP_SIGNATURE);

    // A check of the imprint alone does not look at the signature, and the other way round.
    TspVerifyRequest r = CheckAt(0);
    TspVerifyResult result{};
    r.Checks = 2;
    EXPECT_EQ(QCERT_TspVerifyPkcs7File(ctx, &r, (dir_ / "forged.p7s").c_str(), &result), QCERT_OK);
    QCERT_TspFreeVerifyResult(ctx, &result);
    r.Checks = 1;
    EXPECT_EQ(QCERT_TspVerifyPkcs7File(ctx, &r, (dir_ / "moved.p7s").c_str(), &result), QCERT_OK);
    QCERT_TspFreeVerifyResult(ctx, &result);
}

// A context whose downloads give up after two seconds.
class ShortTimeoutContext {
  public:
    ShortTimeoutContext() {
        SignContext("rsa-both");  // the test program's registry
        ProfileSpec spec = TestPki::Get().Spec("tsp-short", "rsa-both");
        spec.networkTimeout = 2;
        RegisterProfile("tsp-short", spec);
        EXPECT_EQ(QCERT_Initialize("tsp-short", QCERT_INIT_OWN_KEY, guard_.Out()), QCERT_OK);
    }
    QCERT_CTX Get() const { return guard_.Get(); }

  private:
    ContextGuard guard_;
};

struct BadServerCase {
    const char* name;
    TestTsa::Mode mode;
    HttpTestServer::Fault fault;
    uint32_t code;
    const char* detail;  // part of the first stack line's data
};

TEST_F(TimeStampTest, EveryBadServerIsRefusedAndNothingIsWritten) {
    const BadServerCase cases[] = {
        {"wrong nonce", TestTsa::Mode::WrongNonce, HttpTestServer::Fault::None,
         QCERT_E_TSP_MISMATCH, "another nonce"},
        {"wrong imprint", TestTsa::Mode::WrongImprint, HttpTestServer::Fault::None,
         QCERT_E_TSP_MISMATCH, "other data"},
        {"rejection", TestTsa::Mode::Reject, HttpTestServer::Fault::None, QCERT_E_TSP_REFUSED,
         "rejection, \"the test authority refuses\", systemFailure"},
        {"untrusted authority", TestTsa::Mode::UntrustedAuthority, HttpTestServer::Fault::None,
         QCERT_E_TSA_UNTRUSTED, "CN=Stranger TSA"},
        {"garbage reply", TestTsa::Mode::Garbage, HttpTestServer::Fault::None, QCERT_E_TSP_HTTP,
         "no time-stamp reply"},
        {"HTTP error", TestTsa::Mode::HttpError, HttpTestServer::Fault::None, QCERT_E_TSP_HTTP,
         "HTTP status 500"},
        {"no HTTP at all", TestTsa::Mode::Grant, HttpTestServer::Fault::Garbage,
         QCERT_E_TSP_TRANSPORT, "/tsa: "},
        {"connection dropped", TestTsa::Mode::Grant, HttpTestServer::Fault::Drop,
         QCERT_E_TSP_TRANSPORT, "/tsa: "},
        {"no answer", TestTsa::Mode::NoAnswer, HttpTestServer::Fault::Hang, QCERT_E_TSP_TRANSPORT,
         "no complete answer within 2 s"},
    };
    ShortTimeoutContext ctx;
    const fs::path in = Signed("rsa-both");
    const Bytes signedBytes = ReadBytes(in);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tsa_.SetMode(c.mode);
        tsa_.Server().SetFault("/tsa", c.fault);
        const fs::path out = dir_ / "out.p7s";
        EXPECT_EQ(StampFile(ctx.Get(), 0, in, out, tsa_.Url()), c.code);
        const auto stack = ReadStack(ctx.Get());
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack[0].data.find(c.detail), std::string::npos) << stack[0].data;
        EXPECT_FALSE(fs::exists(out));

        const MemoryBlock block{static_cast<uint32_t>(signedBytes.size()), 0,
                                const_cast<uint8_t*>(signedBytes.data())};
        MemoryBlock result{};
        TspStampRequest r = StampAt(0);
        const std::string url = tsa_.Url();
        EXPECT_EQ(QCERT_TspUrlStampPkcs7Mem(ctx.Get(), &r, url.c_str(), &block, &result), c.code);
        EXPECT_EQ(result.Length, 0u);
        EXPECT_EQ(result.Data, nullptr);
    }
}

struct AuthorityUsageCase {
    const char* name;
    const char* extendedKeyUsage;  // of a certificate the trusted RSA CA issued
};

// OpenSSL's responder refuses to sign with these certificates; a server that signs its tokens
// otherwise still sends them, and they must not be embedded.
TEST_F(TimeStampTest, AuthorityWithoutCriticalTimeStampingAloneIsRefused) {
    QCERT_CTX ctx = SignContext("rsa-both");
    const fs::path in = Signed("rsa-both");
    const fs::path out = dir_ / "out.p7s";

    // The same hand-made token from the proper authority is embedded: the refusals below
    // come from the certificate alone.
    tsa_.SignTokensWith(&TestPki::Get().Identity("tsa"));
    ASSERT_EQ(StampFile(ctx, 0, in, out, tsa_.Url()), QCERT_OK) << StackText(ReadStack(ctx));
    EXPECT_EQ(CheckFile(ctx, out, 0), QCERT_OK) << StackText(ReadStack(ctx));
    fs::remove(out);

    const AuthorityUsageCase cases[] = {
        {"no extended key usage", ""},
        {"timeStamping, not critical", "timeStamping"},
        {"timeStamping beside another usage", "critical,timeStamping,emailProtection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentitySpec spec;
        spec.id = "tsa-usage";
        spec.cn = std::string("TSA ") + c.name;
        spec.issuer = &TestPki::Get().Identity("rsa-ca");
        spec.keyUsage = "critical,digitalSignature";
        spec.extendedKeyUsage = c.extendedKeyUsage;
        const PkiIdentity authority = TestPki::Get().IssueIdentity(spec, MakeTempFolder("tsa"));
        tsa_.SignTokensWith(&authority);
        const int asked = tsa_.Requests();
        EXPECT_EQ(StampFile(ctx, 0, in, out, tsa_.Url()), QCERT_E_TSA_UNTRUSTED);
        EXPECT_EQ(tsa_.Requests(), asked + 1);
        const auto stack = ReadStack(ctx);
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack[0].data.find(spec.cn), std::string::npos) << stack[0].data;
        EXPECT_NE(stack[0].data.find("no critical timeStamping key usage"), std::string::npos)
            << stack[0].data;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(TimeStampTest, OnlyHttpAddressesAreAskedAndSecretsStayOutOfTheStack) {
    QCERT_CTX ctx = SignContext("rsa-both");
    const fs::path in = Signed("rsa-both");
    const std::string port = std::to_string(tsa_.Server().Port());
    const std::vector<std::string> refused = {"0/",
                                              "",
                                              "file:///etc/passwd",
                                              "ldap://127.0.0.1:" + port + "/tsa",
                                              "ftp://127.0.0.1:" + port + "/tsa",
                                              "http://"};
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        EXPECT_EQ(StampFile(ctx, 0, in, dir_ / "out.p7s", url), QCERT_E_TSP_URL);
        EXPECT_FALSE(fs::exists(dir_ / "out.p7s"));
    }
    EXPECT_EQ(tsa_.Requests(), 0);

    // User-info is used for the request but never shown.
    const std::string withSecret = "http://operator:s3cret@127.0.0.1:" + port + "/tsa";
    EXPECT_EQ(StampFile(ctx, 0, in, dir_ / "out.p7s", withSecret), QCERT_OK) << StackText(ctx);
    tsa_.SetMode(TestTsa::Mode::HttpError);
    fs::remove(dir_ / "out.p7s");
    EXPECT_EQ(StampFile(ctx, 0, in, dir_ / "out.p7s", withSecret), QCERT_E_TSP_HTTP);
    const std::string stack = StackText(ctx);
    EXPECT_EQ(stack.find("s3cret"), std::string::npos) << stack;
    EXPECT_EQ(stack.find("operator"), std::string::npos) << stack;
    EXPECT_NE(stack.find("http://127.0.0.1:" + port + "/tsa"), std::string::npos) << stack;
}

TEST_F(TimeStampTest, BadBlocksIndicesAndInputsAreRefused) {
    QCERT_CTX ctx = SignContext("rsa-both");
    const fs::path in = Signed("rsa-both");
    const fs::path out = dir_ / "out.p7s";
    const std::string url = tsa_.Url();
    TspStampRequest r = StampAt(0);
    r.Flags = 0;
    EXPECT_EQ(QCERT_TspUrlStampPkcs7File(ctx, &r, url.c_str(), in.c_str(), out.c_str()),
              QCERT_E_INVALID_BLOCK);
    EXPECT_EQ(StampFile(ctx, 1, in, out, url), QCERT_E_INVALID_BLOCK);
    EXPECT_EQ(StampFile(ctx, 0, data_, out, url), QCERT_E_NO_SIGNATURE);
    EXPECT_EQ(StampFile(ctx, 0, dir_ / "missing.p7s", out, url), QCERT_E_FILE_OPEN);
    EXPECT_EQ(QCERT_TspUrlStampPkcs7File(ctx, nullptr, url.c_str(), in.c_str(), out.c_str()),
              QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_TspUrlStampPkcs7File(ctx, &r, nullptr, in.c_str(), out.c_str()),
              QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(tsa_.Requests(), 0);
    EXPECT_FALSE(fs::exists(out));

    TspVerifyResult result{};
    for (const auto& [flags, checks] : {std::pair{1u, 3u}, {0u, 0u}, {0u, 4u}}) {
        TspVerifyRequest v = CheckAt(0);
        v.Flags = flags;
        v.Checks = checks;
        EXPECT_EQ(QCERT_TspVerifyPkcs7File(ctx, &v, in.c_str(), &result), QCERT_E_INVALID_BLOCK);
    }
    EXPECT_EQ(CheckFile(ctx, in, 1), QCERT_E_INVALID_BLOCK);
    EXPECT_EQ(CheckFile(ctx, data_, 0), QCERT_E_NO_SIGNATURE);
    TspVerifyRequest v = CheckAt(0);
    EXPECT_EQ(QCERT_TspVerifyPkcs7File(nullptr, &v, in.c_str(), &result), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_TspVerifyPkcs7Mem(ctx, &v, nullptr, &result), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_TspFreeVerifyResult(nullptr, nullptr), QCERT_OK);

    QCERT_CTX minimal = nullptr;
    ASSERT_EQ(QCERT_InitMinimal(&minimal), QCERT_OK);
    EXPECT_EQ(QCERT_TspVerifyPkcs7File(minimal, &v, in.c_str(), &result), QCERT_E_CONTEXT_MINIMAL);
    QCERT_Uninitialize(minimal);
}

}  // namespace
}  // namespace zorp1test
