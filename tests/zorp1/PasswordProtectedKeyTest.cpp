// A private key sealed with a password, in each form OpenSSL writes one: the library never asks
// for a password, and says what to do instead of passing on OpenSSL's queue.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "ZorpTestSupport.h"
#include "platform/Text.h"

namespace zorp1test {
namespace {

using daskel::platform::Edition;

class PasswordProtectedKeyTest : public RegistryTest {};

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

void WriteKey(const fs::path& file, const std::function<int(BIO*, EVP_PKEY*)>& write) {
    Bio in(BIO_new_file(TestPki::Get().Identity("rsa-both").privateKey.c_str(), "r"), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(key);
    Bio out(BIO_new_file(file.c_str(), "w"), BIO_free);
    ASSERT_EQ(write(out.get(), key.get()), 1);
    out.reset();
    ::chmod(file.c_str(), 0600);
}

// Opens a CS profile whose key is `key`, with the own key loaded as the handler loads it.
uint32_t OpenWithKey(const fs::path& key) {
    ProfileSpec spec = TestPki::Get().Spec("keyed", "rsa-both");
    spec.privateKey = key;
    UseFreshRegistry();
    RegisterProfile("keyed", spec);
    ContextGuard ctx;
    return QCERT_Initialize("keyed", 0x41, ctx.Out());
}

TEST_F(PasswordProtectedKeyTest, IsRefusedWithWhatToDoAndNothingElse) {
    const fs::path dir = MakeTempFolder("zorp1-sealed");
    char password[] = "secret";
    const struct {
        const char* form;
        std::function<int(BIO*, EVP_PKEY*)> write;
    } forms[] = {
        {"PKCS#8 PEM",
         [&](BIO* out, EVP_PKEY* key) {
             return PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                                  password);
         }},
        {"traditional PEM",
         [&](BIO* out, EVP_PKEY* key) {
             return PEM_write_bio_PrivateKey_traditional(out, key, EVP_aes_256_cbc(),
                                                         reinterpret_cast<unsigned char*>(password),
                                                         6, nullptr, nullptr);
         }},
        {"PKCS#8 DER",
         [&](BIO* out, EVP_PKEY* key) {
             return i2d_PKCS8PrivateKey_bio(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                            password);
         }},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.form);
        const fs::path file = dir / "sealed.key";
        WriteKey(file, form.write);
        EXPECT_EQ(OpenWithKey(file), QCERT_E_KEY_ENCRYPTED);
        const auto stack = ReadStack(nullptr);
        // One line: the code's text and the command; OpenSSL's "bad decrypt" and the like add
        // nothing a reader could act on.
        ASSERT_EQ(stack.size(), 1u) << StackText(stack);
        EXPECT_EQ(stack[0].text,
                  "Private key is password-protected: password-protected keys are not "
                  "supported, convert it with `openssl pkey`");
        EXPECT_NE(stack[0].data.find("openssl pkey -in '" + file.string() + "'"), std::string::npos)
            << stack[0].data;
    }

    daskel::platform::SetEdition(Edition::Russian);
    char text[512];
    const std::string russian = QCERT_GetErrorText(QCERT_E_KEY_ENCRYPTED, text, sizeof text);
    daskel::platform::SetEdition(Edition::English);
    EXPECT_EQ(russian,
              "Закрытый ключ защищен паролем: такие ключи не поддерживаются, преобразуйте его "
              "командой `openssl pkey`");

    // A key that is only damaged keeps its own code.
    const fs::path damaged = dir / "damaged.key";
    std::FILE* f = std::fopen(damaged.c_str(), "w");
    std::fputs("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", f);
    std::fclose(f);
    ::chmod(damaged.c_str(), 0600);
    EXPECT_EQ(OpenWithKey(damaged), QCERT_E_KEY_CORRUPT);
}

}  // namespace
}  // namespace zorp1test
