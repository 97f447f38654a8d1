// Encryption for RSA and GOST recipients, read back by every decrypting call and by the
// openssl command; refused recipients and files.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "EncryptTestSupport.h"
#include "zorp1/zorp1.h"

namespace zorp1test::crypt {
namespace {

namespace fs = std::filesystem;

enum class Mode { File, Stream, Memory };

const char* Name(Mode m) {
    return m == Mode::File ? "EncryptFile" : m == Mode::Stream ? "StrEncryptFile" : "EncryptMem";
}

// Encrypts `in` into `out` for the recipients with the call of `mode`.
uint32_t Encrypt(Mode mode, QCERT_CTX ctx, const RecipientList& recipients, const fs::path& in,
                 const fs::path& out) {
    if (mode == Mode::Memory) {
        const Bytes data = ReadFile(in);
        const EncryptParams params = recipients.Params(0);
        MemoryBlock block{static_cast<uint32_t>(data.size()), 0, const_cast<uint8_t*>(data.data())};
        MemoryBlock result{};
        const uint32_t rc = QCERT_EncryptMem(ctx, &params, &block, &result);
        if (rc == QCERT_OK) {
            WriteFile(out, Bytes(result.Data, result.Data + result.Length));
        } else {
            EXPECT_EQ(result.Data, nullptr);
            EXPECT_EQ(result.Length, 0u);
        }
        QCERT_FreeMem(ctx, result.Data);
        return rc;
    }
    const EncryptParams params = recipients.Params(QCERT_ENCRYPT_FILE);
    return mode == Mode::File ? QCERT_EncryptFile(ctx, &params, in.c_str(), out.c_str())
                              : QCERT_StrEncryptFile(ctx, &params, in.c_str(), out.c_str());
}

// Decrypts with all three calls; each result must equal `expected`.
void ExpectDecryptsTo(QCERT_CTX ctx, const fs::path& encrypted, const Bytes& expected,
                      const std::string& label) {
    const fs::path folder = MakeTempFolder("dec");
    const DecryptParams params = DecryptBlock();
    for (bool stream : {false, true}) {
        const fs::path out = folder / (stream ? "str.out" : "file.out");
        DecryptResult result{};
        const uint32_t rc =
            stream ? QCERT_StrDecryptFile(ctx, &params, encrypted.c_str(), out.c_str(), &result)
                   : QCERT_DecryptFile(ctx, &params, encrypted.c_str(), out.c_str(), &result);
        QCERT_FreeDecryptResult(ctx, &result);
        ASSERT_EQ(rc, QCERT_OK) << label << (stream ? " StrDecryptFile\n" : " DecryptFile\n")
                                << StackText(ReadStack(ctx));
        EXPECT_TRUE(ReadFile(out) == expected) << label;
    }
    const Bytes message = ReadFile(encrypted);
    MemoryBlock in{static_cast<uint32_t>(message.size()), 0, const_cast<uint8_t*>(message.data())};
    MemoryBlock content{};
    DecryptResult result{};
    const uint32_t rc = QCERT_DecryptMem(ctx, &params, &in, &content, &result);
    QCERT_FreeDecryptResult(ctx, &result);
    ASSERT_EQ(rc, QCERT_OK) << label << " DecryptMem\n" << StackText(ReadStack(ctx));
    EXPECT_TRUE(Bytes(content.Data, content.Data + content.Length) == expected) << label;
    QCERT_FreeMem(ctx, content.Data);
    fs::remove_all(folder);
}

std::string TextOf(const fs::path& p) {
    const Bytes b = ReadFile(p);
    return std::string(b.begin(), b.end());
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Content encryption algorithm identifiers as they appear in the message.
const Bytes kAes256CbcOid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
const Bytes kKuznyechikCtrAcpkmOid = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07,
                                      0x01, 0x01, 0x05, 0x02, 0x01};

struct RecipientCase {
    const char* name;
    std::vector<std::string> ids;
    bool gost;
};

const std::vector<RecipientCase> kRecipientCases = {
    {"one RSA", {"rsa-both"}, false},
    {"one GOST", {"gost-both"}, true},
    {"two RSA", {"rsa-both", "rsa-encrypt"}, false},
    {"two GOST", {"gost-both", "gost-encrypt"}, true},
    {"RSA and GOST", {"rsa-encrypt", "gost-encrypt"}, true},
};

class EncryptTest : public ::testing::Test {
  protected:
    void SetUp() override { folder_ = MakeTempFolder("enc"); }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(EncryptTest, EveryRecipientReadsWhatEveryCallWrites) {
    // Past 256 KiB, where Kuznyechik CTR-ACPKM changes its key, and not a whole block.
    const Bytes plain = Pattern(300007);
    const fs::path in = folder_ / "plain.bin";
    WriteFile(in, plain);
    QCERT_CTX sender = ContextOf("rsa-sign");
    for (const auto& c : kRecipientCases) {
        for (Mode mode : {Mode::File, Mode::Stream, Mode::Memory}) {
            const std::string label = std::string(c.name) + " " + Name(mode);
            const fs::path out = folder_ / (std::string(Name(mode)) + ".p7e");
            fs::remove(out);
            ASSERT_EQ(Encrypt(mode, sender, Recipients(c.ids), in, out), QCERT_OK)
                << label << "\n"
                << StackText(ReadStack(sender));
            const Bytes message = ReadFile(out);
            EXPECT_TRUE(Contains(message, c.gost ? kKuznyechikCtrAcpkmOid : kAes256CbcOid))
                << label;
            for (const auto& id : c.ids) {
                ExpectDecryptsTo(ContextOf(id), out, plain, label + " for " + id);
            }
        }
    }
}

TEST_F(EncryptTest, EmptyContentRoundTrips) {
    const fs::path in = folder_ / "empty";
    WriteFile(in, {});
    for (const char* id : {"rsa-both", "gost-both"}) {
        for (Mode mode : {Mode::File, Mode::Stream, Mode::Memory}) {
            const fs::path out = folder_ / (std::string(id) + Name(mode));
            ASSERT_EQ(Encrypt(mode, ContextOf(id), Recipients({id}), in, out), QCERT_OK)
                << id << " " << Name(mode) << "\n"
                << StackText(ReadStack(ContextOf(id)));
            ExpectDecryptsTo(ContextOf(id), out, {}, std::string(id) + " " + Name(mode));
        }
    }
}

TEST_F(EncryptTest, FileAndMemoryCallsWriteDerAndTheStreamCallWritesIndefiniteBer) {
    const Bytes plain = Pattern(70000);
    const fs::path in = folder_ / "plain.bin";
    WriteFile(in, plain);
    QCERT_CTX ctx = ContextOf("rsa-both");
    for (Mode mode : {Mode::File, Mode::Memory, Mode::Stream}) {
        const fs::path out = folder_ / (std::string(Name(mode)) + ".p7e");
        ASSERT_EQ(Encrypt(mode, ctx, Recipients({"rsa-both"}), in, out), QCERT_OK);
        const Bytes message = ReadFile(out);
        ASSERT_GT(message.size(), 4u);
        ASSERT_EQ(message[0], 0x30);
        if (mode == Mode::Stream) {
            EXPECT_EQ(message[1], 0x80) << "indefinite length expected";
            continue;
        }
        // Definite: the outer length covers exactly the rest of the file.
        ASSERT_EQ(message[1], 0x83);
        const size_t length = (size_t{message[2]} << 16) | (size_t{message[3]} << 8) | message[4];
        EXPECT_EQ(length + 5, message.size()) << Name(mode);
        // AES-256-CBC pads 70000 bytes to the next block.
        EXPECT_TRUE(Contains(message, kAes256CbcOid));
    }
}

TEST_F(EncryptTest, OpenSslCommandDecryptsOurFiles) {
    const fs::path log = folder_ / "openssl.log";
    struct Case {
        const char* id;
        size_t size;
    };
    // The gost engine's own decryption of Kuznyechik CTR-ACPKM goes wrong past 4 KiB (it
    // loses the CMS key section size), so the command reads GOST files only up to there.
    for (const Case& c : {Case{"rsa-both", 1000003}, Case{"gost-both", 4096}}) {
        const PkiIdentity& who = TestPki::Get().Identity(c.id);
        const Bytes plain = Pattern(c.size, 7);
        const fs::path in = folder_ / "plain.bin";
        WriteFile(in, plain);
        for (Mode mode : {Mode::File, Mode::Stream, Mode::Memory}) {
            const fs::path out = folder_ / (std::string(c.id) + Name(mode) + ".p7e");
            const fs::path back = folder_ / (std::string(c.id) + Name(mode) + ".out");
            ASSERT_EQ(Encrypt(mode, ContextOf("rsa-sign"), Recipients({c.id}), in, out), QCERT_OK);
            const std::string engine = who.gost ? "-engine gost " : "";
            ASSERT_EQ(OpenSsl("cms -decrypt -binary " + engine + "-inform DER -in " + Quote(out) +
                                  " -recip " + Quote(who.certificate) + " -inkey " +
                                  Quote(who.privateKey) + " -out " + Quote(back),
                              log),
                      0)
                << c.id << " " << Name(mode) << "\n"
                << TextOf(log);
            EXPECT_TRUE(ReadFile(back) == plain) << c.id << " " << Name(mode);
        }
    }
}

// An EC (P-256) key-agreement certificate issued by the test RSA CA, and a CS profile with
// it as the own certificate.
QCERT_CTX MakeEcIdentity(const fs::path& folder, CertificateEntry& entry, Bytes& der) {
    const PkiIdentity& ca = TestPki::Get().Identity("rsa-ca");
    auto readPem = [](const fs::path& p, auto reader) {
        FILE* f = std::fopen(p.c_str(), "r");
        auto* object = f != nullptr ? reader(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) {
            std::fclose(f);
        }
        return object;
    };
    X509* caCert = readPem(ca.certificate, PEM_read_X509);
    EVP_PKEY* caKey = readPem(ca.privateKey, PEM_read_PrivateKey);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    EXPECT_TRUE(caCert && caKey && key && cert);
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x4543);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("daskel test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("EC Encrypt"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(caCert));
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, caCert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* usage =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, "critical,keyAgreement");
    X509_add_ext(cert, usage, -1);
    X509_EXTENSION_free(usage);
    EXPECT_GT(X509_sign(cert, caKey, EVP_sha256()), 0);

