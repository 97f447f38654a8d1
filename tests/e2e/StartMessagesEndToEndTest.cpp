// What the running handler tells when its set-up is wrong in ways a new deployment meets: a
// password-protected key, a temporary folder it cannot have. Each message names the file or
// folder and what to do, in both editions, and nothing an operator could not act on.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>

#include "HandlerSandbox.h"
#include "PkiFixture.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;
using zorp1test::TestPki;

// identity's key, sealed with a password the way `openssl genpkey -aes256` writes it.
fs::path SealedKey(const fs::path& folder, const std::string& id) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_file(TestPki::Get().Identity(id).privateKey.c_str(), "r"), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    const fs::path file = folder / (id + "-sealed.key");
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(file.c_str(), "w"), BIO_free);
    char password[] = "secret";
    EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0,
                                            nullptr, password),
              1);
    out.reset();
    ::chmod(file.c_str(), 0600);
    return file;
}

TEST(StartMessagesEndToEnd, APasswordProtectedKeyEndsTheHandlerWithTheCommandThatConvertsIt) {
    const struct {
        const char* edition;
        const char* text;
    } cases[] = {
        {"en",
         "Private key is password-protected: password-protected keys are not supported, convert "
         "it with `openssl pkey`"},
        {"ru",
         "Закрытый ключ защищен паролем: такие ключи не поддерживаются, преобразуйте его "
         "командой `openssl pkey`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        HandlerSandbox box;
        zorp1test::ProfileSpec spec = TestPki::Get().Spec("E2E sealed", "rsa-both");
        spec.privateKey = SealedKey(box.Root(), "rsa-both");
        box.AddCsProfile(spec);
        box.AddRule({.operation = "SIGN", .csProfile = "E2E sealed"});
        box.Start(c.edition);
        int status = 0;
        ASSERT_TRUE(box.WaitForExit(60s, &status)) << box.HandlerStderr();
        EXPECT_EQ(status, 1);
        const std::string told = box.HandlerStderr();
        const std::string logged = box.ErrorsLog();
        for (const std::string& where : {told, logged}) {
            EXPECT_NE(where.find(c.text), std::string::npos) << where;
            EXPECT_NE(where.find("openssl pkey -in '" + spec.privateKey.string() + "'"),
                      std::string::npos)
                << where;
            // OpenSSL's own lines ("bad decrypt", its file names) say nothing to act on.
            EXPECT_EQ(where.find("crypto/"), std::string::npos) << where;
            EXPECT_EQ(where.find("bad decrypt"), std::string::npos) << where;
        }
    }
}

TEST(StartMessagesEndToEnd, ATemporaryFolderItCannotHaveIsNamedWithWhatToSet) {
    const struct {
        const char* edition;
        const char* head;
        const char* tail;
    } cases[] = {
        {"en", "Getting temporary directory '",
         "': set XDG_CACHE_HOME to a folder this account may write, its own and closed to "
         "others"},
        {"ru", "Определение директории для временных файлов '",
         "': укажите в XDG_CACHE_HOME каталог, в который эта учётная запись может писать, её "
         "собственный и закрытый для других"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        HandlerSandbox box;
        box.AddCsProfile("E2E RSA", "rsa-both");
        // ZIP packing before encryption needs the temporary folder.
        const RuleFolders rule =
            box.AddRule({.operation = "ENCR",
                         .csProfile = "E2E RSA",
                         .zipFile = 1,
                         .recipients = {TestPki::Get().Identity("rsa-encrypt").subject}});
        // Others may write it: refused, as anyone could swap the plaintext there.
        const fs::path refused = box.Root() / "shared-cache" / "daskel" / "tmp";
        fs::create_directories(refused);
        ::chmod(refused.c_str(), 0777);
        box.SetStartEnvironment({"XDG_CACHE_HOME=" + (box.Root() / "shared-cache").string()});
        WriteBytes(rule.in / "data.bin", Pattern(1000, 1));
        box.Start(c.edition);
        ASSERT_TRUE(box.WaitForRecords(1)) << box.HandlerStderr();
        ASSERT_EQ(box.Stop(), 0);
        EXPECT_EQ(Names(rule.error), std::vector<std::string>{"data.bin"});
        EXPECT_NE(box.ErrorsLog().find(std::string(c.head) + refused.string() + c.tail),
                  std::string::npos)
            << box.ErrorsLog();
    }
}

}  // namespace
}  // namespace daskel::e2e
