// What inspection and verification say about input that is not a good signature: each
// fault has its own code, the entries say which signature failed and why, and no output
// is left behind.
#include <functional>

#include "SignTestSupport.h"

namespace zorp1test {
namespace {

// Contexts that verify with less than the full test PKI.
QCERT_CTX WithoutStore() {
    // Static, so the empty folder is made on the first call and every later call opens its context
    // over the same one.
    static const fs::path store = MakeTempFolder("empty-store");
    return SignContext("rsa-both", "nostore", {}, store);
}

// Signs and opens as rsa-both but trusts gost-ca.pem alone, so the chain of an RSA signer ends in
// a root outside the trusted folder and verification gives QCERT_E_CHAIN_UNTRUSTED.
QCERT_CTX WithoutRsaRoot() {
    // The folder is filled inside the initializer of the static, so the copy is done once per
    // process however often the function is called.
    static const fs::path trusted = [] {
        const fs::path t = MakeTempFolder("gost-roots");
        fs::copy_file(TestPki::Get().TrustedFolder() / "gost-ca.pem", t / "gost-ca.pem");
        return t;
    }();
    // Its CRL folder holds only lists that these roots can check.
    static const fs::path crls = [] {
        const fs::path c = MakeTempFolder("gost-crls");
        fs::copy_file(TestPki::Get().CrlFolder() / "gost-ca.crl", c / "gost-ca.crl");
        return c;
    }();
    return SignContext("rsa-both", "gostroots", trusted, {}, 0, crls);
}

// Gives each test a folder of its own for inputs and outputs, which lets Leftovers tell a stray
// output from what the test made. The members are public because the makers in the case table
// reach them through a VerifyBadInputTest&, and a test's derived class has no protected access
// through such a reference.
class VerifyBadInputTest : public ::testing::Test {
  public:
    void SetUp() override {
        dir_ = MakeTempFolder("bad");
        data_ = dir_ / "data.bin";
        // 5000 bytes, so that the offsets used in the case table, the cut at 2500 and the changed
        // byte at 2000, fall inside the content of the signed message.
        WriteBytes(data_, Pattern(5000, 5));
    }
    void TearDown() override { fs::remove_all(dir_); }
    // An attached signature of the data by `id` (co-signing `base` when given).
    fs::path Signed(const std::string& id, const std::string& name, bool addCert = true,
                    const fs::path& base = {}) {
        // Without QCERT_SIGN_ADD_CERT the message does not carry the signer's certificate, and the
        // verifier has to find it in its store.
        SignParams sp = Sign(QCERT_SIGN_PKCS7 | (addCert ? QCERT_SIGN_ADD_CERT : 0));
        const fs::path out = dir_ / name;
        // Exactly one of data and base is passed: a first signature reads data_, while a
        // co-signature gets null for the data because the attached base already holds the content.
        EXPECT_EQ(QCERT_SignFile(SignContext(id), &sp, base.empty() ? data_.c_str() : nullptr,
                                 base.empty() ? nullptr : base.c_str(), out.c_str()),
                  QCERT_OK)
            << StackText(SignContext(id));
        return out;
    }
    // A signature by `id` that the openssl command makes, which signs with any certificate
    // (the library refuses to sign with an expired or revoked one); one more signature on
    // `base` when given.
    fs::path OpensslSigned(const std::string& id, const std::string& name,
                           const fs::path& base = {}) {
        const PkiIdentity& who = TestPki::Get().Identity(id);
        const std::string signer =
            " -signer " + Quote(who.certificate) + " -inkey " + Quote(who.privateKey);
        // -sign starts a message over data_; -resign adds a signer to the message in base and
        // keeps those already there, so it is given no data.
        return base.empty()
                   ? Openssl(name, "cms",
                             "-sign -binary -nodetach -outform DER -in " + Quote(data_) + signer)
                   : Openssl(name, "cms",
                             "-resign -binary -nodetach -inform DER -outform DER -in " +
                                 Quote(base) + signer);
    }
    fs::path WithBytes(const std::string& name, const Bytes& bytes) {
        WriteBytes(dir_ / name, bytes);
        return dir_ / name;
    }
    fs::path Openssl(const std::string& name, const std::string& verb, const std::string& args) {
        const fs::path out = dir_ / name;
        // -out goes ahead of args because the EnvelopedData case ends args with a bare certificate
        // file name, and openssl reads no options after the first such name.
        EXPECT_EQ(RunCommand("openssl " + verb + " -out " + Quote(out) + " " + args,
                             dir_ / "openssl.log"),
                  0);
        return out;
    }
    // Nothing but the inputs in the folder: no output, no unfinished part.
    std::vector<std::string> Leftovers(const std::vector<fs::path>& inputs) const {
        std::vector<std::string> extra;
        for (const auto& e : fs::directory_iterator(dir_)) {
            // The openssl helper writes its log into the same folder. Inputs are compared as whole
            // paths, which works because callers build them from dir_, just as the iterator does;
            // an input that does not exist does no harm.
            if (e.path().filename() == "openssl.log" ||
                std::find(inputs.begin(), inputs.end(), e.path()) != inputs.end()) {
                continue;
            }
            extra.push_back(e.path().filename().string());
        }
        return extra;
    }

