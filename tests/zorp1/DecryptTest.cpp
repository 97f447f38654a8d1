// Decryption of what the openssl command writes, of damaged and foreign input, and of large
// files in stream mode.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "EncryptTestSupport.h"
#include "platform/Text.h"
#include "tests/platform/FileSizeLimit.h"
#include "zorp1/zorp1.h"

namespace zorp1test::crypt {
namespace {

namespace fs = std::filesystem;

std::string TextOf(const fs::path& p) {
    const Bytes b = ReadFile(p);
    return std::string(b.begin(), b.end());
}

enum class Call { File, Stream, Memory };

const char* Name(Call c) {
    return c == Call::File ? "DecryptFile" : c == Call::Stream ? "StrDecryptFile" : "DecryptMem";
}

uint32_t Decrypt(Call call, QCERT_CTX ctx, const fs::path& in, const fs::path& out) {
    const DecryptParams params = DecryptBlock();
    DecryptResult result{};
    uint32_t rc = QCERT_OK;
    if (call == Call::Memory) {
        Bytes message;
        if (fs::is_regular_file(in)) {
            message = ReadFile(in);
        }
        MemoryBlock data{static_cast<uint32_t>(message.size()), 0, message.data()};
        MemoryBlock content{};
        rc = QCERT_DecryptMem(ctx, &params, &data, &content, &result);
        if (rc == QCERT_OK) {
            WriteFile(out, Bytes(content.Data, content.Data + content.Length));
        } else {
            EXPECT_EQ(content.Data, nullptr);
            EXPECT_EQ(content.Length, 0u);
        }
        QCERT_FreeMem(ctx, content.Data);
    } else if (call == Call::File) {
        rc = QCERT_DecryptFile(ctx, &params, in.c_str(), out.c_str(), &result);
    } else {
        rc = QCERT_StrDecryptFile(ctx, &params, in.c_str(), out.c_str(), &result);
    }
    QCERT_FreeDecryptResult(ctx, &result);
    return rc;
}

class DecryptTest : public ::testing::Test {
  protected:
    void SetUp() override { folder_ = MakeTempFolder("dec"); }
    void TearDown() override { fs::remove_all(folder_); }

    // Encrypts `plain` for `id` with the openssl command and the given options.
    fs::path CommandEncrypt(const std::string& id, const fs::path& plain,
                            const std::string& options, const std::string& name) {
        const PkiIdentity& who = TestPki::Get().Identity(id);
        const fs::path out = folder_ / name;
        const fs::path log = folder_ / "openssl.log";
        const std::string engine = who.gost ? "-engine gost " : "";
        EXPECT_EQ(OpenSsl("cms -encrypt -binary " + engine + options + " -in " + Quote(plain) +
                              " -outform DER -out " + Quote(out) + " " + Quote(who.certificate),
                          log),
                  0)
            << options << "\n"
            << TextOf(log);
        fs::remove(log);
        return out;
    }

