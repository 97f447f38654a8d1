#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "EnvelopedData.h"

namespace zorp1 {
namespace {

using Bytes = std::vector<uint8_t>;

template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

// Messages made by OpenSSL for one throw-away RSA recipient.
class EnvelopedDataTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        key_.reset(EVP_RSA_gen(2048));
        cert_.reset(X509_new());
        X509_set_version(cert_.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert_.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
        X509_NAME* name = X509_get_subject_name(cert_.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("recipient"), -1, -1, 0);
        X509_set_issuer_name(cert_.get(), name);
        X509_set_pubkey(cert_.get(), key_.get());
        X509_sign(cert_.get(), key_.get(), EVP_sha256());
    }
    static void TearDownTestSuite() {
        cert_.reset();
        key_.reset();
    }

    static Bytes Encrypt(const Bytes& plain, bool stream) {
        STACK_OF(X509)* certs = sk_X509_new_null();
        sk_X509_push(certs, cert_.get());
        Bio in(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())));
        int flags = CMS_BINARY | (stream ? CMS_STREAM : 0);
        Cms cms(CMS_encrypt(certs, in.get(), EVP_aes_256_cbc(), flags));
        sk_X509_free(certs);
        EXPECT_TRUE(cms);
        Bio out(BIO_new(BIO_s_mem()));
        if (stream) {
            EXPECT_EQ(i2d_CMS_bio_stream(out.get(), cms.get(), in.get(), flags), 1);
        } else {
            EXPECT_EQ(i2d_CMS_bio(out.get(), cms.get()), 1);
        }
        char* p = nullptr;
        long n = BIO_get_mem_data(out.get(), &p);
        return Bytes(p, p + n);
    }

    // Reads a whole message; false when any step refuses it.
    static bool ReadAll(const Bytes& message, EnvelopedParts* parts, Bytes* content) {
        MemorySource source(message.data(), message.size());
        EnvelopedDataReader reader(source);
        if (!reader.ReadHeaders()) {
            return false;
        }
        uint8_t buf[333];
        for (;;) {
            size_t got = 0;
            if (!reader.ReadContent(buf, sizeof(buf), &got)) {
                return false;
            }
            if (got == 0) {
                break;
            }
            content->insert(content->end(), buf, buf + got);
        }
        if (!reader.Finish()) {
            return false;
        }
        *parts = reader.Parts();
        return true;
    }

    static Key key_;
    static Cert cert_;
};

Key EnvelopedDataTest::key_;
Cert EnvelopedDataTest::cert_;

Bytes Plain(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return b;
}

TEST_F(EnvelopedDataTest, DerMessageSplitsAndReassemblesByteForByte) {
    const Bytes der = Encrypt(Plain(100000), false);
    EnvelopedParts parts;
    Bytes content;
    ASSERT_TRUE(ReadAll(der, &parts, &content));

    const unsigned char* p = der.data();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(cms);
    ASN1_OCTET_STRING** pos = CMS_get0_content(cms.get());
    ASSERT_NE(*pos, nullptr);
    EXPECT_EQ(content, Bytes((*pos)->data, (*pos)->data + (*pos)->length));

    Bytes rebuilt = EncodeEnvelopedData(parts, content.size());
    rebuilt.insert(rebuilt.end(), content.begin(), content.end());
    EXPECT_EQ(rebuilt, der);
}

TEST_F(EnvelopedDataTest, BerStreamGivesTheSameContentAsOpenSsl) {
    const Bytes ber = Encrypt(Plain(70000), true);
    ASSERT_GE(ber.size(), 2u);
    EXPECT_EQ(ber[1], 0x80) << "streamed output is expected to use indefinite lengths";
    EnvelopedParts parts;
    Bytes content;
    ASSERT_TRUE(ReadAll(ber, &parts, &content));

    const unsigned char* p = ber.data();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(ber.size())));
    ASSERT_TRUE(cms);
    ASN1_OCTET_STRING** pos = CMS_get0_content(cms.get());
    EXPECT_EQ(content, Bytes((*pos)->data, (*pos)->data + (*pos)->length));
}

