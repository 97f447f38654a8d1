#include <gtest/gtest.h>

#include <climits>

#include "handler/config/ConfigRegistry.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "tests/handler/support/TestSinks.h"

namespace daskel::handler {
namespace {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_EXPAND_SZ;
using platform::REG_MULTI_SZ;
using platform::REG_QWORD;
using platform::REG_SZ;

class ConfigRegistryTest : public testing::RegistryTest {};

TEST_F(ConfigRegistryTest, ReadsNumbersByTypeAndSize) {
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> bytes;  // empty type 0: value missing
        int result;
        int32_t expected;
        bool reported;
    } cases[] = {
        {"missing", 0, {}, 1, 4000, false},
        {"dword", REG_DWORD, {0x39, 0x30, 0, 0}, 1, 12345, false},
        {"dword above 2^31 keeps its bits", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 1, -1, false},
        {"string of one digit fits 4 bytes", REG_SZ, Utf16(u"1"), 1, 4000, false},
        {"string of four digits does not", REG_SZ, Utf16(u"1234"), 0, -7, true},
        {"qword is longer than 4 bytes", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 0, -7, true},
        {"binary of 2 bytes", REG_BINARY, {1, 2}, 1, 4000, false},
    };
    for (const auto& c : cases) {
        CurrentConfigKey().DeleteValue("Log filesize");
        if (c.type != 0) {
            SetRaw("Log filesize", c.type, c.bytes);
        }
        int32_t out = -7;
        const size_t before = boxes.Boxes().size();
        EXPECT_EQ(ReadRegDword("Log filesize", out, nullptr, REPORT_BOX, 4000), c.result) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
        EXPECT_EQ(boxes.Boxes().size() - before, c.reported ? 1u : 0u) << c.what;
    }
    const auto last = boxes.Boxes().back();
    EXPECT_EQ(last.text.rfind("Reading integer value 'Log filesize' from register.\r\nError 0x", 0),
              0u)
        << last.text;
    EXPECT_EQ(last.caption, "daskel-handler");
    EXPECT_EQ(last.type, MB_ICONERROR);
}

TEST_F(ConfigRegistryTest, ReadsStringsWithTheirTerminatorAndLengthRules) {
    const std::u16string longest(kMaxRegStringChars, u'x');
    const std::u16string tooLong(kMaxRegStringChars + 1, u'x');
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> bytes;
        int result;
        std::string expected;
        bool reported;
    } cases[] = {
        {"missing", 0, {}, 1, "dflt", false},
        {"plain", REG_SZ, Utf16(u"p7x"), 1, "p7x", false},
        {"Cyrillic", REG_SZ, Utf16(u"журнал"), 1, "журнал", false},
        {"expandable is taken literally", REG_EXPAND_SZ, Utf16(u"%HOME%/x"), 1, "%HOME%/x", false},
        {"empty value", REG_SZ, {}, 1, "", false},
        {"only the terminator", REG_SZ, Utf16(u""), 1, "", false},
        {"no terminator", REG_SZ, Utf16(u"abc", false), 1, "dflt", false},
        {"odd size", REG_SZ, {'a', 0, 0}, 1, "dflt", false},
        {"number type", REG_DWORD, {1, 0, 0, 0}, 1, "dflt", false},
        {"longest allowed", REG_SZ, Utf16(longest), 1, std::string(kMaxRegStringChars, 'x'), false},
        {"one character too long", REG_SZ, Utf16(tooLong), 0, "unchanged", true},
    };
    for (const auto& c : cases) {
        CurrentConfigKey().DeleteValue("LogPath");
        if (c.type != 0) {
            SetRaw("LogPath", c.type, c.bytes);
        }
        std::string out = "unchanged";
        const size_t before = boxes.Boxes().size();
        EXPECT_EQ(ReadRegString("LogPath", out, nullptr, "dflt"), c.result) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
        EXPECT_EQ(boxes.Boxes().size() - before, c.reported ? 1u : 0u) << c.what;
    }
    EXPECT_EQ(boxes.Boxes().back().text.rfind("Reading string value 'LogPath' from register.", 0),
              0u);
}

TEST_F(ConfigRegistryTest, ReadsListsUpToTheirFirstEmptyEntry) {
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> bytes;
        int result;
        std::vector<std::string> expected;
    } cases[] = {
        {"missing", 0, {}, 1, {}},
        {"two entries", REG_MULTI_SZ, Multi({u"a", u"bc"}), 1, {"a", "bc"}},
        {"an empty entry ends the list", REG_MULTI_SZ, Multi({u"a", u"", u"b"}), 1, {"a"}},
        {"a single zero character", REG_MULTI_SZ, {0, 0}, 1, {}},
        {"empty value", REG_MULTI_SZ, {}, 1, {}},
        {"a plain string is a list of one", REG_SZ, Utf16(u"x"), 1, {"x"}},
        {"an empty plain string", REG_SZ, Utf16(u""), 1, {}},
        {"without its final zero", REG_MULTI_SZ, Utf16(u"a"), 0, {}},
        {"odd size", REG_MULTI_SZ, {'a', 0, 0, 0, 0}, 0, {}},
        {"string without terminator", REG_SZ, Utf16(u"x", false), 0, {}},
        {"a number is no list", REG_DWORD, {1, 0, 0, 0}, 0, {}},
    };
    for (const auto& c : cases) {
        CurrentConfigKey().DeleteValue("ZCSProfile");
        if (c.type != 0) {
            SetRaw("ZCSProfile", c.type, c.bytes);
        }
        std::vector<std::string> out{"stale"};
        const size_t before = boxes.Boxes().size();
        EXPECT_EQ(ReadRegStringList("ZCSProfile", out), c.result) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
        EXPECT_EQ(boxes.Boxes().size() - before, c.result ? 0u : 1u) << c.what;
    }
    EXPECT_EQ(
        boxes.Boxes().back().text.rfind("Reading multistring value 'ZCSProfile' from register.", 0),
        0u);
}

