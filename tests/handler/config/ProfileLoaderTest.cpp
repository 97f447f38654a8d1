#include <gtest/gtest.h>

#include "handler/config/ConfigRegistry.h"
#include "handler/config/ProfileLoader.h"
#include "tests/handler/support/TestSinks.h"

namespace daskel::handler {
namespace {

constexpr const char* kProfilePath = "SOFTWARE\\KORRIND\\zorptray\\alpha";

class ProfileLoaderTest : public testing::RegistryTest {
  protected:
    // Creates a key below the profile and leaves it current for writing.
    void Key(const std::string& below = {}) {
        ASSERT_EQ(CreateConfigKey(below.empty() ? std::string(kProfilePath)
                                                : std::string(kProfilePath) + "\\" + below),
                  0u);
    }
    void Rule(const std::string& name, const std::string& operation) {
        Key("rules\\" + name);
        CurrentConfigKey().SetString("Operation", operation);
        CurrentConfigKey().SetDword("Is on", 1);
    }
};

TEST_F(ProfileLoaderTest, OrdersRuleKeysByTheNumberAfterTheLastBlank) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> ordered;
    } cases[] = {
        {{"Rule 0", "Rule 1", "Rule 10", "Rule 2"}, {"Rule 0", "Rule 1", "Rule 2", "Rule 10"}},
        {{"Rule 10", "Rule 5"}, {"Rule 5", "Rule 10"}},
        {{"b 3", "a 3", "Rule x", "7"}, {"Rule x", "b 3", "a 3", "7"}},
        {{"My rule 2", "Rule 1"}, {"Rule 1", "My rule 2"}},
    };
    for (auto& c : cases) {
        OrderRuleKeyNames(c.names);
        EXPECT_EQ(c.names, c.ordered);
    }
}

TEST_F(ProfileLoaderTest, LoadsRulesInNumericOrderWhateverTheStoreEnumerates) {
    Key("rules");
    for (const char* name : {"Rule 0", "Rule 1", "Rule 10", "Rule 2"}) {
        Rule(name, std::string("OP") + (name + 5));
    }
    ProfileSettings settings;
    ProfileLoadFailure failure;
    ASSERT_EQ(LoadProfileConfiguration("alpha", settings, failure), 0u);
    std::vector<std::string> operations;
    for (const auto& rule : settings.Rules) {
        operations.push_back(rule.Operation);
    }
    EXPECT_EQ(operations, (std::vector<std::string>{"OP0", "OP1", "OP2", "OP10"}));
    EXPECT_FALSE(CurrentConfigKey().IsOpen());
}

