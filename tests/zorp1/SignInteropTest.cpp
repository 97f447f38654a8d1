// Interoperability both ways with the `openssl cms` command: it verifies what we sign and
// co-sign, and we verify what it signs and re-signs.
#include "SignTestSupport.h"

namespace zorp1test {
namespace {

class SignInteropTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        dir_ = MakeTempFolder("interop");
        data_ = dir_ / "data.bin";
        WriteBytes(data_, Pattern(150001, 3));
        cas_ = dir_ / "cas.pem";
        Bytes all = ReadBytes(TestPki::Get().TrustedFolder() / "rsa-ca.pem");
        const Bytes gost = ReadBytes(TestPki::Get().TrustedFolder() / "gost-ca.pem");
        all.insert(all.end(), gost.begin(), gost.end());
        WriteBytes(cas_, all);
    }
    void TearDown() override { fs::remove_all(dir_); }
    const PkiIdentity& Me() const { return TestPki::Get().Identity(GetParam()); }
    // Another signer of the same key family, for `-resign`, which keeps the digest.
    const char* Partner() const { return Me().gost ? "gost-sign" : "rsa-sign"; }
    QCERT_CTX Ctx() const { return SignContext(GetParam()); }
    std::string Openssl(const std::string& verb) const {
        return "openssl cms " + verb + EngineArgs(true) + " -binary";
    }
    std::string Md(const PkiIdentity& who) const {
        return who.gost ? " -md md_gost12_256" : " -md sha256";
    }
    std::string Signer(const PkiIdentity& who) const {
        return " -signer " + Quote(who.certificate) + " -inkey " + Quote(who.privateKey) + Md(who);
    }
    // `openssl cms -verify` of an attached file: 0 and the content it gives.
    int OpensslVerify(const fs::path& signedFile, Bytes* content) const {
        const fs::path out = dir_ / "openssl.out";
        fs::remove(out);
        const int rc = RunCommand(Openssl("-verify") + " -inform DER -in " + Quote(signedFile) +
                                      " -CAfile " + Quote(cas_) + " -out " + Quote(out),
                                  dir_ / "openssl.log");
        *content = ReadBytes(out);
        return rc;
    }
    std::string Log() const {
        const Bytes log = ReadBytes(dir_ / "openssl.log");
        return std::string(log.begin(), log.end());
    }

    fs::path dir_;
    fs::path data_;
    fs::path cas_;
};

TEST_P(SignInteropTest, OpensslVerifiesOurAttachedDetachedAndCoSignedFiles) {
    SignParams attached = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    const fs::path ours = dir_ / "ours.p7s";
    ASSERT_EQ(QCERT_SignFile(Ctx(), &attached, data_.c_str(), nullptr, ours.c_str()), QCERT_OK);
    Bytes content;
    EXPECT_EQ(OpensslVerify(ours, &content), 0) << Log();
    EXPECT_EQ(content, ReadBytes(data_));

    const fs::path both = dir_ / "both.p7s";
    const char* other = Me().gost ? "rsa-both" : "gost-both";
    ASSERT_EQ(QCERT_SignFile(SignContext(other), &attached, nullptr, ours.c_str(), both.c_str()),
              QCERT_OK);
    EXPECT_EQ(OpensslVerify(both, &content), 0) << Log();
    EXPECT_EQ(content, ReadBytes(data_));

    SignParams detached = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
    const fs::path signature = dir_ / "ours.p7d";
    ASSERT_EQ(QCERT_StrSignFile(Ctx(), &detached, data_.c_str(), nullptr, signature.c_str()),
              QCERT_OK);
    EXPECT_EQ(
        RunCommand(Openssl("-verify") + " -inform DER -in " + Quote(signature) + " -content " +
                       Quote(data_) + " -CAfile " + Quote(cas_) + " -out /dev/null",
                   dir_ / "openssl.log"),
        0)
        << Log();
}

