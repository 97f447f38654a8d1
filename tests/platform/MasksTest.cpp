#include <gtest/gtest.h>

#include "platform/Masks.h"

using namespace daskel::platform;

TEST(MasksTest, MatchesLikeThePathSpecRules) {
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "README", true},
        {"*.*", "a.txt", true},
        {"*.*", ".hidden", true},
        {"*", "README", true},
        {"*.txt", "a.txt", true},
        {"*.txt", "A.TXT", true},
        {"*.TXT", "report.final.txt", true},
        {"*.txt", "a.txtx", false},
        {"*.txt", "a.txt.xtp", false},
        {"*.txt", "txt", false},
        {"a*", "a.doc", true},
        {"a*", "ba", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"?", "", false},
        {"data*.p7s", "data.p7s", true},
        {"data*.p7s", "data-2024.p7s", true},
        {"data*.p7s", "data-2024.p7e", false},
        {"*a*b*c*", "xaxbxcx", true},
        {"*a*b*c*", "xaxcxbx", false},
        {"*.", "README", false},
        {"", "a", false},
        // Cyrillic folds both ways, Ё included.
        {"\xD0\x9E\xD0\xA2\xD0\xA7\xD0\x81\xD0\xA2*",
         "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt", true},  // ОТЧЁТ* / отчёт.txt
        {"*.\xD0\xB4\xD0\xBE\xD0\xBA", "\xD0\xA4\xD0\x90\xD0\x99\xD0\x9B.\xD0\x94\xD0\x9E\xD0\x9A",
         true},                           // *.док / ФАЙЛ.ДОК
        {"?.txt", "\xD0\x96.txt", true},  // '?' is one character, not one byte
        {"??.txt", "\xD0\x96.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchMask(c.mask, c.name), c.match) << c.mask << " / " << c.name;
    }
}

TEST(MasksTest, LongNamesWithManyStarsDoNotBlowUp) {
    // A mask that forces a naive backtracking matcher into exponential work.
    const std::string name(20000, 'a');
    const std::string mask = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
    EXPECT_FALSE(MatchMask(mask, name));
    EXPECT_TRUE(MatchMask(mask, name + "b"));
}

TEST(MasksTest, AnyOfSeveralMasks) {
    const std::vector<std::string> masks = {"*.p7s", "*.sig"};
    EXPECT_TRUE(MatchAnyMask(masks, "a.SIG"));
    EXPECT_TRUE(MatchAnyMask(masks, "a.p7s"));
    EXPECT_FALSE(MatchAnyMask(masks, "a.p7e"));
    EXPECT_FALSE(MatchAnyMask({}, "a.p7s"));
}

TEST(MasksTest, StarPatternsTakeQuestionMarksAndDotsLiterally) {
    EXPECT_TRUE(MatchStarPattern("who?", "WHO?"));
    EXPECT_FALSE(MatchStarPattern("who?", "whom"));
    EXPECT_FALSE(MatchStarPattern("*.*", "no dot"));
    EXPECT_TRUE(MatchStarPattern("ив*", "Иванов Иван"));
    EXPECT_TRUE(MatchStarPattern("*", ""));
}