TEST_F(ProfileLoaderTest, ReadsProfileValuesWithPaddingAndDefaults) {
    Key();
    auto& key = CurrentConfigKey();
    key.SetMultiString("ZCSProfile", {"A", "B", "A"});
    key.SetMultiString("NotLoadCrl", {"0", "0", "1"});
    key.SetMultiString("NotUseLDAP", {"1"});
    key.SetMultiString("ServerTSP", {"http://tsa", "0"});
    key.SetDword("Handler timeout", 0);
    key.SetDword("Rename conf files", 1);
    key.SetDword("Verify det file", 1);
    Key("rules");

    ProfileSettings s;
    ProfileLoadFailure failure;
    ASSERT_EQ(LoadProfileConfiguration("alpha", s, failure), 0u);
    EXPECT_EQ(s.CrlUpdatePeriod, (std::vector<int32_t>{1, 1, 1}));
    EXPECT_EQ(s.HandlerTimeout, 15);
    EXPECT_EQ(s.RenameConfFiles, 1);
    EXPECT_EQ(s.VerifyDetFile, 1);
    EXPECT_EQ(s.VerifyFile, 0);
    EXPECT_TRUE(s.Rules.empty());

    // The last of two equal names counts; an unknown name takes position 0.
    EXPECT_EQ(CsProfileIndex(s, "A"), 2u);
    EXPECT_EQ(CsProfileIndex(s, "B"), 1u);
    EXPECT_EQ(CsProfileIndex(s, "C"), 0u);
    EXPECT_EQ(ListEntry(s.NotUseLDAP, CsProfileIndex(s, "B")), 0);
    EXPECT_EQ(ListEntry(s.ServerTSP, CsProfileIndex(s, "A")), "");
    EXPECT_EQ(ListEntry(s.ServerTSP, CsProfileIndex(s, "C")), "http://tsa");
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(ProfileLoaderTest, PadsMissingPeriodsWithOne) {
    Key();
    CurrentConfigKey().SetMultiString("ZCSProfile", {"A", "B"});
    CurrentConfigKey().SetMultiString("NotLoadCrl", {"0", "0"});
    CurrentConfigKey().SetMultiString("CrlUpdatePeriod", {"24"});
    Key("rules");
    ProfileSettings s;
    ProfileLoadFailure failure;
    ASSERT_EQ(LoadProfileConfiguration("alpha", s, failure), 0u);
    EXPECT_EQ(s.CrlUpdatePeriod, (std::vector<int32_t>{24, 1}));
}

TEST_F(ProfileLoaderTest, ReadsRuleValuesMasksRecipientsAndSignerLists) {
    Key("rules");
    Rule("Rule 0", "ENCR");
    auto& key = CurrentConfigKey();
    key.SetString("Path In", "/in");
    key.SetString("Path Out", "/out");
    key.SetString("Path Error", "/err");
    key.SetString("Descryption", "Outgoing");
    key.SetString("ZCSProfile", "A");
    key.SetDword("ZipFile", 2);
    key.SetDword("Mask num", 2);
    key.SetString("M0", "*.txt");
    key.SetString("M1", "*.DOC");
    key.SetString("Mask", "ignored");
    key.SetDword("Ext num", 2);
    key.SetString("C0", "CN=Ann");
    key.SetString("C1", "CN=Bob");
    Key("rules\\Rule 0\\Chiefs");
    CurrentConfigKey().SetDword("Signer Num", 2);
    CurrentConfigKey().SetString("S0", "CN=Chief");
    CurrentConfigKey().SetString("S1", "CN=Deputy");

    ProfileSettings s;
    ProfileLoadFailure failure;
    ASSERT_EQ(LoadProfileConfiguration("alpha", s, failure), 0u);
    ASSERT_EQ(s.Rules.size(), 1u);
    const RuleSettings& r = s.Rules[0];
    EXPECT_EQ(r.Operation, "ENCR");
    EXPECT_EQ(r.IsOn, 1);
    EXPECT_EQ(r.PathIn, "/in");
    EXPECT_EQ(r.PathOut, "/out");
    EXPECT_EQ(r.PathError, "/err");
    EXPECT_EQ(r.Descryption, "Outgoing");
    EXPECT_EQ(r.ZCSProfile, "A");
    EXPECT_EQ(r.ZipFile, 2);
    EXPECT_EQ(r.Masks, (std::vector<std::string>{"*.txt", "*.DOC"}));
    EXPECT_EQ(r.Mask, "");
    EXPECT_EQ(r.Recipients, (std::vector<std::string>{"CN=Ann", "CN=Bob"}));
    ASSERT_EQ(r.SignerLists.size(), 1u);
    EXPECT_EQ(r.SignerLists[0].ListName, "Chiefs");
    EXPECT_EQ(r.SignerLists[0].Signers, (std::vector<std::string>{"CN=Chief", "CN=Deputy"}));
}

TEST_F(ProfileLoaderTest, AppliesTheLegacyMaskAndFirstRecipientFills) {
    Key("rules");
    Rule("Rule 0", "RESG");  // resign profile from C0
    CurrentConfigKey().SetDword("Ext num", 1);
    CurrentConfigKey().SetString("C0", "B");
    Rule("Rule 1", "MOVE");  // second output folder from C0, single legacy mask
    CurrentConfigKey().SetDword("Ext num", 1);
    CurrentConfigKey().SetString("C0", "/copy");
    CurrentConfigKey().SetString("Mask", "*.xml");
    Rule("Rule 2", "RESG");  // an explicit resign profile stays
    CurrentConfigKey().SetString("ResignProfile", "R");
    CurrentConfigKey().SetDword("Ext num", 1);
    CurrentConfigKey().SetString("C0", "B");
    Rule("Rule 3", "DELE");  // no masks at all: one empty mask

    ProfileSettings s;
    ProfileLoadFailure failure;
    ASSERT_EQ(LoadProfileConfiguration("alpha", s, failure), 0u);
    ASSERT_EQ(s.Rules.size(), 4u);
    EXPECT_EQ(s.Rules[0].ResignProfile, "B");
    EXPECT_EQ(s.Rules[1].PathOut2, "/copy");
    EXPECT_EQ(s.Rules[1].Masks, (std::vector<std::string>{"*.xml"}));
    EXPECT_EQ(s.Rules[2].ResignProfile, "R");
    EXPECT_EQ(s.Rules[3].Masks, (std::vector<std::string>{""}));
    EXPECT_TRUE(s.Rules[3].SignerLists.empty());
}

TEST_F(ProfileLoaderTest, NamesTheKeyThatCouldNotBeOpened) {
    ProfileSettings s;
    ProfileLoadFailure failure;
    EXPECT_EQ(LoadProfileConfiguration("alpha", s, failure), platform::kRegNotFound);
    EXPECT_EQ(failure.action, MessageId::CreateOpenRegisterKey);
    EXPECT_EQ(failure.keyPath, "HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\alpha");

    Key();
    EXPECT_EQ(LoadProfileConfiguration("alpha", s, failure), platform::kRegNotFound);
    EXPECT_EQ(failure.keyPath, "HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\alpha\\rules");
    EXPECT_FALSE(CurrentConfigKey().IsOpen());
}

TEST_F(ProfileLoaderTest, AProfileValueOfTheWrongTypeIsReportedAndTheLoadGoesOn) {
    Key();
    CurrentConfigKey().SetDword("ZCSProfile", 3);
    CurrentConfigKey().SetString("Verify File", "1");
    Key("rules");
    ProfileSettings s;
    ProfileLoadFailure failure;
    ASSERT_EQ(LoadProfileConfiguration("alpha", s, failure), 0u);
    EXPECT_TRUE(s.ZCSProfile.empty());
    EXPECT_EQ(s.VerifyFile, 0);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_NE(boxes.Boxes()[0].text.find("'ZCSProfile'"), std::string::npos);
}

// A count that would make the loader read for minutes (or hours, with 0x7FFFFFFF) is a read
// error: reported, and read as no values at all.
TEST_F(ProfileLoaderTest, HugeCountsAreReportedAndReadAsNone) {
    Key("rules");
    Rule("Rule 0", "ENCR");
    auto& key = CurrentConfigKey();
    key.SetDword("Mask num", 100000);
    key.SetString("M0", "*.txt");
    key.SetDword("Ext num", 0x7FFFFFFF);
    key.SetString("C0", "CN=A");
    Key("rules\\Rule 0\\list");
    CurrentConfigKey().SetDword("Signer Num", 0xFFFFFFFF);
    CurrentConfigKey().SetString("S0", "CN=B");
    Rule("Rule 1", "DECR");
    CurrentConfigKey().SetDword("Mask num", 10000);  // the largest count taken

    ProfileSettings s;
    ProfileLoadFailure failure;
    ASSERT_EQ(LoadProfileConfiguration("alpha", s, failure), 0u);
    ASSERT_EQ(s.Rules.size(), 2u);
    EXPECT_EQ(s.Rules[0].Masks, std::vector<std::string>{""});
    EXPECT_TRUE(s.Rules[0].Recipients.empty());
    ASSERT_EQ(s.Rules[0].SignerLists.size(), 1u);
    EXPECT_TRUE(s.Rules[0].SignerLists[0].Signers.empty());
    EXPECT_EQ(s.Rules[1].Masks.size(), 10000u);
    ASSERT_EQ(boxes.Boxes().size(), 3u);
    for (const auto& [box, name] : {std::pair{0, "Mask num"}, {1, "Ext num"}, {2, "Signer Num"}}) {
        EXPECT_EQ(boxes.Boxes()[box].text.rfind("Reading integer value '" + std::string(name) +
                                                    "' from register.\r\nError 0xD - ",
                                                0),
                  0u)
            << boxes.Boxes()[box].text;
    }
}

}  // namespace
}  // namespace daskel::handler
