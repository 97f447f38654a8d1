#include <gtest/gtest.h>

#include "platform/Text.h"

using namespace daskel::platform;

namespace {

// "Привет" and "№"
const std::string kPrivet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
const std::string kNumero = "\xE2\x84\x96";

}  // namespace

TEST(CodePageTest, ConvertsBothWaysWhereEveryCharacterFits) {
    struct Case {
        std::string utf8;
        CodePage page;
        std::string bytes;
    } cases[] = {
        {kPrivet, CodePage::Cp1251, "\xCF\xF0\xE8\xE2\xE5\xF2"},
        {kPrivet, CodePage::Cp866, "\x8F\xE0\xA8\xA2\xA5\xE2"},
        {kNumero, CodePage::Cp1251, "\xB9"},
        {kNumero, CodePage::Cp866, "\xFC"},
        {"\xD0\x81\xD1\x91", CodePage::Cp1251, "\xA8\xB8"},  // Ёё
        {"\xD0\x81\xD1\x91", CodePage::Cp866, "\xF0\xF1"},
        {"caf\xC3\xA9 \xE2\x82\xAC", CodePage::Cp1252, "caf\xE9 \x80"},  // café €
        {"\xC3\xA9\xC3\xBC", CodePage::Cp437, "\x82\x81"},               // éü
        {"plain ASCII 123", CodePage::Cp437, "plain ASCII 123"},
        {kPrivet, CodePage::Utf8, kPrivet},
        {"", CodePage::Cp1251, ""},
    };
    for (const auto& c : cases) {
        const auto encoded = FromUtf8(c.utf8, c.page);
        ASSERT_TRUE(encoded.has_value()) << c.utf8;
        EXPECT_EQ(*encoded, c.bytes) << c.utf8;
        const auto decoded = ToUtf8(c.bytes, c.page);
        ASSERT_TRUE(decoded.has_value()) << c.utf8;
        EXPECT_EQ(*decoded, c.utf8);
    }
}

TEST(CodePageTest, RefusesWhatDoesNotFitOrIsInvalid) {
    struct Case {
        std::string utf8;
        CodePage page;
    } cases[] = {
        {kPrivet, CodePage::Cp1252},  // Cyrillic in a Western page
        {kPrivet, CodePage::Cp437},
        {kNumero, CodePage::Cp437},
        {"\xE2\x82\xAC", CodePage::Cp866},       // € has no place in cp866
        {"\xF0\x9F\x98\x80", CodePage::Cp1251},  // emoji
        {"\xC3\xA9", CodePage::Cp1251},          // é
        {"bad \xD0", CodePage::Cp1251},          // truncated UTF-8
        {"bad \xFF", CodePage::Utf8},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(FromUtf8(c.utf8, c.page).has_value()) << c.utf8;
    }
    EXPECT_FALSE(ToUtf8("\x98", CodePage::Cp1251).has_value());  // undefined in cp1251
    EXPECT_FALSE(ToUtf8("\x81", CodePage::Cp1252).has_value());
    EXPECT_FALSE(ToUtf8("\xC0\xAF", CodePage::Utf8).has_value());
}

TEST(CodePageTest, DecodingAPageGivesEveryByteItsCharacterAndAnUndefinedOneAReplacement) {
    for (CodePage page : {CodePage::Cp1251, CodePage::Cp1252, CodePage::Cp866}) {
        std::string all;
        std::string expected;
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            all += byte;
            expected += ToUtf8(byte, page).value_or("\xEF\xBF\xBD");
        }
        EXPECT_EQ(DecodeCodePage(all, page), expected);
    }
}

TEST(CodePageTest, LegacyTextIsUtf8WhenValidElseTheEditionsWindowsPage) {
    const Edition before = CurrentEdition();
    SetEdition(Edition::Russian);
    EXPECT_EQ(DecodeLegacyText(kPrivet), kPrivet);
    EXPECT_EQ(DecodeLegacyText("\xCF\xF0\xE8\xE2\xE5\xF2 \xB9"), kPrivet + " " + kNumero);
    EXPECT_EQ(OemCodePage(), CodePage::Cp866);
    SetEdition(Edition::English);
    EXPECT_EQ(DecodeLegacyText("caf\xE9"), "caf\xC3\xA9");
    // A byte cp1252 leaves undefined does not lose the rest of the line.
    EXPECT_EQ(DecodeLegacyText("a\x81z\xE9"), "a\xEF\xBF\xBDz\xC3\xA9");
    EXPECT_EQ(OemCodePage(), CodePage::Cp437);
    SetEdition(before);
}
