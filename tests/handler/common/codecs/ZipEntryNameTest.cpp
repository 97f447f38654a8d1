/*
 * Checks how entry names become the bytes and flags stored in a zip, and how stored bytes become
 * names again. Encoding picks between the edition's OEM page and flagged UTF-8, while decoding
 * weighs the flag, the extra field and the host before it falls back to the OEM page. The edition
 * is shared state that outlives a test, so the tests that change it leave it at English. The last
 * test covers which names may be stored at all.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "handler/common/codecs/ZipEntryName.h"
#include "platform/Text.h"

namespace daskel::handler {
namespace {

using platform::Edition;

struct EncodeCase {
    Edition edition;
    bool preferOem;
    const char* name;
    // Expected stored form; name serves both as the input and as what decoding must give back.
    const char* bytes;
    uint16_t flags;
};

class EncodeZipEntryNameTest : public ::testing::TestWithParam<EncodeCase> {
  protected:
    // Runs after a failed row too, so a Russian row can't change the OEM page for whichever test
    // comes next.
    void TearDown() override { platform::SetEdition(Edition::English); }
};

TEST_P(EncodeZipEntryNameTest, ChoosesOemPageOnlyWhenEveryCharacterFits) {
    const EncodeCase& c = GetParam();
    platform::SetEdition(c.edition);
    const EncodedEntryName encoded = EncodeZipEntryName(c.name, c.preferOem);
    EXPECT_EQ(encoded.bytes, c.bytes);
    EXPECT_EQ(encoded.flags, c.flags);
    // The round trip needs c.edition still in force: with flags 0 the bytes mean nothing without
    // their OEM page.
    EXPECT_EQ(DecodeZipEntryName(encoded.bytes, encoded.flags), c.name);
}

// In the second row é has a place in the English page, so it is stored as the single byte 0x82
// with no flag. Cyrillic has none there, so that whole name goes out as UTF-8 with the flag. With
// preferOem false even plain ASCII is flagged.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeZipEntryNameTest,
    ::testing::Values(
        EncodeCase{Edition::English, true, "plain.txt", "plain.txt", 0},
        EncodeCase{Edition::English, true, "café.txt", "caf\x82.txt", 0},  // cp437
        EncodeCase{Edition::English, true, "Привет.txt", "Привет.txt", kZipUtf8NameFlag},
        EncodeCase{Edition::Russian, true, "Привет.txt", "\x8F\xE0\xA8\xA2\xA5\xE2.txt", 0},
        EncodeCase{Edition::Russian, true, "日本.txt", "日本.txt", kZipUtf8NameFlag},
        EncodeCase{Edition::Russian, false, "Привет.txt", "Привет.txt", kZipUtf8NameFlag},
        EncodeCase{Edition::English, false, "plain.txt", "plain.txt", kZipUtf8NameFlag}));

TEST(DecodeZipEntryNameTest, HonoursBit11ElseReadsTheEditionsOemPage) {
    platform::SetEdition(Edition::Russian);
    EXPECT_EQ(DecodeZipEntryName("\x8F\xE0\xA8\xA2\xA5\xE2", 0), "Привет");
    // The same bytes under bit 11 are not valid UTF-8: they are kept visible, not dropped.
    EXPECT_EQ(DecodeZipEntryName("a\xFF", kZipUtf8NameFlag), "a\xEF\xBF\xBD");
    // UTF-8 bytes without bit 11 are OEM text, as other archivers on that system wrote them.
    platform::SetEdition(Edition::English);
    // Each byte is read as its own character: 0xD0 gives ╨ and 0x9F gives ƒ. Under bit 11 the same
    // pair is one letter.
    EXPECT_EQ(DecodeZipEntryName("\xD0\x9F", 0), "╨ƒ");
    EXPECT_EQ(DecodeZipEntryName("\xD0\x9F", kZipUtf8NameFlag), "П");
}

// The Unicode path field of a stored name: version 1, the checksum of the bytes it stands
// for, the UTF-8 name.
std::string UnicodePathField(const std::string& utf8, const std::string& standsFor) {
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(standsFor.data()),
                            static_cast<uInt>(standsFor.size()));
    std::string data(1, '\x01');
    // Lowest byte first: a checksum of 0x11223344 is appended as 44 33 22 11.
    for (int i = 0; i < 4; ++i) {
        data += static_cast<char>((crc >> (8 * i)) & 0xFF);
    }
    data += utf8;
    // The size leaves out these four header bytes. For "other.txt" the data is 1 + 4 + 9 = 14
    // bytes, written as 0E 00.
    std::string field = {'\x75', '\x70', static_cast<char>(data.size() & 0xFF),
                         static_cast<char>(data.size() >> 8)};
    return field + data;
}

// Where a name says it is UTF-8: its flag, the Unicode path field (when its checksum holds)
// or a Unix host that wrote valid UTF-8; anything else is the edition's OEM page.
TEST(DecodeZipEntryNameTest, UnicodePathFieldAndUnixHost) {
    platform::SetEdition(Edition::Russian);
    const std::string report = "Отчёт за май.txt";
    const std::string oem = *platform::FromUtf8(report, platform::CodePage::Cp866);
    // The explicit length of 9 is needed because the second size byte is zero; without it the
    // string would end after three bytes.
    const std::string timestamp = std::string("UT\x05\x00\x03\x66\x5e\x23\x6b", 9);
    struct Case {
        const char* what;
        StoredEntryName name;
        std::string expected;
    };
    const std::string field = UnicodePathField(report, oem);
    // Well formed, but its checksum belongs to "other.txt" and not to oem, so the field must be
    // ignored.
    const std::string stale = UnicodePathField("other.txt", "other.txt");
    // The header still states the full size, which now runs three bytes past the end.
    const std::string cut = field.substr(0, field.size() - 3);
    const std::string withTime = timestamp + field;
    const std::string badUtf8 = UnicodePathField("a\xFF", oem);
    const Case cases[] = {
        {"Unix host, UTF-8 bytes", {report, 0, kZipHostUnix, {}}, report},
        {"Unix host, OEM bytes", {oem, 0, kZipHostUnix, {}}, report},
        {"DOS host, UTF-8 bytes",
         {report, 0, 0, {}},
         *platform::ToUtf8(report, platform::CodePage::Cp866)},
        {"Unicode path field", {oem, 0, 0, field}, report},
        {"after another field", {oem, 0, 11, withTime}, report},
        {"field of other bytes", {oem, 0, 0, stale}, report},
        {"field cut short", {oem, 0, 0, cut}, report},
        {"field not UTF-8", {oem, 0, 0, badUtf8}, report},
        {"flag wins over the field", {"a.txt", kZipUtf8NameFlag, 0, field}, "a.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeZipEntryName(c.name), c.expected) << c.what;
    }
    platform::SetEdition(Edition::English);
}

TEST(IsStorableEntryNameTest, NamesThatEveryReaderCanNameAndNoneTakesForAPath) {
    for (const char* name : {"a.txt", "Отчёт за май.txt", ".profile", "..a", "a b", "a:b",
                             "line\xE2\x80\xA8separator", "nbsp\xC2\xA0.txt"}) {
        EXPECT_TRUE(IsStorableEntryName(name)) << name;
    }
    // The last rows are malformed UTF-8; C0 AF is a two-byte spelling of '/', which a lax decoder
    // would turn into a path separator.
    for (const char* name :
         {"", ".", "..", "..\\..\\evil.txt", "back\\sl.txt", "a/b", "line\nfeed.txt", "tab\t.txt",
          "del\x7F.txt", "cr\r", "nel\xC2\x85.txt", "c1\xC2\x9F.txt", "cp1251 \xCF\xF0\xE8.txt",
          "cut \xD0", "overlong \xC0\xAF"}) {
        EXPECT_FALSE(IsStorableEntryName(name)) << platform::EscapeControls(name);
    }
    EXPECT_EQ(NormalizeSlashes("a\\b/c\\"), "a/b/c/");
}

}  // namespace
}  // namespace daskel::handler