    fs::path folder_;
};

struct PeerCase {
    const char* id;
    const char* options;
};

TEST_F(DecryptTest, ReadsWhatTheOpenSslCommandWrites) {
    // Past 256 KiB, where Kuznyechik CTR-ACPKM changes its key in CMS.
    const Bytes plain = Pattern(600001, 3);
    const fs::path in = folder_ / "plain.bin";
    WriteFile(in, plain);
    // Every content cipher the command writes and reads back itself (EnvelopedData, and
    // AuthEnvelopedData for GCM), whole and streamed.
    const std::vector<PeerCase> ciphers = {
        {"rsa-both", "-aes256"},
        {"rsa-encrypt", "-aes128"},
        {"rsa-both", "-aes-192-cbc"},
        {"rsa-both", "-aes-256-cfb"},
        {"rsa-both", "-aes-128-ofb"},
        {"rsa-both", "-aes-256-ecb"},
        {"rsa-both", "-camellia-128-cbc"},
        {"rsa-both", "-camellia-256-ofb"},
        {"rsa-both", "-aria-128-cbc"},
        {"rsa-both", "-aria-256-cfb"},
        {"rsa-both", "-sm4-cbc"},
        {"rsa-encrypt", "-des3"},
        {"rsa-both", "-aes-128-gcm"},
        {"rsa-both", "-aes-192-gcm"},
        {"rsa-encrypt", "-aes-256-gcm"},
        {"rsa-both", "-aria-256-gcm"},
        {"gost-both", "-kuznyechik-ctr-acpkm"},
        {"gost-both", "-kuznyechik-ctr-acpkm-omac"},
        {"gost-encrypt", "-gost89"},
    };
    std::vector<PeerCase> cases;
    std::vector<std::string> options;
    for (const auto& c : ciphers) {
        options.push_back(c.options);
        options.push_back(std::string(c.options) + " -stream");
    }
    for (size_t i = 0; i < options.size(); ++i) {
        cases.push_back({ciphers[i / 2].id, options[i].c_str()});
    }
    int n = 0;
    for (const auto& c : cases) {
        const fs::path message = CommandEncrypt(c.id, in, c.options, "m" + std::to_string(n++));
        if (std::string(c.options).find("-stream") != std::string::npos) {
            const Bytes head = ReadFile(message);
            ASSERT_GT(head.size(), 2u);
            EXPECT_EQ(head[1], 0x80) << c.options << ": the command streams BER";
        }
        for (Call call : {Call::File, Call::Stream, Call::Memory}) {
            const fs::path out = folder_ / "out";
            fs::remove(out);
            ASSERT_EQ(Decrypt(call, ContextOf(c.id), message, out), QCERT_OK)
                << c.id << " " << c.options << " " << Name(call) << "\n"
                << StackText(ReadStack(ContextOf(c.id)));
            EXPECT_TRUE(ReadFile(out) == plain) << c.id << " " << c.options << " " << Name(call);
        }
    }
}

// One DER element: its identifier octet, where its contents start and how long they are.
struct Tlv {
    uint8_t tag;
    size_t start;
    size_t length;
    size_t End() const { return start + length; }
};

Tlv ReadTlv(const Bytes& der, size_t at) {
    Tlv t{der.at(at), at + 2, der.at(at + 1)};
    if (t.length & 0x80) {
        const size_t count = t.length & 0x7F;
        t.length = 0;
        for (size_t i = 0; i < count; ++i) {
            t.length = (t.length << 8) | der.at(at + 2 + i);
        }
        t.start += count;
    }
    return t;
}

// Rewrites a DER EnvelopedData from EncryptFile in BER as another encoder might: indefinite
// lengths throughout and the encrypted content cut into segments of `segment` bytes, every
// other one wrapped in a nested constructed string.
Bytes ToIndefiniteBer(const Bytes& der, size_t segment) {
    const Tlv ci = ReadTlv(der, 0);
    const Tlv oid = ReadTlv(der, ci.start);
    const Tlv explicitContent = ReadTlv(der, oid.End());
    const Tlv ed = ReadTlv(der, explicitContent.start);
    // version, recipientInfos, then the encrypted content information.
    const Tlv version = ReadTlv(der, ed.start);
    const Tlv infos = ReadTlv(der, version.End());
    const Tlv eci = ReadTlv(der, infos.End());
    const Tlv type = ReadTlv(der, eci.start);
    const Tlv algorithm = ReadTlv(der, type.End());
    const Tlv content = ReadTlv(der, algorithm.End());
    EXPECT_EQ(content.tag, 0x80);
    EXPECT_EQ(content.End(), der.size());

    auto copy = [&](Bytes& out, size_t from, size_t to) {
        out.insert(out.end(), der.begin() + from, der.begin() + to);
    };
    Bytes out = {0x30, 0x80};
    copy(out, ci.start, oid.End());
    out.insert(out.end(), {0xA0, 0x80, 0x30, 0x80});
    copy(out, ed.start, infos.End());
    out.insert(out.end(), {0x30, 0x80});
    copy(out, eci.start, algorithm.End());
    out.insert(out.end(), {0xA0, 0x80});
    bool nested = false;
    for (size_t at = content.start; at < content.End(); at += segment, nested = !nested) {
        const size_t n = std::min(segment, content.End() - at);
        if (nested) {
            out.insert(out.end(), {0x24, 0x80});
        }
        out.push_back(0x04);
        out.push_back(static_cast<uint8_t>(n));
        copy(out, at, at + n);
        if (nested) {
            out.insert(out.end(), {0x00, 0x00});
        }
    }
    // Ends of the content, the encrypted content information, EnvelopedData, [0] and
    // ContentInfo.
    for (int i = 0; i < 5; ++i) {
        out.insert(out.end(), {0x00, 0x00});
    }
    return out;
}

TEST_F(DecryptTest, ReadsIndefiniteBerWithSmallAndNestedSegments) {
    const Bytes plain = Pattern(20000, 11);
    const fs::path in = folder_ / "plain.bin";
    WriteFile(in, plain);
    for (const char* id : {"rsa-both", "gost-both"}) {
        const fs::path der = folder_ / "der.p7e";
        const RecipientList to = Recipients({id});
        const EncryptParams params = to.Params(QCERT_ENCRYPT_FILE);
        ASSERT_EQ(QCERT_EncryptFile(ContextOf(id), &params, in.c_str(), der.c_str()), QCERT_OK);
        for (size_t segment : {size_t{1}, size_t{7}, size_t{100}}) {
            const fs::path ber = folder_ / "ber.p7e";
            WriteFile(ber, ToIndefiniteBer(ReadFile(der), segment));
            for (Call call : {Call::File, Call::Stream, Call::Memory}) {
                const fs::path out = folder_ / "out";
                fs::remove(out);
                ASSERT_EQ(Decrypt(call, ContextOf(id), ber, out), QCERT_OK)
                    << id << " segments of " << segment << " " << Name(call) << "\n"
                    << StackText(ReadStack(ContextOf(id)));
                EXPECT_TRUE(ReadFile(out) == plain) << id << " " << segment << " " << Name(call);
            }
        }
        fs::remove(der);
    }
}

// Flips the last byte of the first recipient's encrypted content key, which sits right
// before the encrypted content information (content type id-data).
Bytes DamageEncryptedKey(Bytes message) {
    const Bytes idData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    auto at = std::search(message.begin(), message.end(), idData.begin(), idData.end());
    EXPECT_NE(at, message.end());
    // Back over the SEQUENCE header of the encrypted content information, whose length
    // takes two bytes for the content of these tests.
    const auto header = at - 4;
    EXPECT_EQ(header[0], 0x30);
    EXPECT_EQ(header[1], 0x82);
    header[-1] ^= 0x5A;
    return message;
}

struct FailureCase {
    const char* name;
    std::function<fs::path(const fs::path& folder)> input;
    const char* context;
    uint32_t code;
};

TEST_F(DecryptTest, RefusesBadInputWithItsOwnCodeAndLeavesNoOutput) {
    const fs::path plain = folder_ / "plain.bin";
    WriteFile(plain, Pattern(50000));
    auto encryptedFor = [&](const std::string& id, bool stream) {
        const fs::path out = folder_ / ("for-" + id + (stream ? ".ber" : ".der"));
        if (!fs::exists(out)) {
            const RecipientList to = Recipients({id});
            const EncryptParams params = to.Params(QCERT_ENCRYPT_FILE);
            EXPECT_EQ(stream
                          ? QCERT_StrEncryptFile(ContextOf(id), &params, plain.c_str(), out.c_str())
                          : QCERT_EncryptFile(ContextOf(id), &params, plain.c_str(), out.c_str()),
                      QCERT_OK);
        }
        return out;
    };
    auto writeInput = [](const fs::path& folder, const std::string& name, const Bytes& bytes) {
        const fs::path p = folder / name;
        WriteFile(p, bytes);
        return p;
    };
    const std::vector<FailureCase> cases = {
        {"truncated DER",
         [&](const fs::path& f) {
             Bytes m = ReadFile(encryptedFor("rsa-both", false));
             m.resize(m.size() / 2);
             return writeInput(f, "cut.p7e", m);
         },
         "rsa-both", QCERT_E_CMS_CORRUPT},
        {"truncated BER just before its end",
         [&](const fs::path& f) {
             Bytes m = ReadFile(encryptedFor("gost-both", true));
             m.resize(m.size() - 3);
             return writeInput(f, "cut.p7e", m);
         },
         "gost-both", QCERT_E_CMS_CORRUPT},
        {"damaged length",
         [&](const fs::path& f) {
             Bytes m = ReadFile(encryptedFor("rsa-both", false));
             m[1] = 0x8F;
             return writeInput(f, "bad.p7e", m);
         },
         "rsa-both", QCERT_E_CMS_CORRUPT},
        {"not a CMS message",
         [&](const fs::path& f) { return writeInput(f, "text.p7e", Pattern(3000, 9)); }, "rsa-both",
         QCERT_E_CMS_CORRUPT},
        {"empty", [&](const fs::path& f) { return writeInput(f, "empty.p7e", {}); }, "rsa-both",
         QCERT_E_CMS_CORRUPT},
        {"damaged content key",
         [&](const fs::path& f) {
             return writeInput(f, "key.p7e",
                               DamageEncryptedKey(ReadFile(encryptedFor("rsa-both", false))));
         },
         "rsa-both", QCERT_E_DECRYPT_FAILED},
        // Without padding to check, any content key gives some plaintext: a key that does
        // not decrypt must fail by itself.
        {"damaged content key (GOST)",
         [&](const fs::path& f) {
             return writeInput(f, "key.p7e",
                               DamageEncryptedKey(ReadFile(encryptedFor("gost-both", false))));
         },
         "gost-both", QCERT_E_DECRYPT_FAILED},
        {"damaged content key, CFB content",
         [&](const fs::path& f) {
             const fs::path m = CommandEncrypt("rsa-both", plain, "-aes-256-cfb", "cfb");
             return writeInput(f, "key.p7e", DamageEncryptedKey(ReadFile(m)));
         },
         "rsa-both", QCERT_E_DECRYPT_FAILED},
        {"for someone else (RSA)",
         [&](const fs::path& f) {
             return writeInput(f, "other.p7e", ReadFile(encryptedFor("rsa-encrypt", false)));
         },
         "rsa-both", QCERT_E_NOT_RECIPIENT},
        {"for someone else (GOST)",
         [&](const fs::path& f) {
             return writeInput(f, "other.p7e", ReadFile(encryptedFor("gost-encrypt", true)));
         },
         "gost-both", QCERT_E_NOT_RECIPIENT},
        {"for a GOST key, read with an RSA one",
         [&](const fs::path& f) {
             return writeInput(f, "other.p7e", ReadFile(encryptedFor("gost-both", false)));
         },
         "rsa-both", QCERT_E_NOT_RECIPIENT},
        {"Magma CTR-ACPKM content",
         [&](const fs::path& f) {
             const fs::path m = CommandEncrypt("gost-both", plain, "-magma-ctr-acpkm", "magma");
             return writeInput(f, "magma.p7e", ReadFile(m));
         },
         "gost-both", QCERT_E_UNSUPPORTED_CIPHER},
        {"Magma CTR-ACPKM content with MAC",
         [&](const fs::path& f) {
             const fs::path m =
                 CommandEncrypt("gost-both", plain, "-magma-ctr-acpkm-omac", "magma-omac");
             return writeInput(f, "magma.p7e", ReadFile(m));
         },
         "gost-both", QCERT_E_UNSUPPORTED_CIPHER},
        {"key wrap as content cipher",
         [&](const fs::path& f) {
             const fs::path m = CommandEncrypt("rsa-both", plain, "-id-aes256-wrap", "wrap");
             return writeInput(f, "wrap.p7e", ReadFile(m));
         },
         "rsa-both", QCERT_E_UNSUPPORTED_CIPHER},
        {"DES in CFB mode (a legacy cipher)",
         [&](const fs::path& f) {
             const fs::path m = CommandEncrypt("rsa-both", plain, "-des-ede3-cfb", "des-cfb");
             return writeInput(f, "des.p7e", ReadFile(m));
         },
         "rsa-both", QCERT_E_UNSUPPORTED_CIPHER},
        {"GCM content changed",
         [&](const fs::path& f) {
             Bytes m = ReadFile(CommandEncrypt("rsa-both", plain, "-aes-256-gcm", "gcm"));
             m[m.size() / 2] ^= 0x01;
             return writeInput(f, "gcm.p7e", m);
         },
         "rsa-both", QCERT_E_DECRYPT_FAILED},
        {"GCM MAC changed",
         [&](const fs::path& f) {
             Bytes m = ReadFile(CommandEncrypt("rsa-both", plain, "-aes-256-gcm", "gcm"));
             m.back() ^= 0x80;  // the MAC ends a DER message
             return writeInput(f, "gcm.p7e", m);
         },
         "rsa-both", QCERT_E_DECRYPT_FAILED},
        {"GCM MAC cut to 8 bytes",
         [&](const fs::path& f) {
             Bytes m =
                 ReadFile(CommandEncrypt("rsa-both", plain, "-aes-128-gcm -stream", "gcm-ber"));
             // Streamed: the MAC (04 10 ...) is followed only by three end-of-contents.
             const size_t at = m.size() - 6 - 18;
             EXPECT_EQ(m[at], 0x04);
             EXPECT_EQ(m[at + 1], 0x10);
             m[at + 1] = 0x08;
             m.erase(m.begin() + static_cast<long>(at + 10),
                     m.begin() + static_cast<long>(at + 18));
             return writeInput(f, "gcm.p7e", m);
         },
         "rsa-both", QCERT_E_CMS_CORRUPT},
        {"Kuznyechik with MAC, content changed",
         [&](const fs::path& f) {
             Bytes m =
                 ReadFile(CommandEncrypt("gost-both", plain, "-kuznyechik-ctr-acpkm-omac", "omac"));
             m[m.size() / 2] ^= 0x01;
             return writeInput(f, "omac.p7e", m);
         },
         "gost-both", QCERT_E_DECRYPT_FAILED},
        {"missing input", [&](const fs::path& f) { return f / "missing.p7e"; }, "rsa-both",
         QCERT_E_FILE_OPEN},
    };
    for (const auto& c : cases) {
        for (Call call : {Call::File, Call::Stream, Call::Memory}) {
            if (call == Call::Memory && c.code == QCERT_E_FILE_OPEN) {
                continue;
            }
            const fs::path work = MakeTempFolder("case");
            const fs::path in = c.input(work);
            const auto before = Names(work);
            QCERT_CTX ctx = ContextOf(c.context);
            EXPECT_EQ(Decrypt(call, ctx, in, work / "out"), c.code) << c.name << " " << Name(call);
            const auto stack = ReadStack(ctx);
            ASSERT_FALSE(stack.empty()) << c.name << " " << Name(call);
            EXPECT_FALSE(stack.front().data.empty()) << c.name;
            EXPECT_EQ(Names(work), before) << c.name << " " << Name(call) << ": output left";
            fs::remove_all(work);
        }
    }
}

TEST_F(DecryptTest, EveryCodeHasATextInBothEditions) {
    using daskel::platform::Edition;
    const uint32_t codes[] = {
        QCERT_E_CMS_CORRUPT,        QCERT_E_NOT_RECIPIENT, QCERT_E_DECRYPT_FAILED,
        QCERT_E_UNSUPPORTED_CIPHER, QCERT_E_FILE_OPEN,     QCERT_E_FILE_READ,
        QCERT_E_FILE_WRITE,         QCERT_E_NO_OWN_KEY,    QCERT_E_KEY_FILE,
        QCERT_E_CERT_NOT_VALID,     QCERT_E_CERT_REVOKED,  QCERT_E_KEY_USAGE,
        QCERT_E_NO_RECIPIENTS,      QCERT_E_ENCRYPT_FAILED};
    const Edition edition = daskel::platform::CurrentEdition();
    for (uint32_t code : codes) {
        char english[1024] = {};
        char russian[1024] = {};
        daskel::platform::SetEdition(Edition::English);
        ASSERT_NE(QCERT_GetErrorText(code, english, sizeof(english)), nullptr) << std::hex << code;
        daskel::platform::SetEdition(Edition::Russian);
        ASSERT_NE(QCERT_GetErrorText(code, russian, sizeof(russian)), nullptr) << std::hex << code;
        EXPECT_STRNE(english, russian) << std::hex << code;
    }
    daskel::platform::SetEdition(edition);
}

TEST_F(DecryptTest, RefusesOccupiedOutputAndContextsWithoutKey) {
    const fs::path plain = folder_ / "plain.bin";
    WriteFile(plain, Pattern(1000));
    const fs::path message = folder_ / "m.p7e";
    const RecipientList to = Recipients({"rsa-both"});
    const EncryptParams params = to.Params(QCERT_ENCRYPT_FILE);
    ASSERT_EQ(QCERT_EncryptFile(ContextOf("rsa-both"), &params, plain.c_str(), message.c_str()),
              QCERT_OK);

    const fs::path taken = folder_ / "taken";
    WriteFile(taken, {'o', 'l', 'd'});
    for (Call call : {Call::File, Call::Stream}) {
        EXPECT_EQ(Decrypt(call, ContextOf("rsa-both"), message, taken), QCERT_E_FILE_WRITE);
        EXPECT_TRUE(ReadFile(taken) == (Bytes{'o', 'l', 'd'}));
    }

    // A context opened without its own key cannot decrypt.
    const std::string profile = "enc-nokey";
    RegisterProfile(profile, TestPki::Get().Spec(profile, "rsa-both"));
    QCERT_CTX noKey = nullptr;
    ASSERT_EQ(QCERT_Initialize(profile.c_str(), 0, &noKey), QCERT_OK);
    for (Call call : {Call::File, Call::Stream, Call::Memory}) {
        EXPECT_EQ(Decrypt(call, noKey, message, folder_ / "out"), QCERT_E_NO_OWN_KEY);
        EXPECT_FALSE(ReadStack(noKey).empty());
    }
    QCERT_Uninitialize(noKey);

    // A profile whose key file is gone does not open for decryption at all.
    const std::string lost = "enc-lostkey";
    ProfileSpec spec = TestPki::Get().Spec(lost, "rsa-both");
    spec.privateKey = folder_ / "gone.key";
    RegisterProfile(lost, spec);
    QCERT_CTX none = nullptr;
    EXPECT_EQ(QCERT_Initialize(lost.c_str(), QCERT_INIT_OWN_KEY, &none), QCERT_E_KEY_FILE);
    EXPECT_FALSE(ReadStack(nullptr).empty());

    DecryptParams bad = DecryptBlock();
    bad.Parameter = 0x8004;
    DecryptResult result{};
    EXPECT_EQ(QCERT_DecryptFile(ContextOf("rsa-both"), &bad, message.c_str(),
                                (folder_ / "out").c_str(), &result),
              QCERT_E_INVALID_BLOCK);
    EXPECT_EQ(QCERT_DecryptFile(ContextOf("rsa-both"), nullptr, message.c_str(),
                                (folder_ / "out").c_str(), &result),
              QCERT_E_BAD_PARAMETER);
    EXPECT_FALSE(fs::exists(folder_ / "out"));
}

using daskel::testing::FileSizeLimit;

TEST_F(DecryptTest, FailedWritesLeaveNoOutputBehind) {
    const fs::path plain = folder_ / "plain.bin";
    WriteFile(plain, Pattern(300000));
    const fs::path message = folder_ / "m.p7e";
    const RecipientList to = Recipients({"gost-both"});
    const EncryptParams params = to.Params(QCERT_ENCRYPT_FILE);
    QCERT_CTX ctx = ContextOf("gost-both");
    ASSERT_EQ(QCERT_StrEncryptFile(ctx, &params, plain.c_str(), message.c_str()), QCERT_OK);
    const fs::path out = MakeTempFolder("full");
    {
        FileSizeLimit limit(100000);
        EXPECT_EQ(QCERT_EncryptFile(ctx, &params, plain.c_str(), (out / "a.p7e").c_str()),
                  QCERT_E_FILE_WRITE);
        // EFBIG has no code of its own: the line says what the system said.
        const auto stack = ReadStack(ctx);
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack[0].data.find("File too large (31)"), std::string::npos) << stack[0].data;
        EXPECT_EQ(QCERT_StrEncryptFile(ctx, &params, plain.c_str(), (out / "b.p7e").c_str()),
                  QCERT_E_FILE_WRITE);
        for (Call call : {Call::File, Call::Stream}) {
            EXPECT_EQ(Decrypt(call, ctx, message, out / "c"), QCERT_E_FILE_WRITE) << Name(call);
            EXPECT_FALSE(ReadStack(ctx).empty());
        }
    }
    EXPECT_TRUE(Names(out).empty());
    fs::remove_all(out);
}

// Compares two files chunk by chunk.
bool SameFiles(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary);
    std::ifstream fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
            return false;
        }
        if (fa.gcount() == 0) {
            return true;
        }
    }
}

