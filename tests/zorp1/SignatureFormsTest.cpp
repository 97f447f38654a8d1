// Signatures in the forms that peers' tools write, made by the `openssl` command: without
// signed attributes, with a key identifier for the signer, without certificates, with other
// digests, RSA-PSS and EC keys, another content type, indefinite lengths (-stream), PKCS #7
// from `openssl smime`. Each verifies in every form of verification, fails when one byte of
// its content changes, and can be co-signed so that OpenSSL still verifies the result.
#include "SignTestSupport.h"

namespace zorp1test {
namespace {

struct FormCase {
    const char* name;
    const char* signer;  // a test PKI identity, or "ec" for a P-256 key of the RSA CA
    const char* options;
    bool detached;
    bool attributes = true;  // false: no signed attributes, so no signing time
    const char* command = "cms";
};

void PrintTo(const FormCase& form, std::ostream* out) {
    *out << form.name;
}

const FormCase kForms[] = {
    {"rsa_noattr", "rsa-both", "-noattr", false, false},
    {"rsa_noattr_detached", "rsa-both", "-noattr", true, false},
    {"gost_noattr", "gost-both", "-noattr", false, false},
    {"gost_noattr_detached", "gost-both", "-noattr", true, false},
    {"ec_noattr", "ec", "-noattr", false, false},
    {"ec_sha384_detached", "ec", "-md sha384", true},
    {"rsa_keyid", "rsa-both", "-keyid", false},
    {"gost_keyid_noattr", "gost-both", "-keyid -noattr", false, false},
    {"rsa_nocerts", "rsa-both", "-nocerts", false},
    {"rsa_sha512", "rsa-both", "-md sha512", false},
    {"rsa_pss", "rsa-both", "-keyopt rsa_padding_mode:pss", false},
    {"rsa_pss_noattr", "rsa-both", "-keyopt rsa_padding_mode:pss -noattr", true, false},
    {"rsa_other_content_type", "rsa-both", "-econtent_type 1.2.643.100.999.7", false},
    {"rsa_indefinite_length", "rsa-both", "-stream", false},
    {"gost_noattr_indefinite_length", "gost-both", "-stream -noattr", false, false},
    {"rsa_pkcs7_smime", "rsa-both", "", false, true, "smime"},
    {"rsa_pkcs7_smime_detached", "rsa-both", "", true, true, "smime"},
};

class SignatureFormsTest : public ::testing::TestWithParam<FormCase> {
  protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(MakeTempFolder("forms-ec"));
        IdentitySpec spec;
        spec.id = "ec";
        spec.cn = "EC Signer";
        spec.ec = true;
        spec.issuer = &TestPki::Get().Identity("rsa-ca");
        ec_ = new PkiIdentity(TestPki::Get().IssueIdentity(spec, *folder_));
    }
    static void TearDownTestSuite() {
        delete ec_;
        delete folder_;
    }

    void SetUp() override {
        dir_ = MakeTempFolder("forms");
        data_ = dir_ / "data.bin";
        WriteBytes(data_, Pattern(70001, 11));
        Bytes cas = ReadBytes(TestPki::Get().TrustedFolder() / "rsa-ca.pem");
        const Bytes gost = ReadBytes(TestPki::Get().TrustedFolder() / "gost-ca.pem");
        cas.insert(cas.end(), gost.begin(), gost.end());
        WriteBytes(dir_ / "cas.pem", cas);
    }
    void TearDown() override { fs::remove_all(dir_); }

    const PkiIdentity& Signer() const {
        const std::string id = GetParam().signer;
        return id == "ec" ? *ec_ : TestPki::Get().Identity(id);
    }
    // Verifies in the signer's own family: a GOST context for GOST, else an RSA one.
    QCERT_CTX Ctx() const { return SignContext(Signer().gost ? "gost-both" : "rsa-both"); }

