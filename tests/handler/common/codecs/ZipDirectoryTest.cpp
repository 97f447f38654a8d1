// The central directory as every ZIP reader here takes it: the count from the ZIP64 end
// record when there is one, the directory read to its stated end, and an archive refused
// whose directory holds another number of entries than it states, whose entries share or
// overlap one another or the directory, or whose local headers name entries otherwise.
// (Archives of more than 65,535 entries, and counts that wrap, are the large tests' part.)
#include <functional>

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

// Archives whose records say what no writer says on purpose: each entry must be where its
// record says, named there as in the directory, and clear of every other entry and of the
// directory itself. A refusal names both entries where there are two.
struct PlacementCase {
    const char* what;
    std::vector<ZipRecord> records;
    std::function<void(Bytes&)> edit;  // applied to the archive's bytes, when set
    int64_t refusedEntry;              // -1: refused on opening; kNoneRefused: read whole
    const char* why;
};

void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << c.what;
}

constexpr int64_t kNoneRefused = INT64_MAX;

class ZipPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(ZipPlacementTest, EntriesLieWhereTheirRecordsSayAndNowhereElse) {
    const PlacementCase& c = GetParam();
    Bytes zip = MakeRecordsZip(c.records);
    if (c.edit) {
        c.edit(zip);
    }
    uint32_t rc = 0;
    ZipReaderPtr reader = ZipReaderOpen(zip.data(), zip.size(), rc);
    if (c.refusedEntry < 0) {
        EXPECT_FALSE(reader);
        EXPECT_EQ(rc, kZipCorrupt);
        EXPECT_EQ(ArchiveRefusalText(), c.why);
        return;
    }
    ASSERT_TRUE(reader) << ArchiveRefusalText();
    for (size_t i = 0; i < c.records.size(); ++i) {
        SCOPED_TRACE(c.records[i].name);
        Bytes data(c.records[i].data.size(), '\0');
        ZipEntryInfo info;
        if (static_cast<int64_t>(i) == c.refusedEntry) {
            EXPECT_EQ(ZipReaderGetEntry(*reader, static_cast<int64_t>(i), info), kZipCorrupt);
            EXPECT_EQ(ArchiveRefusalText(), c.why);
            continue;
        }
        ASSERT_EQ(ZipReaderGetEntry(*reader, static_cast<int64_t>(i), info), kZipOk)
            << ArchiveRefusalText();
        EXPECT_EQ(
            ZipReaderExtractToMemory(*reader, static_cast<int64_t>(i), data.data(), data.size()),
            kZipOk);
        EXPECT_EQ(data, c.records[i].data);
    }
}

// The local header's extra field stated `by` bytes longer than it is, in entry `index`.
std::function<void(Bytes&)> LocalExtraLonger(size_t index, uint16_t by) {
    return [=](Bytes& zip) {
        size_t at = 0;
        for (size_t i = 0; i <= index; ++i) {
            at = zip.find("PK\x03\x04", i == 0 ? 0 : at + 4);
        }
        const uint16_t length = GetU16(zip, at + 28) + by;
        zip[at + 28] = static_cast<char>(length & 0xFF);
        zip[at + 29] = static_cast<char>(length >> 8);
    };
}

// The end record says the archive is part `disk` of several.
std::function<void(Bytes&)> PartOfSplit(uint16_t disk) {
    return [=](Bytes& zip) {
        const size_t end = zip.rfind("PK\x05\x06");
        zip[end + 4] = static_cast<char>(disk);
        zip[end + 6] = static_cast<char>(disk);
    };
}

const Bytes kZeros(1 << 20, '\0');

INSTANTIATE_TEST_SUITE_P(
    Archives, ZipPlacementTest,
    ::testing::Values(
        PlacementCase{"EntriesApart",
                      {{.name = "a.txt", .data = "alpha"},
                       {.name = "b.bin", .data = kZeros, .deflated = true},
                       {.name = "c.txt", .data = "gamma", .localExtra = Bytes(12, 'x')}},
                      {},
                      kNoneRefused,
                      nullptr},
        PlacementCase{"RecordsShareOneLocalEntry",
                      {{.name = "zeros.bin", .data = kZeros, .deflated = true},
                       {.name = "a.txt", .data = "alpha"},
                       {.name = "copy.bin", .sharedWith = 0}},
                      {},
                      -1,
                      "entry 'copy.bin': its local header and data are those of entry "
                      "'zeros.bin' as well (a zip bomb)"},
        PlacementCase{
            "AnEntryInsideAnothersData",
            {{.name = "outer.bin"}, {.name = "inner.txt", .data = "inner", .insideOf = 0}},
            {},
            -1,
            "entry 'inner.txt': its local header and data overlap those of entry "
            "'outer.bin' (a possible zip bomb)"},
        PlacementCase{"DataStatedIntoTheDirectory",
                      {{.name = "a.txt", .data = "alpha"},
                       {.name = "b.txt", .data = "beta", .statedExtra = 20}},
                      {},
                      -1,
                      "entry 'b.txt': its local header and data overlap the central directory"},
        PlacementCase{"DataStatedPastTheEnd",
                      {{.name = "a.txt", .data = "alpha", .statedExtra = 5000},
                       {.name = "b.txt", .data = "beta"}},
                      {},
                      -1,
                      "entry 'a.txt': its local header and data reach past the end of the "
                      "archive"},
        PlacementCase{"ALocalExtraFieldPushesTheDataIntoTheNext",
                      {{.name = "a.txt", .data = "alpha"}, {.name = "b.txt", .data = "beta"}},
                      LocalExtraLonger(0, 3),
                      0,
                      "entry 'a.txt': its local header and data overlap those of entry 'b.txt' "
                      "(a possible zip bomb)"},
        PlacementCase{"ALocalExtraFieldPushesTheDataIntoTheDirectory",
                      {{.name = "a.txt", .data = "alpha"}, {.name = "b.txt", .data = "beta"}},
                      LocalExtraLonger(1, 3),
                      1,
                      "entry 'b.txt': its local header and data overlap the central directory"},
        PlacementCase{"ALocalNameOtherThanTheCentralOne",
                      {{.name = "a.txt", .data = "alpha"},
                       {.name = "good.txt", .data = "payload", .localName = "evil.txt"}},
                      {},
                      1,
                      "entry 'good.txt': its local header names it 'evil.txt'"},
        PlacementCase{"ALocalNameOfAnotherLength",
                      {{.name = "good.txt", .data = "payload", .localName = "../evil.txt"}},
                      {},
                      0,
                      "entry 'good.txt': its local header names it '../evil.txt'"},
        PlacementCase{"OnePartOfASplitArchive",
                      {{.name = "a.txt", .data = "alpha"}},
                      PartOfSplit(1),
                      -1,
                      "it is one part of an archive split over several files, which is not "
                      "read"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace daskel::handler::test