    fs::path dir_;
    fs::path data_;
};

// One row of the fault table: make writes the faulty input into the fixture's folder and returns
// its path, then verifier gives the context that inspects and verifies it.
struct BadCase {
    const char* name;
    std::function<fs::path(VerifyBadInputTest&)> make;
    uint32_t info;    // QCERT_SignedInfoFile
    uint32_t verify;  // QCERT_VerifyFile
    // The expected status of each signature in message order; empty when the call fails without
    // giving any entry.
    std::vector<uint32_t> statuses;
    // A function and not a context, so the context is asked for only when its case runs.
    std::function<QCERT_CTX()> verifier;
};

TEST_F(VerifyBadInputTest, EachFaultHasItsCodeItsEntriesAndLeavesNoOutput) {
    const auto pki = [] { return SignContext("rsa-both"); };
    // Makes a whole signature, writes a shortened copy as name and removes the whole one, which
    // Leftovers would otherwise report.
    const auto cut = [](VerifyBadInputTest& t, size_t keep, const char* name) {
        Bytes b = ReadBytes(t.Signed("rsa-both", std::string(name) + ".full"));
        // keep is the number of leading bytes kept, with 0 meaning all but the last 10. So 2500
        // ends within the 5000 bytes of content, and 0 ends in the signer information, which comes
        // last in the message.
        b.resize(keep == 0 ? b.size() - 10 : keep);
        fs::remove(t.dir_ / (std::string(name) + ".full"));
        return t.WithBytes(name, b);
    };
    // Where the message cannot be read as a signature, both calls give the same code. From the
    // detached case on, inspection succeeds and only verification objects, since the structure
    // itself is whole.
    const std::vector<BadCase> cases = {
        {"truncated in the content",
         [&](auto& t) { return cut(t, 2500, "cut1"); },
         QCERT_E_CMS_CORRUPT,
         QCERT_E_CMS_CORRUPT,
         {},
         pki},
        {"truncated in the signer information",
         [&](auto& t) { return cut(t, 0, "cut2"); },
         QCERT_E_CMS_CORRUPT,
         QCERT_E_CMS_CORRUPT,
         {},
         pki},
        {"plain data",
         [](auto& t) { return t.WithBytes("plain", Pattern(3000)); },
         QCERT_E_NO_SIGNATURE,
         QCERT_E_NO_SIGNATURE,
         {},
         pki},
        {"empty file",
         [](auto& t) { return t.WithBytes("empty", {}); },
         QCERT_E_NO_SIGNATURE,
         QCERT_E_NO_SIGNATURE,
         {},
         pki},
        {"EnvelopedData",
         [](auto& t) {
             // A well-formed CMS message of another type, so the answer is that there is no
             // signature and not that the message is damaged.
             return t.Openssl("enveloped", "cms -encrypt",
                              "-binary -aes256 -outform DER -in " + Quote(t.data_) + " " +
                                  Quote(TestPki::Get().Identity("rsa-both").certificate));
         },
         QCERT_E_NO_SIGNATURE,
         QCERT_E_NO_SIGNATURE,
         {},
         pki},
        {"SignedData without signers",
         [](auto& t) {
             // crl2pkcs7 with -nocrl wraps the certificate in a SignedData whose set of signers is
             // empty: the right type, but nothing to verify.
             return t.Openssl("certs-only", "crl2pkcs7",
                              "-nocrl -outform DER -certfile " +
                                  Quote(TestPki::Get().Identity("rsa-both").certificate));
         },
         QCERT_E_NO_SIGNATURE,
         QCERT_E_NO_SIGNATURE,
         {},
         pki},
        {"detached where attached is needed",
         [](auto& t) {
             SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
             const fs::path out = t.dir_ / "detached.p7d";
             EXPECT_EQ(QCERT_StrSignFile(SignContext("rsa-both"), &sp, t.data_.c_str(), nullptr,
                                         out.c_str()),
                       QCERT_OK);
             return out;
         },
         QCERT_OK,
         QCERT_E_ATTACHED_DETACHED,
         {},
         pki},
        {"one changed byte of content",
         [](auto& t) {
             Bytes b = ReadBytes(t.Signed("rsa-both", "changed.full"));
             // Flips one bit and leaves every length as it was, so the message still parses and
             // the fault shows only when the signature is checked against the content.
             b[2000] ^= 0x20;
             fs::remove(t.dir_ / "changed.full");
             return t.WithBytes("changed", b);
         },
         QCERT_OK,
         QCERT_E_SIGNATURE_INVALID,
         {QCERT_E_SIGNATURE_INVALID},
         pki},
        {"signer certificate missing",
         [](auto& t) { return t.Signed("rsa-sign", "nocert", false); },
         QCERT_OK,
         QCERT_E_SIGNER_NOT_FOUND,
         {QCERT_E_SIGNER_NOT_FOUND},
         WithoutStore},
        {"untrusted root",
         [](auto& t) { return t.Signed("rsa-sign", "untrusted"); },
         QCERT_OK,
         QCERT_E_CHAIN_UNTRUSTED,
         {QCERT_E_CHAIN_UNTRUSTED},
         WithoutRsaRoot},
        {"expired certificate",
         [](auto& t) { return t.OpensslSigned("rsa-expired", "expired"); },
         QCERT_OK,
         QCERT_E_CERT_NOT_VALID,
         {QCERT_E_CERT_NOT_VALID},
         pki},
        {"revoked certificate",
         [](auto& t) { return t.OpensslSigned("rsa-revoked", "revoked"); },
         QCERT_OK,
         QCERT_E_CERT_REVOKED,
         {QCERT_E_CERT_REVOKED},
         pki},
        {"encryption-only certificate",
         [](auto& t) { return t.Signed("rsa-encrypt", "usage"); },
         QCERT_OK,
         QCERT_E_KEY_USAGE,
         {QCERT_E_KEY_USAGE},
         pki},
        {"the second of two signatures revoked",
         [](auto& t) {
             // The good signature is made first and the revoked one added to it, which fixes the
             // order of the entries. The file "first" stays in the folder beside the input.
             return t.OpensslSigned("rsa-revoked", "second", t.Signed("rsa-both", "first"));
         },
         QCERT_OK,
         QCERT_E_CERT_REVOKED,
         {QCERT_OK, QCERT_E_CERT_REVOKED},
         pki},
    };

    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = c.make(*this);
        // "first" is made by the last case alone; naming it for every case is harmless, as
        // Leftovers only skips what it finds.
        const std::vector<fs::path> inputs = {input, data_, dir_ / "first"};
        QCERT_CTX ctx = c.verifier();

        SignedInfoResult info{};
        EXPECT_EQ(QCERT_SignedInfoFile(ctx, input.c_str(), &info), c.info);
        if (c.info != QCERT_OK) {
            EXPECT_EQ(info.Kind, 0u);
            EXPECT_EQ(info.SignatureCount, 0u);
            EXPECT_NE(StackText(ctx), "");
        }

        const fs::path output = dir_ / "content.out";
        // QCERT_VERIFY_STRIP with an output path asks for the content to be written, so each
        // failing case also shows that a refused message leaves no content file.
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP, 1);
        VerifyResult result{};
        EXPECT_EQ(QCERT_VerifyFile(ctx, &vp, nullptr, input.c_str(), output.c_str(), &result),
                  c.verify);
        const std::string stack = StackText(ctx);
        EXPECT_NE(stack, "");
        // Must stop the test on a mismatch: the loop below indexes Entries by the expected count
        // and would read past a shorter result.
        ASSERT_EQ(result.Count, c.statuses.size()) << stack;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            const VerifyEntry& e = result.Entries[i];
            EXPECT_EQ(e.Status, c.statuses[i]) << i;
            // Only a signer that was not found has no certificate; an expired, revoked or
            // untrusted signer is still named by its entry.
            EXPECT_EQ(e.Certificate == nullptr, c.statuses[i] == QCERT_E_SIGNER_NOT_FOUND) << i;
            if (c.statuses[i] != QCERT_OK) {
                // The error text counts signatures from 1. In the case with two signatures the
                // failing one has i = 1, and the text must contain "signature 2 of ".
                EXPECT_NE(stack.find("signature " + std::to_string(i + 1) + " of "),
                          std::string::npos)
                    << stack;
            }
        }
        // Comes after the last use of the entries, which belong to the result.
        QCERT_FreeVerifyResult(ctx, &result);
        EXPECT_EQ(Leftovers(inputs), std::vector<std::string>{});
        // The next case checks the same folder and does not list this input, so it would be
        // reported there as a leftover.
        fs::remove(input);
    }
}

