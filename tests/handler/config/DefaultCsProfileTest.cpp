// The first-run profile and the error texts against the real crypto library.
#include <gtest/gtest.h>

#include "handler/config/ConfigRegistry.h"
#include "handler/config/FirstRunProfile.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/ErrorReport.h"
#include "tests/handler/support/TestSinks.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {
namespace {

class DefaultCsProfileTest : public testing::RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SetCryptoErrorSource(nullptr);  // the library itself
        platform::RegistryKey zorp;
        ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\KORRIND", zorp), 0u);
        zorp.DeleteSubKeyTree("zorp");
    }
    static void CsProfile(const std::string& key, const std::string& name) {
        platform::RegistryKey profile;
        ASSERT_EQ(
            platform::RegistryKey::Create("SOFTWARE\\KORRIND\\zorp\\Profiles\\" + key, profile),
            0u);
        ASSERT_EQ(profile.SetString("ProfileName", name), 0u);
    }
};

TEST_F(DefaultCsProfileTest, TheFirstRunProfileNamesTheLibrarysDefault) {
    const std::string longName = "Основной профиль подписи и шифрования";  // > 50 bytes
    CsProfile("b", "Beta");
    CsProfile("a", longName);
    std::string name;
    ASSERT_EQ(QueryDefaultCsProfile(nullptr, name), 0u);
    EXPECT_EQ(name, longName);

    ASSERT_TRUE(CreateFirstRunProfile(nullptr, QueryDefaultCsProfile));
    ASSERT_EQ(OpenConfigKey("SOFTWARE\\KORRIND\\zorptray\\default"), 0u);
    std::vector<std::string> profiles;
    ASSERT_EQ(ReadRegStringList("ZCSProfile", profiles), 1);
    EXPECT_EQ(profiles, std::vector<std::string>{longName});
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(DefaultCsProfileTest, WithoutCsProfilesNothingIsCreatedAndTheFailureIsShown) {
    EXPECT_FALSE(CreateFirstRunProfile(nullptr, QueryDefaultCsProfile));
    std::vector<std::string> names;
    ASSERT_EQ(CurrentConfigKey().SubKeyNames(names), 0u);
    EXPECT_TRUE(names.empty());
    ASSERT_FALSE(boxes.Boxes().empty());
    EXPECT_EQ(boxes.Boxes().back().text.rfind("Query CS profile.\r\nQCERT error 0xE070", 0), 0u)
        << boxes.Boxes().back().text;
}

TEST_F(DefaultCsProfileTest, TextsAndStacksComeFromTheLibrary) {
    const std::string text = ErrorCodeText(0xE070001A);
    EXPECT_NE(text, "Error description not found");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '.');

    QCERT_CTX context = nullptr;
    const uint32_t rc = QCERT_Initialize("no such CS profile", 0x41, &context);
    ASSERT_NE(rc, 0u);
    EXPECT_NE(rc & kCryptoCodeBit, 0u);
    const std::string stack = FormatCryptoErrorStack(nullptr);
    EXPECT_EQ(stack.rfind("QCERT stek, error number 1\r\nError: ", 0), 0u) << stack;
    EXPECT_EQ(FormatCryptoErrorStack(nullptr), "");  // reading consumed it
}

}  // namespace
}  // namespace daskel::handler
