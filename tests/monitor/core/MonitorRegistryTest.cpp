// The monitor's registry values: how strings and numbers are read, the acknowledged ranges,
// and the deletion of every profile's ranges.
#include <gtest/gtest.h>

#include "monitor/core/MonitorRegistry.h"
#include "platform/Unicode.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace daskel::monitor {
namespace {

using platform::RegistryKey;

// Builds the bytes of a registry string value by having the platform's encoder turn the UTF-8 form
// of the text into what is stored. With `terminator` false the last UTF-16 unit is cut off again,
// which gives a value whose text never ends.
std::vector<uint8_t> Utf16(std::u16string_view text, bool terminator = true) {
    std::vector<uint8_t> bytes = platform::EncodeRegString(platform::Utf16ToUtf8(text));
    if (!terminator) {
        // The terminator is one UTF-16 unit, so two bytes. The subtraction is unsigned: it relies
        // on the encoder giving at least those two bytes, even for an empty text.
        bytes.resize(bytes.size() - 2);
    }
    return bytes;
}

class MonitorRegistryTest : public testing::MonitorTest {
  protected:
    void SetUp() override {
        MonitorTest::SetUp();
        // A fatal failure here keeps the test's body from running, so no test works on a key that
        // was not opened.
        ASSERT_EQ(RegistryKey::Create(kMonitorKeyPath, key_), 0u);
    }
    void Set(std::string_view name, uint32_t type, const std::vector<uint8_t>& bytes) {
        // ASSERT returns from this helper alone. A failed write marks the test as failed, but the
        // test goes on with the lines after the call.
        ASSERT_EQ(key_.SetValue(name, type, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    }
    RegistryKey key_;
};

TEST_F(MonitorRegistryTest, ReadsStringsAsTheirTextOrEmptyAndRefusesTooLongOnes) {
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> bytes;
        int result;
        std::string text;
    };
    const std::u16string longest(kMaxRegStringChars, u'a');
    // Result 1 covers both a text that was read and a value with no usable text, which reads as
    // empty. Result 0 is kept for a text over the limit and leaves the caller's string alone. The
    // last two rows pin the limit: kMaxRegStringChars characters pass, one more does not.
    const Case cases[] = {
        {"plain", platform::REG_SZ, Utf16(u"C:\\Logs"), 1, "C:\\Logs"},
        {"expand", platform::REG_EXPAND_SZ, Utf16(u"%HOME%"), 1, "%HOME%"},
        {"empty", platform::REG_SZ, {}, 1, ""},
        {"odd size", platform::REG_SZ, {'a', 0, 0}, 1, ""},
        {"no terminator", platform::REG_SZ, Utf16(u"abc", false), 1, ""},
        {"other type", platform::REG_DWORD, {1, 0, 0, 0}, 1, ""},
        {"longest", platform::REG_SZ, Utf16(longest), 1, std::string(kMaxRegStringChars, 'a')},
        {"too long", platform::REG_SZ, Utf16(longest + u"a"), 0, "unchanged"},
    };
    for (const auto& c : cases) {
        Set("value", c.type, c.bytes);
        // Set anew for each case, so that a string left untouched can be told from one that was
        // emptied.
        std::string text = "unchanged";
        EXPECT_EQ(ReadRegString(key_, "value", text, nullptr), c.result) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
    // Of the eight cases just the too long one is reported; the values read as empty are silent.
    // ASSERT guards the index below.
    ASSERT_EQ(reports.Texts().size(), 1u);
    EXPECT_EQ(
        reports.Texts()[0].rfind("Reading string value 'value' from register.\r\nError 0xEA - ", 0),
        0u);
    std::string text = "x";
    // A missing value is no failure: the old text "x" is replaced by an empty one.
    EXPECT_EQ(ReadRegString(key_, "missing", text, nullptr), 1);
    EXPECT_EQ(text, "");
}

TEST_F(MonitorRegistryTest, ReadsNumbersAndTheirDefaults) {
    uint32_t value = 0;
    EXPECT_EQ(ReadRegDword(key_, "missing", value, nullptr, 5), 1);
    EXPECT_EQ(value, 5u);
    // Two bytes of another type fit into a number's four, so the default 7 is taken and the read
    // succeeds.
    Set("small other type", platform::REG_BINARY, {1, 2});
    EXPECT_EQ(ReadRegDword(key_, "small other type", value, nullptr, 7), 1);
    EXPECT_EQ(value, 7u);
    // Eight bytes do not fit into four: the read fails, is reported, and leaves the 9 in place
    // instead of giving the default 7.
    Set("large other type", platform::REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
    value = 9;
    EXPECT_EQ(ReadRegDword(key_, "large other type", value, nullptr, 7), 0);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(reports.Texts().size(), 1u);
    // A stored number wins over the default: 12 comes back, not 5.
    ASSERT_EQ(WriteRegDword(key_, kMonitorTimeoutValue, 12, nullptr), 1);
    EXPECT_EQ(ReadRegDword(key_, kMonitorTimeoutValue, value, nullptr, 5), 1);
    EXPECT_EQ(value, 12u);

    // Zero becomes 5, the smallest usable value 1 stays, and anything as large as 0xFFFFFFFF is
    // brought down to the maximum.
    EXPECT_EQ(UsableMonitorTimeout(0), 5u);
    EXPECT_EQ(UsableMonitorTimeout(1), 1u);
    EXPECT_EQ(UsableMonitorTimeout(0xFFFFFFFF), kMaxMonitorTimeout);
}

TEST_F(MonitorRegistryTest, StoresRangesPerProfileAndDeletesThemAllButKeepsItsOwnValues) {
    // One of the two ranges is left empty, so the comparison after reading also shows that an
    // empty range comes back as empty.
    const ProfileRanges ranges{
        {"10:00:00 05/03/2024", "10:05:00 05/03/2024", "2024.03.05 0", "2024.03.05.01 4711"}, {}};
    ASSERT_TRUE(WriteProfileRanges("night batch", ranges, nullptr));
    ASSERT_TRUE(WriteProfileRanges("v1.2", ranges, nullptr));
    ProfileRanges read;
    EXPECT_EQ(ReadProfileRanges("night batch", read, nullptr), RestoreResult::Restored);
    EXPECT_EQ(read, ranges);
    EXPECT_EQ(ReadProfileRanges("other", read, nullptr), RestoreResult::NoSubkey);
    // Written beside the profiles' subkeys before the deletion, so that reading it afterwards
    // shows what the deletion spares.
    WriteWindowRect(key_, {10, 20, 810, 620}, nullptr);

    DeleteAcknowledgedRanges(nullptr);
    EXPECT_EQ(ReadProfileRanges("night batch", read, nullptr), RestoreResult::NoSubkey);
    EXPECT_EQ(ReadProfileRanges("v1.2", read, nullptr), RestoreResult::NoSubkey);
    WindowRect rect;
    ReadWindowRect(key_, rect);
    EXPECT_EQ(rect.left, 10);
    EXPECT_EQ(rect.top, 20);
    EXPECT_EQ(rect.right, 810);
    EXPECT_EQ(rect.bottom, 620);
    // Asking for a profile that has no subkey is an ordinary answer and leaves no report.
    EXPECT_TRUE(reports.Texts().empty());
}

}  // namespace
}  // namespace daskel::monitor