// Tries each operation with a message of the wrong form: verifying, co-signing in both directions
// and splitting. All must give QCERT_E_ATTACHED_DETACHED and write nothing.
TEST_F(VerifyBadInputTest, AttachedAndDetachedAreNotTakenForEachOther) {
    QCERT_CTX ctx = SignContext("rsa-both");
    const fs::path attached = Signed("rsa-both", "a.p7s");
    SignParams detachedParams = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT);
    const fs::path detached = dir_ / "d.p7d";
    ASSERT_EQ(QCERT_StrSignFile(ctx, &detachedParams, data_.c_str(), nullptr, detached.c_str()),
              QCERT_OK);
    const std::vector<fs::path> inputs = {attached, detached, data_};

    VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED);
    VerifyResult result{};
    EXPECT_EQ(QCERT_StrVerifyFile(ctx, &vp, data_.c_str(), attached.c_str(), nullptr, &result),
              QCERT_E_ATTACHED_DETACHED);
    // The wrong form is refused for the message as a whole, so there is no entry for its
    // signature, though that signature is good.
    EXPECT_EQ(result.Count, 0u);
    EXPECT_EQ(QCERT_StrSignFile(ctx, &detachedParams, data_.c_str(), attached.c_str(),
                                (dir_ / "out1").c_str()),
              QCERT_E_ATTACHED_DETACHED);
    SignParams attachedParams = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    EXPECT_EQ(
        QCERT_SignFile(ctx, &attachedParams, nullptr, detached.c_str(), (dir_ / "out2").c_str()),
        QCERT_E_ATTACHED_DETACHED);
    // Splitting needs a message with its content inside; neither of the two outputs may appear
    // when it has none.
    EXPECT_EQ(QCERT_DetachSignFile(ctx, detached.c_str(), (dir_ / "out3").c_str(),
                                   (dir_ / "out4").c_str()),
              QCERT_E_ATTACHED_DETACHED);
    EXPECT_EQ(Leftovers(inputs), std::vector<std::string>{});

    // A signature made for one form is refused by the other's flags.
    EXPECT_EQ(QCERT_SignFile(ctx, &detachedParams, data_.c_str(), nullptr, (dir_ / "o").c_str()),
              QCERT_E_INVALID_BLOCK);
    // Here the parameters contradict the function called, not the message, hence
    // QCERT_E_INVALID_BLOCK: QCERT_SignFile makes attached signatures and QCERT_StrSignFile
    // detached ones.
    EXPECT_EQ(QCERT_StrSignFile(ctx, &attachedParams, data_.c_str(), nullptr, (dir_ / "o").c_str()),
              QCERT_E_INVALID_BLOCK);
    VerifyParams unknown = Verify(0x10);
    EXPECT_EQ(QCERT_VerifyFile(ctx, &unknown, nullptr, attached.c_str(), nullptr, &result),
              QCERT_E_INVALID_BLOCK);
    EXPECT_EQ(Leftovers(inputs), std::vector<std::string>{});
}

