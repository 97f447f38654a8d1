#include <gtest/gtest.h>

#include "handler/common/codecs/ZipEntryName.h"
#include "platform/Text.h"

namespace daskel::handler {
namespace {

using platform::Edition;

struct EncodeCase {
    Edition edition;
    bool preferOem;
    const char* name;
    const char* bytes;
    uint16_t flags;
};

class EncodeZipEntryNameTest : public ::testing::TestWithParam<EncodeCase> {
  protected:
    void TearDown() override { platform::SetEdition(Edition::English); }
};

TEST_P(EncodeZipEntryNameTest, ChoosesOemPageOnlyWhenEveryCharacterFits) {
    const EncodeCase& c = GetParam();
    platform::SetEdition(c.edition);
    const EncodedEntryName encoded = EncodeZipEntryName(c.name, c.preferOem);
    EXPECT_EQ(encoded.bytes, c.bytes);
    EXPECT_EQ(encoded.flags, c.flags);
    EXPECT_EQ(DecodeZipEntryName(encoded.bytes, encoded.flags), c.name);
}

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
    EXPECT_EQ(DecodeZipEntryName("\xD0\x9F", 0), "╨ƒ");
    EXPECT_EQ(DecodeZipEntryName("\xD0\x9F", kZipUtf8NameFlag), "П");
}

TEST(SafeEntryNameTest, SeparatorsAreNormalisedAndTraversalPartsDropped) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.txt", "a.txt"},
        {"dir\\a.txt", "dir/a.txt"},
        {"..\\..\\x", "x"},
        {"/etc/passwd", "etc/passwd"},
        {"a/./b//c", "a/b/c"},
        {"..", ""},
        {"name with blanks", "name with blanks"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(SafeEntryName(in), out) << in;
    }
    EXPECT_EQ(NormalizeSlashes("a\\b/c\\"), "a/b/c/");
}

}  // namespace
}  // namespace daskel::handler
