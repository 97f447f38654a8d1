// Signing and verifying through every form, with RSA and GOST signers: attached, detached,
// co-signed, in memory, stripped and split.
#include <ctime>

#include "SignTestSupport.h"

namespace zorp1test {
namespace {

class SignRoundTripTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override { dir_ = MakeTempFolder("sign"); }
    void TearDown() override { fs::remove_all(dir_); }
    QCERT_CTX Ctx() const { return SignContext(GetParam()); }
    const PkiIdentity& Me() const { return TestPki::Get().Identity(GetParam()); }
    std::string CaSubject() const {
        return Me().gost ? "CN=Test GOST CA,O=daskel test,C=RU"
                         : "CN=Test RSA CA,O=daskel test,C=RU";
    }
    fs::path Data(size_t size, const char* name = "data.bin") {
        const fs::path p = dir_ / name;
        WriteBytes(p, Pattern(size));
        return p;
    }
    void ExpectMyEntry(const VerifyEntry& e) const {
        EXPECT_EQ(e.Status, QCERT_OK);
        ASSERT_NE(e.Certificate, nullptr);
        EXPECT_EQ(std::string(e.Certificate->Subject), Me().subject);
        EXPECT_EQ(std::string(e.Certificate->SerialNumber), Me().serial);
        EXPECT_EQ(std::string(e.Certificate->Issuer), CaSubject());
        const long now = static_cast<long>(std::time(nullptr));
        EXPECT_NEAR(static_cast<long>(e.SignTime), now, 600);
    }
    fs::path dir_;
};

TEST_P(SignRoundTripTest, AttachedSignatureVerifiesAndStripsToTheExactContent) {
    const fs::path data = Data(300 * 1024 + 17);
    const fs::path signedFile = dir_ / "data.bin.p7s";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(QCERT_SignFile(Ctx(), &sp, data.c_str(), nullptr, signedFile.c_str()), QCERT_OK)
        << StackText(Ctx());

    SignedInfoResult info{};
    ASSERT_EQ(QCERT_SignedInfoFile(Ctx(), signedFile.c_str(), &info), QCERT_OK);
    EXPECT_EQ(info.Kind, QCERT_KIND_PKCS7);
    EXPECT_EQ(info.SignatureCount, 1u);
    QCERT_FreeSignedInfoResult(Ctx(), &info);

    const fs::path content = dir_ / "content.bin";
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP, 1);
    VerifyResult result{};
    ASSERT_EQ(QCERT_VerifyFile(Ctx(), &vp, nullptr, signedFile.c_str(), content.c_str(), &result),
              QCERT_OK)
        << StackText(Ctx());
    ASSERT_EQ(result.Count, 1u);
    ExpectMyEntry(result.Entries[0]);
    QCERT_FreeVerifyResult(Ctx(), &result);
    EXPECT_EQ(result.Count, 0u);
    EXPECT_EQ(ReadBytes(content), ReadBytes(data));
}

TEST_P(SignRoundTripTest, DetachedSignatureVerifiesAndFailsOnOneChangedByte) {
    const fs::path data = Data(70000);
    const fs::path signature = dir_ / "data.bin.p7d";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(QCERT_StrSignFile(Ctx(), &sp, data.c_str(), nullptr, signature.c_str()), QCERT_OK)
        << StackText(Ctx());

    SignedInfoResult info{};
    ASSERT_EQ(QCERT_SignedInfoFile(Ctx(), signature.c_str(), &info), QCERT_OK);
    EXPECT_EQ(info.Kind, QCERT_KIND_PKCS7 | QCERT_KIND_DETACHED);
    EXPECT_EQ(info.SignatureCount, 1u);
    EXPECT_LT(ReadBytes(signature).size(), 70000u);

    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
    VerifyResult result{};
    ASSERT_EQ(QCERT_StrVerifyFile(Ctx(), &vp, data.c_str(), signature.c_str(), nullptr, &result),
              QCERT_OK)
        << StackText(Ctx());
    ASSERT_EQ(result.Count, 1u);
    ExpectMyEntry(result.Entries[0]);
    QCERT_FreeVerifyResult(Ctx(), &result);

    Bytes changed = ReadBytes(data);
    changed[40000] ^= 0x01;
    WriteBytes(data, changed);
    EXPECT_EQ(QCERT_StrVerifyFile(Ctx(), &vp, data.c_str(), signature.c_str(), nullptr, &result),
              QCERT_E_SIGNATURE_INVALID);
    ASSERT_EQ(result.Count, 1u);
    EXPECT_EQ(result.Entries[0].Status, QCERT_E_SIGNATURE_INVALID);
    ASSERT_NE(result.Entries[0].Certificate, nullptr);
    EXPECT_EQ(std::string(result.Entries[0].Certificate->Subject), Me().subject);
    EXPECT_NE(StackText(Ctx()).find("signature 1 of 1"), std::string::npos);
    QCERT_FreeVerifyResult(Ctx(), &result);
}