TEST_P(SignInteropTest, WeVerifyWhatOpensslSignsAndCoSignItSoThatOpensslStillVerifies) {
    const fs::path theirs = dir_ / "theirs.p7s";
    ASSERT_EQ(RunCommand(Openssl("-sign") + " -nodetach -outform DER -in " + Quote(data_) +
                             Signer(Me()) + " -out " + Quote(theirs),
                         dir_ / "openssl.log"),
              0)
        << Log();
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7);
    VerifyResult result{};
    ASSERT_EQ(QCERT_VerifyFile(Ctx(), &vp, nullptr, theirs.c_str(), nullptr, &result), QCERT_OK)
        << StackText(Ctx());
    EXPECT_EQ(Subjects(result), std::vector<std::string>{Me().subject});
    QCERT_FreeVerifyResult(Ctx(), &result);

    const fs::path cosigned = dir_ / "cosigned.p7s";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(
        QCERT_SignFile(SignContext(Partner()), &sp, nullptr, theirs.c_str(), cosigned.c_str()),
        QCERT_OK);
    Bytes content;
    EXPECT_EQ(OpensslVerify(cosigned, &content), 0) << Log();
    EXPECT_EQ(content, ReadBytes(data_));

    const fs::path theirsDetached = dir_ / "theirs.p7d";
    ASSERT_EQ(RunCommand(Openssl("-sign") + " -outform DER -in " + Quote(data_) + Signer(Me()) +
                             " -out " + Quote(theirsDetached),
                         dir_ / "openssl.log"),
              0)
        << Log();
    VerifyParams dp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
    ASSERT_EQ(
        QCERT_StrVerifyFile(Ctx(), &dp, data_.c_str(), theirsDetached.c_str(), nullptr, &result),
        QCERT_OK)
        << StackText(Ctx());
    QCERT_FreeVerifyResult(Ctx(), &result);
}

TEST_P(SignInteropTest, WeVerifyOurFileAfterOpensslResignedIt) {
    const fs::path ours = dir_ / "ours.p7s";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(QCERT_SignFile(Ctx(), &sp, data_.c_str(), nullptr, ours.c_str()), QCERT_OK);
    const fs::path resigned = dir_ / "resigned.p7s";
    ASSERT_EQ(
        RunCommand(Openssl("-resign") + " -nodetach -inform DER -outform DER -in " + Quote(ours) +
                       Signer(TestPki::Get().Identity(Partner())) + " -out " + Quote(resigned),
                   dir_ / "openssl.log"),
        0)
        << Log();
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7);
    VerifyResult result{};
    ASSERT_EQ(QCERT_VerifyFile(Ctx(), &vp, nullptr, resigned.c_str(), nullptr, &result), QCERT_OK)
        << StackText(Ctx());
    EXPECT_EQ(result.Count, 2u);
    QCERT_FreeVerifyResult(Ctx(), &result);
}

TEST_P(SignInteropTest, IndefiniteLengthBerFromOpensslIsReadStrippedAndCoSigned) {
    const fs::path streamed = dir_ / "streamed.p7s";
    ASSERT_EQ(RunCommand(Openssl("-sign") + " -stream -nodetach -outform DER -in " + Quote(data_) +
                             Signer(Me()) + " -out " + Quote(streamed),
                         dir_ / "openssl.log"),
              0)
        << Log();
    ASSERT_EQ(ReadBytes(streamed).at(1), 0x80) << "not indefinite-length BER";

    SignedInfoResult info{};
    ASSERT_EQ(QCERT_SignedInfoFile(Ctx(), streamed.c_str(), &info), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(info.Kind, QCERT_KIND_PKCS7);
    EXPECT_EQ(info.SignatureCount, 1u);
    const fs::path content = dir_ / "content.bin";
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP, 1);
    VerifyResult result{};
    ASSERT_EQ(QCERT_VerifyFile(Ctx(), &vp, nullptr, streamed.c_str(), content.c_str(), &result),
              QCERT_OK)
        << StackText(Ctx());
    QCERT_FreeVerifyResult(Ctx(), &result);
    EXPECT_EQ(ReadBytes(content), ReadBytes(data_));

    const fs::path cosigned = dir_ / "cosigned.p7s";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(
        QCERT_SignFile(SignContext(Partner()), &sp, nullptr, streamed.c_str(), cosigned.c_str()),
        QCERT_OK);
    EXPECT_EQ(SignerInfos(ReadBytes(cosigned)).size(), 2u);
    Bytes verified;
    EXPECT_EQ(OpensslVerify(cosigned, &verified), 0) << Log();
    EXPECT_EQ(verified, ReadBytes(data_));
}

INSTANTIATE_TEST_SUITE_P(Signers, SignInteropTest, ::testing::Values("rsa-both", "gost-both"),
                         [](const auto& info) {
                             const std::string id = info.param;
                             return id.substr(0, id.find('-'));
                         });

}  // namespace
}  // namespace zorp1test
