/*
 * Checks the names made to avoid a clash, which put a tilde and a random number in hex before the
 * first dot. Scripted numbers make the table exact, and a last test draws from the real source and
 * checks only the shape and variety of the results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "handler/common/protocol/ConflictFreeName.h"
#include "tests/handler/support/ScriptedRandom.h"

namespace daskel::handler {
namespace {

using testing::ScopedRandom;

struct NameCase {
    const char* name;
    uint32_t number;
    const char* expected;
};

class ConflictFreeNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(ConflictFreeNameTable, PutsTheNumberBeforeTheFirstDot) {
    ScopedRandom random({GetParam().number});
    EXPECT_EQ(MakeConflictFreeName(GetParam().name), GetParam().expected);
}

// The hex is lower case without padding, so 0xabc gives "abc". In ".profile" the first dot is the
// first character, hence "~10.profile".
INSTANTIATE_TEST_SUITE_P(Names, ConflictFreeNameTable,
                         ::testing::Values(NameCase{"a.txt.b64", 0x3f9c02d1, "a~3f9c02d1.txt.b64"},
                                           NameCase{"archive.tar.gz", 0xabc, "archive~abc.tar.gz"},
                                           NameCase{"README", 0xffffffff, "README~ffffffff"},
                                           NameCase{"", 0, "~0"},
                                           NameCase{".profile", 0x10, "~10.profile"},
                                           NameCase{"name.", 7, "name~7."}),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             // gtest allows only letters, digits and underscores here, so the file
                             // names can't be used.
                             return "Case" + std::to_string(info.index);
                         });

TEST(ConflictFreeName, SystemSourceGivesFreshNumbers) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        const std::string name = MakeConflictFreeName("report.txt");
        EXPECT_THAT(name, ::testing::MatchesRegex("report~[0-9a-f]{1,8}\\.txt"));
        names.insert(name);
    }
    // Twenty draws of a 32-bit number all alike would mean the seed is not fresh.
    EXPECT_GT(names.size(), 1u);
}

}  // namespace
}  // namespace daskel::handler