TEST_P(SignRoundTripTest, CoSigningTwiceKeepsEverySignatureAndPutsTheNewOneLast) {
    const fs::path data = Data(5000);
    const fs::path first = dir_ / "1.p7s";
    const fs::path second = dir_ / "2.p7s";
    const fs::path third = dir_ / "3.p7s";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    const char* other = Me().gost ? "rsa-both" : "gost-both";
    ASSERT_EQ(QCERT_SignFile(Ctx(), &sp, data.c_str(), nullptr, first.c_str()), QCERT_OK);
    ASSERT_EQ(QCERT_SignFile(SignContext(other), &sp, nullptr, first.c_str(), second.c_str()),
              QCERT_OK)
        << StackText(SignContext(other));
    ASSERT_EQ(QCERT_SignFile(SignContext("rsa-sign"), &sp, nullptr, second.c_str(), third.c_str()),
              QCERT_OK);

    const std::vector<Bytes> before = SignerInfos(ReadBytes(second));
    const std::vector<Bytes> after = SignerInfos(ReadBytes(third));
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(before[0], SignerInfos(ReadBytes(first)).at(0));

    SignedInfoResult info{};
    ASSERT_EQ(QCERT_SignedInfoFile(Ctx(), third.c_str(), &info), QCERT_OK);
    EXPECT_EQ(info.SignatureCount, 3u);
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7);
    VerifyResult result{};
    ASSERT_EQ(QCERT_VerifyFile(Ctx(), &vp, nullptr, third.c_str(), nullptr, &result), QCERT_OK)
        << StackText(Ctx());
    const auto& pki = TestPki::Get();
    EXPECT_EQ(Subjects(result), (std::vector<std::string>{Me().subject, pki.Identity(other).subject,
                                                          pki.Identity("rsa-sign").subject}));
    QCERT_FreeVerifyResult(Ctx(), &result);
}

TEST_P(SignRoundTripTest, AddingToADetachedSignatureKeepsTheOldOneFirst) {
    const fs::path data = Data(123457);
    const fs::path first = dir_ / "1.p7d";
    const fs::path second = dir_ / "2.p7d";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(QCERT_StrSignFile(SignContext("rsa-sign"), &sp, data.c_str(), nullptr, first.c_str()),
              QCERT_OK);
    ASSERT_EQ(QCERT_StrSignFile(Ctx(), &sp, data.c_str(), first.c_str(), second.c_str()), QCERT_OK)
        << StackText(Ctx());
    const std::vector<Bytes> after = SignerInfos(ReadBytes(second));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], SignerInfos(ReadBytes(first)).at(0));

    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
    VerifyResult result{};
    ASSERT_EQ(QCERT_StrVerifyFile(Ctx(), &vp, data.c_str(), second.c_str(), nullptr, &result),
              QCERT_OK)
        << StackText(Ctx());
    ASSERT_EQ(result.Count, 2u);
    ExpectMyEntry(result.Entries[1]);
    QCERT_FreeVerifyResult(Ctx(), &result);
}