    std::string Log() const {
        const Bytes log = ReadBytes(dir_ / "openssl.log");
        return std::string(log.begin(), log.end());
    }
    int Openssl(const std::string& arguments) const {
        return RunCommand("openssl " + arguments, dir_ / "openssl.log");
    }

    // The peer's signature of `data`.
    fs::path PeerSignature(const fs::path& data) {
        const FormCase& form = GetParam();
        const PkiIdentity& who = Signer();
        const fs::path out = dir_ / (form.detached ? "peer.p7d" : "peer.p7s");
        std::string md = who.gost ? " -md md_gost12_256" : "";
        if (std::string(form.options).find("-md ") != std::string::npos) {
            md.clear();
        }
        // Signer options (-keyopt) follow the signer they belong to.
        EXPECT_EQ(Openssl(std::string(form.command) + " -sign -engine gost -binary " +
                          (form.detached ? "" : "-nodetach ") + "-outform DER -in " + Quote(data) +
                          " -signer " + Quote(who.certificate) + " -inkey " +
                          Quote(who.privateKey) + " " + form.options + md + " -out " + Quote(out)),
                  0)
            << Log();
        return out;
    }

    uint32_t VerifyOurs(const fs::path& signature, const fs::path& data, VerifyResult* result) {
        if (GetParam().detached) {
            VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
            return QCERT_StrVerifyFile(Ctx(), &vp, data.c_str(), signature.c_str(), nullptr,
                                       result);
        }
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7);
        return QCERT_VerifyFile(Ctx(), &vp, nullptr, signature.c_str(), nullptr, result);
    }

    fs::path dir_;
    fs::path data_;
    static fs::path* folder_;
    static PkiIdentity* ec_;
};

fs::path* SignatureFormsTest::folder_ = nullptr;
PkiIdentity* SignatureFormsTest::ec_ = nullptr;

TEST_P(SignatureFormsTest, VerifiesInEveryFormAndFailsOnAChangedByte) {
    const fs::path signature = PeerSignature(data_);
    SignedInfoResult info{};
    ASSERT_EQ(QCERT_SignedInfoFile(Ctx(), signature.c_str(), &info), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(info.SignatureCount, 1u);
    EXPECT_EQ(info.Kind, QCERT_KIND_PKCS7 | (GetParam().detached ? QCERT_KIND_DETACHED : 0u));

    VerifyResult result{};
    ASSERT_EQ(VerifyOurs(signature, data_, &result), QCERT_OK) << StackText(Ctx());
    ASSERT_EQ(result.Count, 1u);
    EXPECT_EQ(Subjects(result), std::vector<std::string>{Signer().subject});
    if (GetParam().attributes) {
        EXPECT_NE(result.Entries[0].SignTime, 0u);
    } else {
        EXPECT_EQ(result.Entries[0].SignTime, 0u);
    }
    QCERT_FreeVerifyResult(Ctx(), &result);

    const Bytes signatureBytes = ReadBytes(signature);
    const MemoryBlock sigBlock{static_cast<uint32_t>(signatureBytes.size()), 0,
                               const_cast<uint8_t*>(signatureBytes.data())};
    Bytes content = ReadBytes(data_);
    const MemoryBlock dataBlock{static_cast<uint32_t>(content.size()), 0, content.data()};
    if (GetParam().detached) {
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
        MemoryBlock out{};
        EXPECT_EQ(QCERT_VerifyMem(Ctx(), &vp, &dataBlock, &sigBlock, &out, &result), QCERT_OK)
            << StackText(Ctx());
        QCERT_FreeVerifyResult(Ctx(), &result);
        QCERT_STREAM stream = nullptr;
        ASSERT_EQ(QCERT_StrVerifyInitMem(Ctx(), &vp, &sigBlock, &stream), QCERT_OK);
        for (size_t at = 0; at < content.size(); at += 4096) {
            const MemoryBlock chunk{
                static_cast<uint32_t>(std::min<size_t>(4096, content.size() - at)), 0,
                content.data() + at};
            ASSERT_EQ(QCERT_StrVerifyUpdateMem(Ctx(), &vp, &stream, &chunk), QCERT_OK);
        }
        EXPECT_EQ(QCERT_StrVerifyFinalMem(Ctx(), &vp, &stream, &out, &result), QCERT_OK)
            << StackText(Ctx());
        QCERT_FreeVerifyResult(Ctx(), &result);
        QCERT_FreeMem(Ctx(), out.Data);

        content[content.size() / 2] ^= 0x01;
        WriteBytes(dir_ / "changed.bin", content);
        EXPECT_EQ(VerifyOurs(signature, dir_ / "changed.bin", &result), QCERT_E_SIGNATURE_INVALID);
        QCERT_FreeVerifyResult(Ctx(), &result);
    } else {
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP, 1);
        MemoryBlock out{};
        EXPECT_EQ(QCERT_VerifyMem(Ctx(), &vp, nullptr, &sigBlock, &out, &result), QCERT_OK)
            << StackText(Ctx());
        EXPECT_EQ(Bytes(out.Data, out.Data + out.Length), content);
        QCERT_FreeVerifyResult(Ctx(), &result);
        QCERT_FreeMem(Ctx(), out.Data);

        Bytes changed = signatureBytes;
        const auto at =
            std::search(changed.begin(), changed.end(), content.begin(), content.begin() + 64);
        ASSERT_NE(at, changed.end()) << "content not found in the message";
        *(at + static_cast<long>(content.size() / 2)) ^= 0x01;
        WriteBytes(dir_ / "changed.p7s", changed);
        EXPECT_EQ(VerifyOurs(dir_ / "changed.p7s", data_, &result), QCERT_E_SIGNATURE_INVALID);
        QCERT_FreeVerifyResult(Ctx(), &result);
    }
}