TEST_F(VerifyBadInputTest, EveryTruncationOfASignedMessageIsRefusedAsDamaged) {
    QCERT_CTX ctx = SignContext("rsa-both");
    // Kept short because the loop below inspects and verifies the message once for every possible
    // length.
    Bytes content = Pattern(700, 9);
    MemoryBlock in{static_cast<uint32_t>(content.size()), 0, content.data()};
    MemoryBlock none{};
    MemoryBlock one{};
    MemoryBlock two{};
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    ASSERT_EQ(QCERT_SignMem(ctx, &sp, &in, &none, &one), QCERT_OK);
    // The second call gets no content and takes the first message as its base, so the result
    // carries an RSA and a GOST signature and the cuts pass through both.
    ASSERT_EQ(QCERT_SignMem(SignContext("gost-both"), &sp, &none, &one, &two), QCERT_OK);
    // The message is copied out so that both library blocks can be freed before the loop, whose
    // assertions may leave the test early.
    const Bytes whole(two.Data, two.Data + two.Length);
    QCERT_FreeMem(ctx, one.Data);
    QCERT_FreeMem(ctx, two.Data);

    // A cut in the first bytes leaves no recognisable message at all.
    for (size_t n = 0; n < whole.size(); ++n) {
        // Each cut is a prefix of the same buffer, with only the length changing; the cast is
        // there because the block holds a non-const pointer. The loop stops one byte short of the
        // whole message, which is valid.
        MemoryBlock cut{static_cast<uint32_t>(n), 0, const_cast<uint8_t*>(whole.data())};
        // Lengths 0 to 14, the empty block included, count as no signature; 15 is the first length
        // reported as damaged.
        const uint32_t expected = n < 15 ? QCERT_E_NO_SIGNATURE : QCERT_E_CMS_CORRUPT;
        SignedInfoResult info{};
        ASSERT_EQ(QCERT_SignedInfoMem(ctx, &cut, &info), expected) << n;
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP, 2);
        MemoryBlock stripped{};
        VerifyResult result{};
        ASSERT_EQ(QCERT_VerifyMem(ctx, &vp, nullptr, &cut, &stripped, &result), expected) << n;
        // No content and no entries may come back from a refused cut, which is also why the loop
        // frees nothing.
        ASSERT_EQ(stripped.Length, 0u);
        ASSERT_EQ(result.Count, 0u);
    }
}

