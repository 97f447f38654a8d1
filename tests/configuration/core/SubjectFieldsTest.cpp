/*
 * Checks how distinguished names are split, matched, filtered and sorted by one of their fields.
 * The index into the field table ties the functions together: the same number picks a short name,
 * a search attribute, the field to compare and the place where a sort key begins. Titles depend on
 * the edition, a global setting, so the test that changes it returns to English.
 */
#include <gtest/gtest.h>

#include "configuration/core/SubjectFields.h"
#include "platform/Text.h"

namespace daskel::configuration {
namespace {

TEST(SubjectFields, TheTableHasSixteenVisibleFieldsThenTheHiddenOnes) {
    platform::SetEdition(platform::Edition::English);
    ASSERT_EQ(RdnFieldTable().size(), 18u);
    EXPECT_EQ(CountVisibleRdnFields(), 16);
    EXPECT_EQ(RdnFieldTable()[7], "Organization (O)");
    EXPECT_EQ(RdnShortName(0), "CN");
    EXPECT_EQ(RdnShortName(12), "SNILS");
    EXPECT_EQ(RdnShortName(17), "UNSTRUCTUREDADDRESS");
    // An index outside the table, on either side, gives an empty name.
    EXPECT_EQ(RdnShortName(-1), "");
    EXPECT_EQ(RdnShortName(18), "");
    platform::SetEdition(platform::Edition::Russian);
    // The title is translated, but the short name in brackets is not.
    EXPECT_EQ(RdnFieldTable()[13], "ИНН (INN)");
    EXPECT_EQ(RdnShortName(13), "INN");
    platform::SetEdition(platform::Edition::English);
}

// A pattern must cover the whole value, so "iv" does not match IVANOV. A star may stand for
// nothing, yet the text on its two sides needs letters of its own: AB has one B, so "ab*b" fails.
TEST(SubjectFields, MatchWildcard) {
    struct Case {
        const char* value;
        const char* pattern;
        bool match;
    } cases[] = {
        {"IVANOV", "iv*", true},    {"IVANOV", "*ov", true},
        {"IVANOV", "*an*", true},   {"IVANOV", "iv", false},
        {"IVANOV", "ivanov", true}, {"AB", "ab*b", false},
        {"ABAB", "a*b*b", true},    {"", "*", true},
        {"X", "**", true},          {"ABC", "a**c", true},
        {"BA", "a*", false},        {"ПЕТРОВ", "петр*", true},
        {"A.B", "a?b", false},  // "?" is no wildcard here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchWildcard(c.value, c.pattern), c.match) << c.value << " " << c.pattern;
    }
}

TEST(SubjectFields, SplittingKeepsCommasThatStartNoField) {
    EXPECT_EQ(SplitDistinguishedName("CN=Ivanov, Ivan,O=A,C=RU"),
              (std::vector<std::string>{"CN=Ivanov, Ivan", "O=A", "C=RU"}));
    // A comma before a letter sequence that begins like a short name splits (C of Corp).
    EXPECT_EQ(SplitDistinguishedName("CN=A,O=Beta,Corp,C=RU").size(), 4u);
    // A name outside the table stays with the component before it.
    EXPECT_EQ(SplitDistinguishedName("CN=X,SERIALNUMBER=5").size(), 1u);
}

TEST(SubjectFields, TheDirectoryAnswersAreCheckedAgainstTheField) {
    // The third name has its CN in second place and in lower case and still matches. The last one
    // has "Iv" in O, which must not count for CN.
    std::vector<std::string> subjects = {"CN=Ivanov Ivan,O=Alpha,C=RU", "CN=Petrov,O=Beta,C=RU",
                                         "O=Gamma,CN=ivashov", "CN=Smith,O=Iv,C=RU"};
    FilterSubjectsByField(0, "iv*", subjects);
    EXPECT_EQ(subjects,
              (std::vector<std::string>{"CN=Ivanov Ivan,O=Alpha,C=RU", "O=Gamma,CN=ivashov"}));
    std::vector<std::string> all = {"CN=A", "CN=B"};
    FilterSubjectsByField(16, "x", all);  // the whole name: no local check
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(LdapSearchFilter(7, "a*"), "O=a*");
    EXPECT_EQ(LdapSearchFilter(16, "*"), "*");
}

TEST(SubjectFields, SortKeysAndDetails) {
    // The key runs from the chosen field to the end of the name. A name without that field gives
    // an empty key, and index -1 gives the whole name.
    EXPECT_EQ(SubjectSortKey("CN=User1,O=Alpha,C=RU", 7), "O=Alpha,C=RU");
    EXPECT_EQ(SubjectSortKey("CN=User1,C=RU", 7), "");
    EXPECT_EQ(SubjectSortKey("O=Alpha,C=RU", 7), "O=Alpha,C=RU");
    EXPECT_EQ(SubjectSortKey("CN=User1,C=RU", -1), "CN=User1,C=RU");
    // "1.2.3" is not in the field table, so it stays on the line of C.
    EXPECT_EQ(SubjectDetails("CN=Ivanov, Ivan,O=Alpha,C=RU,1.2.3=x"),
              "CN=Ivanov, Ivan\nO=Alpha\nC=RU,1.2.3=x");
}

}  // namespace
}  // namespace daskel::configuration