TEST_F(ConfigRegistryTest, ConvertsListEntriesToNumbersLikeTheDecimalReader) {
    SetRaw("NotLoadCrl", REG_MULTI_SZ, Multi({u"1", u" 12abc", u"-3", u"x", u"99999999999"}));
    std::vector<int32_t> out;
    EXPECT_EQ(ReadRegIntList("NotLoadCrl", out), 1);
    EXPECT_EQ(out, (std::vector<int32_t>{1, 12, -3, 0, INT32_MAX}));
}

TEST_F(ConfigRegistryTest, WritesListsInTheStoredFormAndReadsThemBack) {
    EXPECT_EQ(MultiStringBytes({}), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(MultiStringBytes({"a", "b"}),
              (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));

    ASSERT_EQ(WriteRegStringArray("ExtExt", {"sig", "дата"}, nullptr), 1);
    platform::RegistryValue raw;
    ASSERT_EQ(CurrentConfigKey().QueryValue("ExtExt", raw), 0u);
    EXPECT_EQ(raw.type, REG_MULTI_SZ);
    EXPECT_EQ(raw.data, Multi({u"sig", u"дата"}));
    std::vector<std::string> back;
    EXPECT_EQ(ReadRegStringArray("ExtExt", back), 1);
    EXPECT_EQ(back, (std::vector<std::string>{"sig", "дата"}));

    ASSERT_EQ(WriteRegDword("Handler timeout", 4294967295u, nullptr), 1);
    uint32_t timeout = 0;
    EXPECT_EQ(ReadRegDword("Handler timeout", timeout, nullptr, REPORT_BOX, 15), 1);
    EXPECT_EQ(timeout, 4294967295u);
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(ConfigRegistryTest, TheConfigurationWritersKeepListPositionsAndRefuseUnreadableTexts) {
    ASSERT_EQ(WriteRegStringList("ServerTSP", {"x", "", "y"}, nullptr), 1);
    std::vector<std::string> texts;
    EXPECT_EQ(ReadRegStringList("ServerTSP", texts), 1);
    EXPECT_EQ(texts, (std::vector<std::string>{"x", "0", "y"}));

    ASSERT_EQ(WriteRegIntList("CrlUpdatePeriod", {24, 168, -1}, nullptr), 1);
    std::vector<int32_t> numbers;
    EXPECT_EQ(ReadRegIntList("CrlUpdatePeriod", numbers), 1);
    EXPECT_EQ(numbers, (std::vector<int32_t>{24, 168, -1}));
    ASSERT_EQ(WriteRegIntList("NotUseLDAP", {}, nullptr), 1);
    platform::RegistryValue raw;
    ASSERT_EQ(CurrentConfigKey().QueryValue("NotUseLDAP", raw), 0u);
    EXPECT_EQ(raw.data, (std::vector<uint8_t>{0, 0}));

    const std::string longest(kMaxRegStringChars, 'x');
    ASSERT_EQ(WriteRegString("ExecName", longest, nullptr), 1);
    std::string back;
    EXPECT_EQ(ReadRegString("ExecName", back, nullptr, ""), 1);
    EXPECT_EQ(back, longest);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(WriteRegString("ExecName", longest + "y", nullptr), 0);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text,
              "Writing string value 'ExecName' into register.\r\n"
              "Error 0x57 - The parameter is incorrect.\r\n");
    EXPECT_EQ(ReadRegString("ExecName", back, nullptr, ""), 1);
    EXPECT_EQ(back, longest) << "a refused write leaves the value as it was";
}

TEST_F(ConfigRegistryTest, DeleteConfigSubtreeRemovesAWholeTree) {
    platform::RegistryKey deep;
    ASSERT_EQ(CurrentConfigKey().CreateSubKey("p\\rules\\Rule 0\\List", deep), 0u);
    ASSERT_EQ(deep.SetDword("Signer Num", 0), 0u);
    EXPECT_EQ(DeleteConfigSubtree("P"), 0u);
    std::vector<std::string> names;
    ASSERT_EQ(CurrentConfigKey().SubKeyNames(names), 0u);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(DeleteConfigSubtree("p"), platform::kRegNotFound);
}

TEST_F(ConfigRegistryTest, AFailedOpenKeepsThePreviousKeyCurrent) {
    ASSERT_EQ(WriteRegDword("Marker", 7, nullptr), 1);
    EXPECT_EQ(OpenConfigKey("SOFTWARE\\KORRIND\\zorptray\\nope"), platform::kRegNotFound);
    uint32_t marker = 0;
    EXPECT_EQ(ReadRegDword("Marker", marker, nullptr, REPORT_BOX, 0), 1);
    EXPECT_EQ(marker, 7u);
}

TEST_F(ConfigRegistryTest, ReportsReachTheEventLogOnlyWhileTheSourceIsOpen) {
    SetRaw("Bad", REG_DWORD, {1, 0, 0, 0});
    std::vector<std::string> out;
    EXPECT_EQ(ReadRegStringList("Bad", out), 0);
    EXPECT_TRUE(events.Records().empty());

    OpenEventSource();
    EXPECT_EQ(ReadRegStringList("Bad", out), 0);
    CloseEventSource();
    ASSERT_EQ(events.Records().size(), 1u);
    EXPECT_EQ(events.Records()[0].eventId, 10023u);
    EXPECT_NE(events.Records()[0].text.find("Reading multistring value 'Bad' from register"),
              std::string::npos);
}

}  // namespace
}  // namespace daskel::handler