TEST_P(SignatureFormsTest, CoSignatureKeepsThePeersSignatureAndOpensslVerifiesBoth) {
    const fs::path signature = PeerSignature(data_);
    const fs::path both = dir_ / (GetParam().detached ? "both.p7d" : "both.p7s");
    const char* us = Signer().gost ? "gost-sign" : "rsa-sign";
    if (GetParam().detached) {
        SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
        ASSERT_EQ(
            QCERT_StrSignFile(SignContext(us), &sp, data_.c_str(), signature.c_str(), both.c_str()),
            QCERT_OK)
            << StackText(SignContext(us));
    } else {
        SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
        ASSERT_EQ(QCERT_SignFile(SignContext(us), &sp, nullptr, signature.c_str(), both.c_str()),
                  QCERT_OK)
            << StackText(SignContext(us));
    }
    const std::vector<Bytes> signers = SignerInfos(ReadBytes(both));
    ASSERT_EQ(signers.size(), 2u);
    // The peer's SignerInfo as DER: the peer may have written indefinite lengths around it.
    const fs::path peerDer = dir_ / "peer.der";
    ASSERT_EQ(Openssl("cms -cmsout -inform DER -outform DER -in " + Quote(signature) + " -out " +
                      Quote(peerDer)),
              0)
        << Log();
    EXPECT_EQ(signers[0], SignerInfos(ReadBytes(peerDer)).at(0));

    VerifyResult result{};
    EXPECT_EQ(VerifyOurs(both, data_, &result), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(result.Count, 2u);
    QCERT_FreeVerifyResult(Ctx(), &result);
    // -nocerts left the peer's certificate out; OpenSSL then needs it given.
    const std::string certificates = " -certfile " + Quote(Signer().certificate);
    EXPECT_EQ(Openssl("cms -verify -engine gost -binary -inform DER -in " + Quote(both) +
                      (GetParam().detached ? " -content " + Quote(data_) : std::string()) +
                      certificates + " -CAfile " + Quote(dir_ / "cas.pem") + " -out /dev/null"),
              0)
        << Log();
}

INSTANTIATE_TEST_SUITE_P(Peers, SignatureFormsTest, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorp1test
