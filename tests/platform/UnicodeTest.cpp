#include <gtest/gtest.h>

#include "platform/Unicode.h"

using namespace daskel::platform;

TEST(UnicodeTest, FoldsLatinCyrillicAndGreekWhateverTheLocale) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Rule 10", "rule 10", true},
        {"ПРОФИЛЬ Ёж", "профиль ёж", true},
        {"ΑΒΓ", "αβγ", true},
        {"Émile", "émile", true},
        {"профиль", "профилъ", false},
        {"Path In", "PathIn", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(UnicodeTest, RoundTripsThroughUtf16IncludingAstralCharacters) {
    const std::string text = "a\xD0\x96\xE2\x84\x96\xF0\x9F\x98\x80";  // a Ж № 😀
    const auto u16 = Utf8ToUtf16(text);
    EXPECT_EQ(u16.size(), 5u);
    EXPECT_EQ(Utf16ToUtf8(u16), text);
}

TEST(UnicodeTest, RejectsMalformedUtf8) {
    EXPECT_TRUE(IsValidUtf8("plain \xD0\x96"));
    EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));          // overlong '/'
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(IsValidUtf8("\xD0"));              // truncated
    EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_EQ(Utf8ToUtf16("\xFF" "a"), std::u16string(u"\uFFFDa"));
}