TEST_P(SignRoundTripTest, MemoryFormsSignCoSignInspectVerifyAndStrip) {
    Bytes content = Pattern(4096, 7);
    MemoryBlock in{static_cast<uint32_t>(content.size()), 0, content.data()};
    MemoryBlock none{};
    MemoryBlock signedBlock{};
    SignParams sp = Sign(QCERT_SIGN_PKCS7);  // without the certificate: the store has it
    ASSERT_EQ(QCERT_SignMem(Ctx(), &sp, &in, &none, &signedBlock), QCERT_OK) << StackText(Ctx());
    MemoryBlock cosigned{};
    ASSERT_EQ(QCERT_SignMem(SignContext("rsa-sign"), &sp, &none, &signedBlock, &cosigned),
              QCERT_OK);

    SignedInfoResult info{};
    ASSERT_EQ(QCERT_SignedInfoMem(Ctx(), &cosigned, &info), QCERT_OK);
    EXPECT_EQ(info.Kind, QCERT_KIND_PKCS7);
    EXPECT_EQ(info.SignatureCount, 2u);

    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP, 2);
    MemoryBlock stripped{};
    VerifyResult result{};
    ASSERT_EQ(QCERT_VerifyMem(Ctx(), &vp, nullptr, &cosigned, &stripped, &result), QCERT_OK)
        << StackText(Ctx());
    EXPECT_EQ(Bytes(stripped.Data, stripped.Data + stripped.Length), content);
    EXPECT_EQ(Subjects(result), (std::vector<std::string>{
                                    Me().subject, TestPki::Get().Identity("rsa-sign").subject}));
    QCERT_FreeVerifyResult(Ctx(), &result);
    QCERT_FreeMem(Ctx(), stripped.Data);
    QCERT_FreeMem(Ctx(), signedBlock.Data);
    QCERT_FreeMem(nullptr, cosigned.Data);
}

TEST_P(SignRoundTripTest, DetachSignGivesTheContentAndADetachedSignatureThatVerifies) {
    const fs::path data = Data(200000);
    const fs::path signedFile = dir_ / "data.p7s";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(QCERT_SignFile(Ctx(), &sp, data.c_str(), nullptr, signedFile.c_str()), QCERT_OK);
    ASSERT_EQ(QCERT_SignFile(SignContext("rsa-sign"), &sp, nullptr, signedFile.c_str(),
                             (dir_ / "two.p7s").c_str()),
              QCERT_OK);

    // The signature's name is reserved as an empty file, as a caller's mkstemp leaves it.
    const fs::path content = dir_ / "content.bin";
    const fs::path signature = dir_ / "reserved.p7d";
    WriteBytes(signature, {});
    ASSERT_EQ(
        QCERT_DetachSignFile(Ctx(), (dir_ / "two.p7s").c_str(), content.c_str(), signature.c_str()),
        QCERT_OK)
        << StackText(Ctx());
    EXPECT_EQ(ReadBytes(content), ReadBytes(data));
    EXPECT_EQ(SignerInfos(ReadBytes(signature)), SignerInfos(ReadBytes(dir_ / "two.p7s")));

    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
    VerifyResult result{};
    ASSERT_EQ(QCERT_StrVerifyFile(Ctx(), &vp, content.c_str(), signature.c_str(), nullptr, &result),
              QCERT_OK)
        << StackText(Ctx());
    EXPECT_EQ(result.Count, 2u);
    QCERT_FreeVerifyResult(Ctx(), &result);
}

TEST_P(SignRoundTripTest, EmptyContentSignsAndVerifies) {
    const fs::path data = Data(0);
    const fs::path signedFile = dir_ / "empty.p7s";
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(QCERT_SignFile(Ctx(), &sp, data.c_str(), nullptr, signedFile.c_str()), QCERT_OK);
    const fs::path content = dir_ / "content";
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP, 1);
    VerifyResult result{};
    ASSERT_EQ(QCERT_VerifyFile(Ctx(), &vp, nullptr, signedFile.c_str(), content.c_str(), &result),
              QCERT_OK)
        << StackText(Ctx());
    EXPECT_TRUE(fs::exists(content));
    EXPECT_EQ(fs::file_size(content), 0u);
    QCERT_FreeVerifyResult(Ctx(), &result);
}

INSTANTIATE_TEST_SUITE_P(
    Signers, SignRoundTripTest, ::testing::Values("rsa-both", "gost-both"), [](const auto& info) {
        return std::string(info.param).substr(0, std::string(info.param).find('-'));
    });

}  // namespace
}  // namespace zorp1test
