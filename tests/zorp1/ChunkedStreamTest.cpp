// The chunked signing and verification streams: any chunking gives what the one-shot calls
// give, streams live side by side on one context, and a failing call frees its stream.
#include <algorithm>

#include "SignTestSupport.h"

namespace zorp1test {
namespace {

class ChunkedStreamTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        dir_ = MakeTempFolder("chunked");
        data_ = Pattern(100003, 11);
        dataPath_ = dir_ / "data.bin";
        WriteBytes(dataPath_, data_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    QCERT_CTX Ctx() const { return SignContext(GetParam()); }

    // A detached signature made through the chunked calls.
    Bytes ChunkedSign(size_t chunk, const Bytes& existing = {}) {
        SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
        MemoryBlock old{static_cast<uint32_t>(existing.size()), 0,
                        const_cast<uint8_t*>(existing.data())};
        QCERT_STREAM stream = nullptr;
        EXPECT_EQ(QCERT_StrSignInitMem(Ctx(), &sp, &old, &stream), QCERT_OK) << StackText(Ctx());
        for (size_t at = 0; at < data_.size(); at += chunk) {
            MemoryBlock piece{static_cast<uint32_t>(std::min(chunk, data_.size() - at)), 0,
                              data_.data() + at};
            EXPECT_EQ(QCERT_StrSignUpdateMem(Ctx(), &sp, &stream, &piece), QCERT_OK);
        }
        MemoryBlock out{};
        EXPECT_EQ(QCERT_StrSignFinalMem(Ctx(), &sp, &stream, &out), QCERT_OK) << StackText(Ctx());
        EXPECT_EQ(stream, nullptr);
        Bytes signature(out.Data, out.Data + out.Length);
        QCERT_FreeMem(Ctx(), out.Data);
        return signature;
    }

    // The chunked verification of `data` against `signature`: its code and entries.
    uint32_t ChunkedVerify(const Bytes& signature, const Bytes& data, size_t chunk,
                           std::vector<std::pair<uint32_t, std::string>>* entries) {
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
        MemoryBlock sig{static_cast<uint32_t>(signature.size()), 0,
                        const_cast<uint8_t*>(signature.data())};
        QCERT_STREAM stream = nullptr;
        EXPECT_EQ(QCERT_StrVerifyInitMem(Ctx(), &vp, &sig, &stream), QCERT_OK);
        for (size_t at = 0; at < data.size(); at += chunk) {
            MemoryBlock piece{static_cast<uint32_t>(std::min(chunk, data.size() - at)), 0,
                              const_cast<uint8_t*>(data.data()) + at};
            EXPECT_EQ(QCERT_StrVerifyUpdateMem(Ctx(), &vp, &stream, &piece), QCERT_OK);
        }
        MemoryBlock out{};
        VerifyResult result{};
        const uint32_t rc = QCERT_StrVerifyFinalMem(Ctx(), &vp, &stream, &out, &result);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(out.Length, 0u);
        *entries = Entries(result);
        QCERT_FreeVerifyResult(Ctx(), &result);
        return rc;
    }

    static std::vector<std::pair<uint32_t, std::string>> Entries(const VerifyResult& r) {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (uint32_t i = 0; i < r.Count; ++i) {
            const SignerCertInfo* c = r.Entries[i].Certificate;
            out.emplace_back(r.Entries[i].Status,
                             c != nullptr ? std::string(c->Subject) + "/" + c->SerialNumber : "-");
        }
        return out;
    }

    // The one-shot verification of the file data against `signature`.
    uint32_t OneShotVerify(const Bytes& signature, const Bytes& data,
                           std::vector<std::pair<uint32_t, std::string>>* entries) {
        WriteBytes(dir_ / "check.p7d", signature);
        WriteBytes(dir_ / "check.bin", data);
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
        VerifyResult result{};
        const uint32_t rc = QCERT_StrVerifyFile(Ctx(), &vp, (dir_ / "check.bin").c_str(),
                                                (dir_ / "check.p7d").c_str(), nullptr, &result);
        *entries = Entries(result);
        QCERT_FreeVerifyResult(Ctx(), &result);
        return rc;
    }

    fs::path dir_;
    Bytes data_;
    fs::path dataPath_;
};

TEST_P(ChunkedStreamTest, AnyChunkingSignsAndVerifiesLikeTheOneShotCalls) {
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(
        QCERT_StrSignFile(Ctx(), &sp, dataPath_.c_str(), nullptr, (dir_ / "oneshot.p7d").c_str()),
        QCERT_OK);
    const Bytes oneShot = ReadBytes(dir_ / "oneshot.p7d");
    Bytes changed = data_;
    changed[99999] ^= 0x80;

    for (size_t chunk : {size_t{1}, size_t{7919}, data_.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        std::vector<std::pair<uint32_t, std::string>> expected, actual;
        const Bytes chunked = ChunkedSign(chunk);
        ASSERT_EQ(OneShotVerify(chunked, data_, &expected), QCERT_OK) << StackText(Ctx());
        EXPECT_EQ(SignerInfos(chunked).size(), 1u);

        EXPECT_EQ(ChunkedVerify(oneShot, data_, chunk, &actual), QCERT_OK) << StackText(Ctx());
        EXPECT_EQ(actual, expected);
        EXPECT_EQ(ChunkedVerify(oneShot, changed, chunk, &actual), QCERT_E_SIGNATURE_INVALID);
        EXPECT_EQ(OneShotVerify(oneShot, changed, &expected), QCERT_E_SIGNATURE_INVALID);
        EXPECT_EQ(actual, expected);
    }
}

TEST_P(ChunkedStreamTest, AStreamExtendsAnExistingDetachedSignatureWithTheNewOneLast) {
    const Bytes first = ChunkedSign(4096);
    const Bytes both = ChunkedSign(65536, first);
    const auto signers = SignerInfos(both);
    ASSERT_EQ(signers.size(), 2u);
    EXPECT_EQ(signers[0], SignerInfos(first).at(0));
    std::vector<std::pair<uint32_t, std::string>> entries;
    EXPECT_EQ(OneShotVerify(both, data_, &entries), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(entries.size(), 2u);
}

TEST_P(ChunkedStreamTest, TwoStreamsRunInterleavedOnOneContext) {
    const Bytes oneShot = [&] {
        SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
        EXPECT_EQ(
            QCERT_StrSignFile(Ctx(), &sp, dataPath_.c_str(), nullptr, (dir_ / "old.p7d").c_str()),
            QCERT_OK);
        return ReadBytes(dir_ / "old.p7d");
    }();
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED);
    MemoryBlock sig{static_cast<uint32_t>(oneShot.size()), 0, const_cast<uint8_t*>(oneShot.data())};
    MemoryBlock none{};
    QCERT_STREAM verify = nullptr;
    QCERT_STREAM sign = nullptr;
    ASSERT_EQ(QCERT_StrVerifyInitMem(Ctx(), &vp, &sig, &verify), QCERT_OK);
    ASSERT_EQ(QCERT_StrSignInitMem(Ctx(), &sp, &none, &sign), QCERT_OK);
    ASSERT_NE(verify, sign);
    for (size_t at = 0; at < data_.size(); at += 30000) {
        MemoryBlock piece{static_cast<uint32_t>(std::min<size_t>(30000, data_.size() - at)), 0,
                          data_.data() + at};
        ASSERT_EQ(QCERT_StrVerifyUpdateMem(Ctx(), &vp, &verify, &piece), QCERT_OK);
        ASSERT_EQ(QCERT_StrSignUpdateMem(Ctx(), &sp, &sign, &piece), QCERT_OK);
    }
    MemoryBlock scratch{};
    VerifyResult result{};
    EXPECT_EQ(QCERT_StrVerifyFinalMem(Ctx(), &vp, &verify, &scratch, &result), QCERT_OK);
    EXPECT_EQ(result.Count, 1u);
    QCERT_FreeVerifyResult(Ctx(), &result);
    MemoryBlock out{};
    ASSERT_EQ(QCERT_StrSignFinalMem(Ctx(), &sp, &sign, &out), QCERT_OK);
    const Bytes made(out.Data, out.Data + out.Length);
    QCERT_FreeMem(nullptr, out.Data);
    std::vector<std::pair<uint32_t, std::string>> entries;
    EXPECT_EQ(OneShotVerify(made, data_, &entries), QCERT_OK) << StackText(Ctx());
}

TEST_P(ChunkedStreamTest, AFailingCallFreesItsStreamAndAStaleHandleIsRefused) {
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED);
    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
    MemoryBlock none{};
    QCERT_STREAM sign = nullptr;
    ASSERT_EQ(QCERT_StrSignInitMem(Ctx(), &sp, &none, &sign), QCERT_OK);
    const QCERT_STREAM stale = sign;

    // A verification call on a signing stream is refused and leaves the stream alone.
    QCERT_STREAM wrongKind = sign;
    MemoryBlock piece{3, 0, data_.data()};
    EXPECT_EQ(QCERT_StrVerifyUpdateMem(Ctx(), &vp, &wrongKind, &piece), QCERT_E_STREAM_HANDLE);
    EXPECT_EQ(wrongKind, sign);

    MemoryBlock broken{10, 0, nullptr};  // a length without bytes
    EXPECT_EQ(QCERT_StrSignUpdateMem(Ctx(), &sp, &sign, &broken), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(sign, nullptr);
    QCERT_STREAM again = stale;
    EXPECT_EQ(QCERT_StrSignUpdateMem(Ctx(), &sp, &again, &piece), QCERT_E_STREAM_HANDLE);
    MemoryBlock out{};
    EXPECT_EQ(QCERT_StrSignFinalMem(Ctx(), &sp, &again, &out), QCERT_E_STREAM_HANDLE);
    EXPECT_EQ(out.Length, 0u);

    // Closing a verification stream that saw no data: a result, and the handle is gone.
    const Bytes signature = ChunkedSign(data_.size());
    MemoryBlock sig{static_cast<uint32_t>(signature.size()), 0,
                    const_cast<uint8_t*>(signature.data())};
    QCERT_STREAM verify = nullptr;
    ASSERT_EQ(QCERT_StrVerifyInitMem(Ctx(), &vp, &sig, &verify), QCERT_OK);
    EXPECT_EQ(QCERT_StrVerifyFinalMem(Ctx(), &vp, &verify, &out, nullptr),
              QCERT_E_SIGNATURE_INVALID);
    EXPECT_EQ(verify, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signers, ChunkedStreamTest, ::testing::Values("rsa-both", "gost-both"),
                         [](const auto& info) {
                             const std::string id = info.param;
                             return id.substr(0, id.find('-'));
                         });

}  // namespace
}  // namespace zorp1test