TEST_F(EnvelopedDataTest, HeaderWithoutContentDecodesAndDecryptsTheKey) {
    const Bytes plain = Plain(5000);
    const Bytes ber = Encrypt(plain, true);
    EnvelopedParts parts;
    Bytes content;
    ASSERT_TRUE(ReadAll(ber, &parts, &content));

    const Bytes header = EncodeEnvelopedData(parts, std::nullopt);
    const unsigned char* p = header.data();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(header.size())));
    ASSERT_TRUE(cms);
    EXPECT_EQ(p, header.data() + header.size());
    EXPECT_EQ(*CMS_get0_content(cms.get()), nullptr);
    EXPECT_EQ(sk_CMS_RecipientInfo_num(CMS_get0_RecipientInfos(cms.get())), 1);

    // With the detached content supplied, OpenSSL recovers the plaintext.
    Bio dcont(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(CMS_decrypt(cms.get(), key_.get(), cert_.get(), dcont.get(), out.get(), CMS_BINARY),
              1);
    char* q = nullptr;
    long n = BIO_get_mem_data(out.get(), &q);
    EXPECT_EQ(Bytes(q, q + n), plain);
}

TEST_F(EnvelopedDataTest, EveryTruncationIsRefused) {
    for (bool stream : {false, true}) {
        const Bytes message = Encrypt(Plain(300), stream);
        for (size_t cut = 0; cut < message.size(); ++cut) {
            Bytes prefix(message.begin(), message.begin() + cut);
            EnvelopedParts parts;
            Bytes content;
            EXPECT_FALSE(ReadAll(prefix, &parts, &content))
                << (stream ? "BER" : "DER") << " cut at " << cut;
        }
        EnvelopedParts parts;
        Bytes content;
        EXPECT_TRUE(ReadAll(message, &parts, &content));
    }
}

TEST_F(EnvelopedDataTest, TellsEmptyAndForeignInputFromDamage) {
    {
        MemorySource source(nullptr, 0);
        EnvelopedDataReader reader(source);
        EXPECT_FALSE(reader.ReadHeaders());
        EXPECT_TRUE(reader.Empty());
    }
    {
        // ContentInfo of type id-data.
        const Bytes data = {0x30, 0x0F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                            0x0D, 0x01, 0x07, 0x01, 0xA0, 0x02, 0x04, 0x00};
        MemorySource source(data.data(), data.size());
        EnvelopedDataReader reader(source);
        EXPECT_FALSE(reader.ReadHeaders());
        EXPECT_TRUE(reader.NotEnveloped());
        EXPECT_FALSE(reader.Empty());
    }
    {
        const std::string text = "-----BEGIN CMS-----\n";
        MemorySource source(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        EnvelopedDataReader reader(source);
        EXPECT_FALSE(reader.ReadHeaders());
        EXPECT_TRUE(reader.NotEnveloped());
    }
    {
        // A damaged length inside the recipient information.
        Bytes der = Encrypt(Plain(10), false);
        EnvelopedParts parts;
        Bytes content;
        ASSERT_TRUE(ReadAll(der, &parts, &content));
        const size_t at = EncodeEnvelopedData(parts, std::nullopt).size() -
                          parts.contentAlgorithm.size() - parts.contentType.size() - 2 -
                          parts.recipientInfos.size();
        der[at + 1] ^= 0x40;
        MemorySource source(der.data(), der.size());
        EnvelopedDataReader reader(source);
        bool ok = reader.ReadHeaders();
        if (ok) {
            uint8_t buf[64];
            size_t got = 1;
            while (ok && got != 0) {
                ok = reader.ReadContent(buf, sizeof(buf), &got);
            }
            ok = ok && reader.Finish();
        }
        EXPECT_FALSE(ok);
        EXPECT_FALSE(reader.NotEnveloped());
        EXPECT_NE(reader.Reader().Fault(), BerFault::None);
    }
}

}  // namespace
}  // namespace zorp1
