// The central directory as every ZIP reader here takes it: the count from the ZIP64 end
// record when there is one, the directory read to its stated end, and an archive refused
// whose directory holds another number of entries than it states. (Archives of more than
// 65,535 entries, and counts that wrap, are the large tests' part.)
#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/SingleFileZip.h"
#include "handler/common/codecs/ZipKit.h"
#include "tests/handler/support/ArchiveTestSupport.h"

namespace daskel::handler::test {
namespace {

struct DirectoryCase {
    const char* what;
    ManyEntryZip zip;
    uint64_t count;   // entries read, when the archive opens
    const char* why;  // the refusal's text, when it does not
};

void PrintTo(const DirectoryCase& c, std::ostream* os) {
    *os << c.what;
}

class ZipDirectoryTest : public TempDirTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(ZipDirectoryTest, CountsWhatTheDirectoryHoldsAndRefusesWhatItDoesNotState) {
    const DirectoryCase& c = GetParam();
    const Bytes zip = MakeManyEntryZip(c.zip);
    uint32_t rc = 0;
    ZipReaderPtr reader = ZipReaderOpen(zip.data(), zip.size(), rc);
    if (c.why == nullptr) {
        ASSERT_TRUE(reader) << ArchiveRefusalText();
        ZipEntryInfo info;
        ASSERT_EQ(ZipReaderGetEntry(*reader, -1, info), kZipOk);
        const int64_t count = info.index;
        EXPECT_EQ(static_cast<uint64_t>(count), c.count);
        // The last entry is where the directory says, and whole; there is none after it.
        ASSERT_EQ(ZipReaderGetEntry(*reader, count - 1, info), kZipOk);
        EXPECT_EQ(info.name, ManyEntryName(c.count - 1));
        Bytes data(c.zip.data.size(), '\0');
        EXPECT_EQ(ZipReaderExtractToMemory(*reader, count - 1, data.data(), data.size()), kZipOk);
        EXPECT_EQ(data, c.zip.data);
        EXPECT_EQ(ZipReaderGetEntry(*reader, count, info), kZipNotFound);
        return;
    }
    EXPECT_FALSE(reader);
    EXPECT_EQ(rc, kZipCorrupt);
    EXPECT_EQ(ArchiveRefusalText(), c.why);
    // The single-file reader (UNAR, ARCH's counterpart) refuses it alike.
    WriteBytes(Path("a.zip"), zip);
    std::string error;
    EXPECT_EQ(UnzipSingleFile(Path("a.zip"), Path("out"), error), kArcArchivedOpenFailed);
    EXPECT_EQ(ArchiveRefusalText(), c.why);
    EXPECT_FALSE(fs::exists(Path("out")));
}

ManyEntryZip Entries(uint64_t n) {
    ManyEntryZip zip;
    zip.entries = n;
    zip.data = "data of every entry";
    return zip;
}
ManyEntryZip Stating(ManyEntryZip zip, uint16_t count16) {
    zip.count16 = count16;
    return zip;
}
ManyEntryZip WithZip64(ManyEntryZip zip, std::optional<uint64_t> count64 = {}) {
    zip.zip64 = true;
    zip.count64 = count64;
    return zip;
}
ManyEntryZip SizeOff(ManyEntryZip zip, int64_t delta, Bytes after = {}) {
    zip.sizeDelta = delta;
    zip.afterDirectory = std::move(after);
    return zip;
}

constexpr const char* kDamaged = "the central directory is damaged";

INSTANTIATE_TEST_SUITE_P(
    Archives, ZipDirectoryTest,
    ::testing::Values(
        DirectoryCase{"AsStated", Entries(3), 3, nullptr},
        DirectoryCase{"HoldsMoreThanStated", Stating(Entries(3), 2), 0,
                      "the central directory holds 3 entries where the archive states 2"},
        DirectoryCase{"HoldsFewerThanStated", Stating(Entries(3), 4), 0,
                      "the central directory holds 3 entries where the archive states 4"},
        DirectoryCase{"StatedSizeShorter", SizeOff(Entries(3), -1), 0, kDamaged},
        DirectoryCase{"StatedSizeLonger", SizeOff(Entries(3), 4), 0, kDamaged},
        DirectoryCase{"BytesAfterTheLastRecord", SizeOff(Entries(3), 0, "PK\x01\x02 junk"), 0,
                      kDamaged},
        DirectoryCase{"Zip64CountDisagrees", WithZip64(Entries(3), 2), 0,
                      "the central directory holds 3 entries where the archive states 2"},
        DirectoryCase{"Zip64CountCountsNotThe16Bits", Stating(WithZip64(Entries(3)), 7), 3,
                      nullptr},
        DirectoryCase{"CountHeldAt0xFFFFOfAFewEntries", Stating(Entries(3), 0xFFFF), 0,
                      "the central directory holds 3 entries where the archive states 65535"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace daskel::handler::test
