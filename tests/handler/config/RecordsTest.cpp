/*
 * Pins down the plain records the handler passes around and the rule for profile names. The first
 * tests build settings in memory and check their defaults, that a copy is deep down to the nested
 * lists, and that a context's library pointer is merely shared. The name tests hold
 * CheckProfileName and IsValidProfileName together: a name is valid exactly when its fault is
 * None.
 */
#include <gtest/gtest.h>

#include "handler/common/types/CsProfileContext.h"
#include "handler/config/ProfileName.h"
#include "handler/config/ProfileSettings.h"

namespace daskel::handler {
namespace {

TEST(RecordsTest, ANewProfileHasTheDocumentedDefaults) {
    const ProfileSettings s;
    EXPECT_EQ(s.HandlerTimeout, 15);
    // One sum covers five switches, so a failure shows the total and not which switch was on.
    EXPECT_EQ(
        s.VerifyFile + s.VerifyXFile + s.VerifyDetFile + s.VerifyResignFile + s.RenameConfFiles, 0);
    EXPECT_TRUE(s.Rules.empty());
    EXPECT_TRUE(s.LogFileName.empty() && s.ErrorLogFileName.empty());
    const RuleSettings r;
    EXPECT_EQ(r.LastPackTime, 0u);
    EXPECT_EQ(r.ContextIndex + r.ResignContextIndex + r.FolderErrorReported + r.IsOn, 0);
}

TEST(RecordsTest, ACopyIsIndependentOfItsSource) {
    ProfileSettings worker;
    worker.LogFileName = "2024.03.05 p.txt";
    RuleSettings rule;
    rule.Masks = {"*.txt"};
    rule.SignerLists.push_back({"Chiefs", {"CN=Chief"}});
    rule.LastPackTime = 42;
    worker.Rules.push_back(rule);

    ProfileSettings copy = worker;
    copy.LogFileName = "2024.03.05.01 p.txt";
    // Two levels down: a copy that shared its rules or signer lists would give worker a second
    // signer too.
    copy.Rules[0].SignerLists[0].Signers.push_back("CN=Other");
    copy.Rules[0].LastPackTime = 7;
    EXPECT_EQ(worker.LogFileName, "2024.03.05 p.txt");
    EXPECT_EQ(worker.Rules[0].SignerLists[0].Signers.size(), 1u);
    EXPECT_EQ(worker.Rules[0].LastPackTime, 42u);
    EXPECT_EQ(copy.Rules[0].Masks, worker.Rules[0].Masks);
}

TEST(RecordsTest, ContextCopiesShareTheLibraryHandle) {
    int library = 0;
    CsProfileContext context("A");
    context.IsInitialized = 1;
    context.LibraryContext = &library;
    {
        // The copy dies at the end of the inner block; the checks after it show that context still
        // has its pointer and flag.
        const CsProfileContext copy = context;
        EXPECT_EQ(copy.LibraryContext, &library);
    }
    EXPECT_EQ(context.LibraryContext, &library);
    EXPECT_EQ(context.IsInitialized, 1);
}

TEST(RecordsTest, ListEntriesPastTheEndReadAsZeroOrEmpty) {
    EXPECT_EQ(ListEntry(std::vector<int32_t>{1}, 0), 1);
    // Index 1 is the first past a one-entry list. A caller cannot tell a missing entry from a
    // stored 0.
    EXPECT_EQ(ListEntry(std::vector<int32_t>{1}, 1), 0);
    EXPECT_EQ(ListEntry(std::vector<std::string>{"x"}, 3), "");
}

TEST(RecordsTest, RefusesProfileNamesThatWouldEscapeTheirFiles) {
    using F = ProfileNameFault;
    // The edges of the rule: "..." passes although "." and ".." are refused, and Cyrillic bytes
    // above 0x7F are no control characters. The name with a NUL needs its length given, since the
    // literal alone would end after "a".
    struct Case {
        std::string name;
        ProfileNameFault fault;
    } cases[] = {
        {"default", F::None},
        {"Профиль 1", F::None},
        {"a b - errors", F::None},
        {"...", F::None},
        {"", F::Empty},
        {".", F::DotName},
        {"..", F::DotName},
        {"a/b", F::Separator},
        {"a\\b", F::Separator},
        {std::string("a\0b", 3), F::ControlCharacter},
        {"line\nfeed", F::ControlCharacter},
        {"tab\t", F::ControlCharacter},
        {"del\x7F", F::ControlCharacter},
        {std::string(229, 'a'), F::TooLong},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckProfileName(c.name), c.fault) << c.name;
        EXPECT_EQ(IsValidProfileName(c.name), c.fault == F::None) << c.name;
    }
}

// "2024.03.05.01 <name> - errors.txt" must fit in 255 bytes, or the first record fails.
TEST(RecordsTest, RefusesProfileNamesTooLongForTheirLogFiles) {
    const auto repeat = [](std::string_view part, size_t times) {
        std::string text;
        for (size_t i = 0; i < times; ++i) {
            text += part;
        }
        return text;
    };
    // The limit counts bytes, not letters. Date, counter and space take 14 bytes and " -
    // errors.txt" takes 13, so 255 - 27 leaves 228. "ж" has two bytes in UTF-8, so 115 of them
    // make 230.
    EXPECT_TRUE(IsValidProfileName(repeat("ж", 114)));  // 228 bytes
    EXPECT_FALSE(IsValidProfileName(repeat("ж", 115)));
    EXPECT_TRUE(IsValidProfileName(repeat("a", 228)));
    EXPECT_FALSE(IsValidProfileName(repeat("a", 229)));
}

}  // namespace
}  // namespace daskel::handler