TEST_F(DecryptTest, LargeFilesRoundTripInStreamMode) {
    const fs::path plain = folder_ / "large.bin";
    {
        std::ofstream out(plain, std::ios::binary);
        for (uint32_t i = 0; i < 64; ++i) {
            const Bytes mib = Pattern(1 << 20, i + 1);
            out.write(reinterpret_cast<const char*>(mib.data()), mib.size());
        }
        // And a tail that is no whole block.
        out.write("tail", 4);
    }
    for (const char* id : {"rsa-both", "gost-both"}) {
        const fs::path message = folder_ / "large.p7e";
        const fs::path back = folder_ / "large.out";
        const RecipientList to = Recipients({id});
        const EncryptParams params = to.Params(QCERT_ENCRYPT_FILE);
        ASSERT_EQ(QCERT_StrEncryptFile(ContextOf(id), &params, plain.c_str(), message.c_str()),
                  QCERT_OK)
            << id;
        for (Call call : {Call::Stream, Call::File}) {
            ASSERT_EQ(Decrypt(call, ContextOf(id), message, back), QCERT_OK)
                << id << " " << Name(call) << "\n"
                << StackText(ReadStack(ContextOf(id)));
            EXPECT_TRUE(SameFiles(plain, back)) << id << " " << Name(call);
            fs::remove(back);
        }
        fs::remove(message);
    }
}

}  // namespace
}  // namespace zorp1test::crypt
