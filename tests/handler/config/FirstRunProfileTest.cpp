#include <gtest/gtest.h>

#include <algorithm>

#include "handler/config/ConfigRegistry.h"
#include "handler/config/FirstRunProfile.h"
#include "tests/handler/support/TestSinks.h"

namespace daskel::handler {
namespace {

class FirstRunProfileTest : public testing::RegistryTest {};

TEST_F(FirstRunProfileTest, WritesExactlyTheDefaultProfile) {
    int queries = 0;
    const auto query = [&](WindowHandle, std::string& name) {
        ++queries;
        name = "Основной";
        return 0u;
    };
    ASSERT_TRUE(CreateFirstRunProfile(nullptr, query));
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(CurrentConfigKey().Path(), "SOFTWARE\\KORRIND\\zorptray");

    platform::RegistryKey profile;
    ASSERT_EQ(platform::RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray\\default", profile), 0u);
    std::vector<std::string> names;
    ASSERT_EQ(profile.ValueNames(names), 0u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "AutoUseTSP", "AutoVerifyTSP", "Handler timeout", "NoTSPisError",
                         "NotAddCert", "NotCopyToLocal", "NotLoadCrl", "NotUseLDAP",
                         "Rename conf files", "ServerTSP", "UseAIA", "Verify File",
                         "Verify det file", "Verify resign file", "Verify x file", "ZCSProfile"}));

    const auto multi = [&](const char* name) {
        platform::RegistryValue value;
        EXPECT_EQ(profile.QueryValue(name, value), 0u) << name;
        EXPECT_EQ(value.type, platform::REG_MULTI_SZ) << name;
        return value.data;
    };
    const std::vector<uint8_t> zero{'0', 0, 0, 0, 0, 0};
    for (const char* name : {"AutoUseTSP", "AutoVerifyTSP", "NotAddCert", "NotCopyToLocal",
                             "NotLoadCrl", "NoTSPisError", "ServerTSP", "UseAIA"}) {
        EXPECT_EQ(multi(name), zero) << name;
    }
    EXPECT_EQ(multi("NotUseLDAP"), (std::vector<uint8_t>{'1', 0, 0, 0, 0, 0}));
    EXPECT_EQ(multi("ZCSProfile"), MultiStringBytes({"Основной"}));

    for (const auto& [name, expected] :
         std::vector<std::pair<const char*, uint32_t>>{{"Verify File", 0},
                                                       {"Verify x file", 0},
                                                       {"Verify det file", 0},
                                                       {"Verify resign file", 0},
                                                       {"Handler timeout", 15},
                                                       {"Rename conf files", 0}}) {
        platform::RegistryValue value;
        ASSERT_EQ(profile.QueryValue(name, value), 0u) << name;
        EXPECT_EQ(value.type, platform::REG_DWORD) << name;
        EXPECT_EQ(value.data, (std::vector<uint8_t>{static_cast<uint8_t>(expected), 0, 0, 0}))
            << name;
    }

    std::vector<std::string> subkeys;
    ASSERT_EQ(profile.SubKeyNames(subkeys), 0u);
    EXPECT_EQ(subkeys, (std::vector<std::string>{"rules"}));
    platform::RegistryKey rules;
    ASSERT_EQ(profile.OpenSubKey("rules", rules), 0u);
    ASSERT_EQ(rules.SubKeyNames(subkeys), 0u);
    EXPECT_TRUE(subkeys.empty());
    ASSERT_EQ(rules.ValueNames(names), 0u);
    EXPECT_TRUE(names.empty());

    // Nothing on the root key besides the profile.
    std::vector<std::string> rootValues;
    ASSERT_EQ(CurrentConfigKey().ValueNames(rootValues), 0u);
    EXPECT_TRUE(rootValues.empty());
}

TEST_F(FirstRunProfileTest, AFailedQueryLeavesTheStoreUntouched) {
    const auto query = [](WindowHandle, std::string&) { return 0xE0700002u; };
    EXPECT_FALSE(CreateFirstRunProfile(nullptr, query));
    std::vector<std::string> profiles;
    ASSERT_EQ(CurrentConfigKey().SubKeyNames(profiles), 0u);
    EXPECT_TRUE(profiles.empty());
}

}  // namespace
}  // namespace daskel::handler