    const fs::path certPath = folder / "ec.pem";
    const fs::path keyPath = folder / "ec.key";
    FILE* f = std::fopen(certPath.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(keyPath.c_str(), "w");
    PEM_write_PKCS8PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    fs::permissions(keyPath, fs::perms::owner_read | fs::perms::owner_write);

    unsigned char* p = nullptr;
    const int n = i2d_X509(cert, &p);
    der.assign(p, p + n);
    OPENSSL_free(p);
    entry = CertificateEntry{};
    entry.Der = der.data();
    entry.DerLength = static_cast<uint32_t>(der.size());
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    X509_free(caCert);

    ProfileSpec spec = TestPki::Get().Spec("enc-ec", "rsa-both");
    spec.certificate = certPath;
    spec.privateKey = keyPath;
    ContextOf("rsa-both");  // the registry of these tests
    RegisterProfile("enc-ec", spec);
    QCERT_CTX ctx = nullptr;
    EXPECT_EQ(QCERT_Initialize("enc-ec", QCERT_INIT_OWN_KEY, &ctx), QCERT_OK)
        << StackText(ReadStack(nullptr));
    return ctx;
}

TEST_F(EncryptTest, EcRecipientsAgreeOnAnAesKey) {
    CertificateEntry ec;
    Bytes der;
    QCERT_CTX ecContext = MakeEcIdentity(folder_, ec, der);
    ASSERT_NE(ecContext, nullptr);
    const Bytes plain = Pattern(100000, 5);
    const fs::path in = folder_ / "plain.bin";
    WriteFile(in, plain);
    RecipientList to = Recipients({"rsa-both"});
    to.entries.push_back(ec);
    const fs::path log = folder_ / "openssl.log";
    for (Mode mode : {Mode::File, Mode::Stream, Mode::Memory}) {
        const fs::path out = folder_ / (std::string(Name(mode)) + ".p7e");
        ASSERT_EQ(Encrypt(mode, ContextOf("rsa-sign"), to, in, out), QCERT_OK)
            << Name(mode) << "\n"
            << StackText(ReadStack(ContextOf("rsa-sign")));
        EXPECT_TRUE(Contains(ReadFile(out), kAes256CbcOid));
        ExpectDecryptsTo(ecContext, out, plain, std::string("EC ") + Name(mode));
        ExpectDecryptsTo(ContextOf("rsa-both"), out, plain, std::string("RSA ") + Name(mode));
        const fs::path back = folder_ / "back.bin";
        ASSERT_EQ(OpenSsl("cms -decrypt -binary -inform DER -in " + Quote(out) + " -recip " +
                              Quote(folder_ / "ec.pem") + " -inkey " + Quote(folder_ / "ec.key") +
                              " -out " + Quote(back),
                          log),
                  0)
            << TextOf(log);
        EXPECT_TRUE(ReadFile(back) == plain);
    }
    QCERT_Uninitialize(ecContext);
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> ids;
    uint32_t code;
};

TEST_F(EncryptTest, RefusesUnusableRecipientsAndLeavesNoOutput) {
    const fs::path in = folder_ / "plain.bin";
    WriteFile(in, Pattern(1000));
    const std::vector<RefusalCase> cases = {
        {"expired", {"rsa-both", "rsa-expired"}, QCERT_E_CERT_NOT_VALID},
        {"revoked", {"rsa-revoked"}, QCERT_E_CERT_REVOKED},
        {"signature only", {"gost-both", "rsa-sign"}, QCERT_E_KEY_USAGE},
        {"GOST signature only", {"gost-sign"}, QCERT_E_KEY_USAGE},
        {"no recipient", {}, QCERT_E_NO_RECIPIENTS},
    };
    QCERT_CTX ctx = ContextOf("rsa-both");
    for (const auto& c : cases) {
        for (Mode mode : {Mode::File, Mode::Stream, Mode::Memory}) {
            const fs::path out = folder_ / "out.p7e";
            EXPECT_EQ(Encrypt(mode, ctx, Recipients(c.ids), in, out), c.code)
                << c.name << " " << Name(mode);
            const auto stack = ReadStack(ctx);
            ASSERT_FALSE(stack.empty()) << c.name;
            EXPECT_FALSE(stack.front().data.empty()) << c.name;
            EXPECT_EQ(Names(folder_), std::vector<std::string>{"plain.bin"}) << c.name;
        }
    }
}

TEST_F(EncryptTest, RefusesUnreadableInputAndOccupiedOrUnwritableOutput) {
    const fs::path in = folder_ / "plain.bin";
    WriteFile(in, Pattern(1000));
    const fs::path taken = folder_ / "taken.p7e";
    WriteFile(taken, {'k', 'e', 'e', 'p'});
    QCERT_CTX ctx = ContextOf("rsa-both");
    const RecipientList to = Recipients({"rsa-both"});
    for (Mode mode : {Mode::File, Mode::Stream}) {
        EXPECT_EQ(Encrypt(mode, ctx, to, folder_ / "missing.bin", folder_ / "a.p7e"),
                  QCERT_E_FILE_OPEN)
            << Name(mode);
        EXPECT_FALSE(ReadStack(ctx).empty());
        EXPECT_EQ(Encrypt(mode, ctx, to, folder_, folder_ / "a.p7e"), QCERT_E_FILE_OPEN)
            << "a folder as input, " << Name(mode);
        EXPECT_EQ(Encrypt(mode, ctx, to, in, taken), QCERT_E_FILE_WRITE) << Name(mode);
        EXPECT_TRUE(ReadFile(taken) == (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(Encrypt(mode, ctx, to, in, folder_ / "no" / "such" / "a.p7e"), QCERT_E_FILE_WRITE)
            << Name(mode);
        EXPECT_EQ(Names(folder_), (std::vector<std::string>{"plain.bin", "taken.p7e"}));
    }
}

TEST_F(EncryptTest, RefusesBadBlocksAndContexts) {
    const fs::path in = folder_ / "plain.bin";
    WriteFile(in, Pattern(10));
    QCERT_CTX ctx = ContextOf("rsa-both");
    RecipientList to = Recipients({"rsa-both"});
    EncryptParams params = to.Params(QCERT_ENCRYPT_FILE);
    const fs::path out = folder_ / "out.p7e";
    EXPECT_EQ(QCERT_EncryptFile(nullptr, &params, in.c_str(), out.c_str()), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_EncryptFile(ctx, nullptr, in.c_str(), out.c_str()), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_StrEncryptFile(ctx, &params, nullptr, out.c_str()), QCERT_E_BAD_PARAMETER);
    params.Flags = 0x10;
    EXPECT_EQ(QCERT_EncryptFile(ctx, &params, in.c_str(), out.c_str()), QCERT_E_INVALID_BLOCK);

    // A record that does not hold a certificate.
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    CertificateEntry bad{};
    bad.Der = junk;
    bad.DerLength = sizeof(junk);
    to.entries.push_back(bad);
    params = to.Params(QCERT_ENCRYPT_FILE);
    EXPECT_EQ(QCERT_EncryptFile(ctx, &params, in.c_str(), out.c_str()), QCERT_E_CERT_CORRUPT);

    QCERT_CTX minimal = nullptr;
    ASSERT_EQ(QCERT_InitMinimal(&minimal), QCERT_OK);
    params = Recipients({"rsa-both"}).Params(QCERT_ENCRYPT_FILE);
    EXPECT_EQ(QCERT_EncryptFile(minimal, &params, in.c_str(), out.c_str()),
              QCERT_E_CONTEXT_MINIMAL);
    QCERT_Uninitialize(minimal);
    EXPECT_EQ(Names(folder_), std::vector<std::string>{"plain.bin"});
}

}  // namespace
}  // namespace zorp1test::crypt