TEST_F(VerifyBadInputTest, AnExistingOutputIsNeverReplaced) {
    QCERT_CTX ctx = SignContext("rsa-both");
    const fs::path taken = WithBytes("taken.p7s", {'k', 'e', 'e', 'p'});
    SignParams sp = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    // The parameters and the data are good, so the existing file at the output path is the one
    // reason to refuse.
    EXPECT_EQ(QCERT_SignFile(ctx, &sp, data_.c_str(), nullptr, taken.c_str()), QCERT_E_FILE_WRITE);
    EXPECT_EQ(ReadBytes(taken), (Bytes{'k', 'e', 'e', 'p'}));
    // The refused call must not leave an unfinished part beside the existing file either.
    EXPECT_EQ(Leftovers({taken, data_}), std::vector<std::string>{});
}

TEST_F(VerifyBadInputTest, VerifiedSignersAreCachedInTheStoreUnlessTheFlagsSayNo) {
    // The message carries its signer's certificate, so each verification below has one to copy
    // into the store.
    const fs::path signedFile = Signed("rsa-sign", "cached.p7s");
    struct Case {
        const char* variant;
        uint32_t contextFlags;
        uint32_t verifyFlags;
        size_t cached;
    };
    // The copy is made by default, and either flag alone, on the call or on the context, is enough
    // to prevent it.
    for (const Case& c :
         {Case{"copy", 0, 0, 1}, Case{"nocopy-flag", 0, QCERT_VERIFY_NO_COPY_TO_LOCAL, 0},
          Case{"nocopy-context", QCERT_INIT_NO_COPY_TO_LOCAL, 0, 0}}) {
        SCOPED_TRACE(c.variant);
        // Every case starts with an empty store of its own, so the files counted at the end are
        // those this verification added.
        const fs::path store = MakeTempFolder(std::string("store-") + c.variant);
        QCERT_CTX ctx = SignContext("rsa-both", c.variant, {}, store, c.contextFlags);
        VerifyParams vp = Verify(QCERT_VERIFY_PKCS7 | c.verifyFlags);
        VerifyResult result{};
        ASSERT_EQ(QCERT_VerifyFile(ctx, &vp, nullptr, signedFile.c_str(), nullptr, &result),
                  QCERT_OK)
            << StackText(ctx);
        QCERT_FreeVerifyResult(ctx, &result);
        // A default-constructed directory_iterator is the end position, so the distance is the
        // number of entries in the store.
        const auto files = std::distance(fs::directory_iterator(store), fs::directory_iterator());
        EXPECT_EQ(static_cast<size_t>(files), c.cached);
    }
}

}  // namespace
}  // namespace zorp1test
