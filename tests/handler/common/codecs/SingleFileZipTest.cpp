/*
 * Checks packing one file into a ZIP archive and unpacking it again, both against itself and
 * against the zip and unzip programs, which the tests run through a shell. Files live in the
 * fixture's temporary directory; archives are made there, their header fields read or altered at
 * fixed offsets, and the result unpacked. Refusals are judged by return code, by error text and by
 * what is left in the directory, because a failed call must leave no output behind.
 */
#include <fcntl.h>

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/SingleFileZip.h"
#include "handler/common/codecs/ZipEntryName.h"
#include "handler/common/codecs/ZipKit.h"
#include "tests/handler/support/ArchiveTestSupport.h"

namespace daskel::handler::test {
namespace {

class SingleFileZipTest : public TempDirTest {
  protected:
    // Our archive of `data` under the entry name "data.bin".
    Bytes MakeArchive(const Bytes& data) {
        // Both data.bin and made.zip stay in the directory: ZipDamageTest counts them in its
        // listing, and ExistingOutputIsNeverReplaced uses them as inputs.
        WriteBytes(Path("data.bin"), data);
        std::string error;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(ZipSingleFile(Path("data.bin"), Path("made.zip"), "data.bin", error), 0u);
        return ReadBytes(Path("made.zip"));
    }
};

// The parameter comes through WithParamInterface because the fixture is already a test class;
// TestWithParam would add a second test base.
class ZipRoundTrip : public SingleFileZipTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ZipRoundTrip, ArchiveIsAcceptedByUnzipAndComesBackWithItsDate) {
    const Bytes data = MakeData(GetParam());
    WriteBytes(Path("report.txt"), data);
    // The seconds are even because the DOS time in a ZIP header counts in steps of two; an odd
    // second could not come back exactly from that field.
    const std::time_t when = LocalMoment(2024, 3, 5, 9, 7, 2);
    SetModified(Path("report.txt"), when);
    std::string error;
    ASSERT_EQ(ZipSingleFile(Path("report.txt"), Path("report.txt.zip"), "report.txt", error), 0u)
        << error;
    EXPECT_EQ(Shell("unzip -tq " + Quote(Path("report.txt.zip"))), 0);
    ASSERT_EQ(Shell("unzip -p " + Quote(Path("report.txt.zip")) + " report.txt > " +
                    Quote(Path("by-unzip"))),
              0);
    EXPECT_TRUE(SameBytes(ReadBytes(Path("by-unzip")), data));

    // Small archives carry no ZIP64 records: version needed 20, no extra field.
    const Bytes zip = ReadBytes(Path("report.txt.zip"));
    // In a local header, offset 4 holds the version needed to extract and offset 28 the length of
    // the extra field.
    EXPECT_EQ(GetU16(zip, kLocalHeader + 4), 20);
    EXPECT_EQ(GetU16(zip, kLocalHeader + 28), 0);
    EXPECT_EQ(CentralName(zip), "report.txt");

    ASSERT_EQ(UnzipSingleFile(Path("report.txt.zip"), Path("restored"), error), 0u) << error;
    EXPECT_TRUE(SameBytes(ReadBytes(Path("restored")), data));
    EXPECT_EQ(Modified(Path("restored")), when);
}

// One byte, exactly 512 KiB, one byte more than that, and exactly 1 MiB, so data that ends on such
// a boundary and data that just crosses it are both covered.
INSTANTIATE_TEST_SUITE_P(Sizes, ZipRoundTrip, ::testing::Values(1, 524288, 524289, 1048576));

// Sizes are 64-bit: an entry past 4 GiB gets its ZIP64 records and reads back whole.
TEST_F(SingleFileZipTest, EntryOfMoreThan4GiBUsesZip64) {
    // This is 4294967306 bytes. Its low 32 bits are just 10, so a size cut to 32 bits anywhere
    // would show up as a tiny entry.
    const uint64_t size = 0x100000000ull + 10;
    {
        const int fd = ::open(Path("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse zeros
        ::close(fd);
    }
    std::string error;
    ASSERT_EQ(ZipSingleFile(Path("big"), Path("big.zip"), "big", error), 0u) << error;
    // The source is no longer needed: from here on only the archive is examined.
    fs::remove(Path("big"));
    const Bytes zip = ReadBytes(Path("big.zip"));
    EXPECT_EQ(GetU16(zip, kLocalHeader + 4), 45);            // version needed for ZIP64
    EXPECT_EQ(GetU32(zip, kLocalHeader + 22), 0xFFFFFFFFu);  // size in the ZIP64 field
    EXPECT_EQ(Shell("unzip -tq " + Quote(Path("big.zip"))), 0);
}

TEST_F(SingleFileZipTest, ArchivesMadeByZipAreRead) {
    const Bytes data = MakeData(300000);
    WriteBytes(Path("theirs.txt"), data);
    SetModified(Path("theirs.txt"), LocalMoment(2023, 11, 30, 23, 58, 44));
    // The option -0 stores without compressing, so the two archives cover both methods. Changing
    // into the directory first keeps its path out of the entry names.
    ASSERT_EQ(Shell("cd " + Quote(Dir()) +
                    " && zip -q deflated.zip theirs.txt && zip -q0 stored.zip theirs.txt"),
              0);
    for (const char* archive : {"deflated.zip", "stored.zip"}) {
        std::string error;
        // Each archive gets its own output name, since unpacking onto an existing file is refused.
        const fs::path out = Path(std::string(archive) + ".out");
        ASSERT_EQ(UnzipSingleFile(Path(archive), out, error), 0u) << archive << ": " << error;
        EXPECT_TRUE(SameBytes(ReadBytes(out), data)) << archive;
        EXPECT_EQ(Modified(out), LocalMoment(2023, 11, 30, 23, 58, 44)) << archive;
    }
}

TEST_F(SingleFileZipTest, EntryNameIsStoredInTheEditionsOemPageOrElseUtf8) {
    WriteBytes(Path("src"), "x");
    std::string error;
    // The edition is switched before each call because it decides how the name is written. The
    // Russian page can hold these letters; the English one cannot, so the same name falls back to
    // UTF-8 with the flag set. A plain ASCII name needs no flag under the English edition either.
    platform::SetEdition(platform::Edition::Russian);
    ASSERT_EQ(ZipSingleFile(Path("src"), Path("ru.zip"), "Отчёт №1.txt", error), 0u);
    platform::SetEdition(platform::Edition::English);
    ASSERT_EQ(ZipSingleFile(Path("src"), Path("en.zip"), "Отчёт №1.txt", error), 0u);
    ASSERT_EQ(ZipSingleFile(Path("src"), Path("ascii.zip"), "plain.txt", error), 0u);

    const Bytes ru = ReadBytes(Path("ru.zip"));
    EXPECT_EQ(CentralFlags(ru) & kZipUtf8NameFlag, 0);
    // The literal is broken after \xFC because a hex escape takes in every hex digit that follows,
    // and the 1 of "1.txt" would otherwise become part of it.
    EXPECT_EQ(CentralName(ru),
              "\x8E\xE2\xE7\xF1\xE2 \xFC"
              "1.txt");  // cp866
    const Bytes en = ReadBytes(Path("en.zip"));
    EXPECT_NE(CentralFlags(en) & kZipUtf8NameFlag, 0);
    EXPECT_EQ(CentralName(en), "Отчёт №1.txt");
    EXPECT_EQ(CentralFlags(ReadBytes(Path("ascii.zip"))) & kZipUtf8NameFlag, 0);
    // Other programs read the names the same way: unzip takes a UTF-8 name as UTF-8 only
    // from an entry not made on MS-DOS.
    EXPECT_EQ(Shell("unzip -tq " + Quote(Path("en.zip"))), 0);
    // Offset 4 of a central record is "version made by"; its high byte names the host system,
    // hence the shift by 8.
    EXPECT_EQ(GetU16(en, CentralHeader(en) + 4) >> 8, 10);  // Windows NTFS
    EXPECT_EQ(GetU16(ru, CentralHeader(ru) + 4) >> 8, 0);   // MS-DOS
    ASSERT_EQ(Shell("unzip -q " + Quote(Path("en.zip")) + " -d " + Quote(Path("by-unzip"))), 0);
    EXPECT_EQ(Listing(Path("by-unzip")), std::vector<std::string>{"Отчёт №1.txt"});
}

TEST_F(SingleFileZipTest, NamesAreReadBackInBothForms) {
    WriteBytes(Path("src"), "x");
    std::string error;
    // The edition stays Russian while both archives are read, so the unflagged name is decoded
    // under the same edition that wrote it.
    platform::SetEdition(platform::Edition::Russian);
    ASSERT_EQ(ZipSingleFile(Path("src"), Path("oem.zip"), "Отчёт.txt", error), 0u);
    // The writer is used directly here because it stores this name as UTF-8 even under the Russian
    // edition, where ZipSingleFile chooses the OEM page. That gives one archive of each form, as
    // the flag checks at the end confirm.
    ZipWriterPtr w = ZipWriterCreate(Path("utf8.zip"));
    ASSERT_TRUE(w);
    ASSERT_EQ(ZipWriterAddEntry(*w, "Отчёт.txt", Path("src")), kZipOk);
    // Closing takes the writer over, and it has to come before the archive is opened for reading,
    // because the central directory stands at the end of a ZIP.
    ASSERT_EQ(ZipWriterClose(std::move(w)), kZipOk);
    for (const char* archive : {"oem.zip", "utf8.zip"}) {
        uint32_t rc = 0;
        ZipReaderPtr r = ZipReaderOpen(Path(archive), rc);
        ASSERT_TRUE(r) << archive;
        ZipEntryInfo info;
        ASSERT_EQ(ZipReaderGetEntry(*r, 0, info), kZipOk);
        EXPECT_EQ(info.name, "Отчёт.txt") << archive;
    }
    EXPECT_EQ(CentralFlags(ReadBytes(Path("oem.zip"))) & kZipUtf8NameFlag, 0);
    EXPECT_NE(CentralFlags(ReadBytes(Path("utf8.zip"))) & kZipUtf8NameFlag, 0);
}

// DOS dates start in 1980; older files are dated 1 January 1980 instead of a wrong year.
TEST_F(SingleFileZipTest, FilesOlderThanDosDatesGetTheEarliestDate) {
    WriteBytes(Path("old"), "old");
    SetModified(Path("old"), LocalMoment(1975, 6, 1, 12, 0, 0));
    std::string error;
    ASSERT_EQ(ZipSingleFile(Path("old"), Path("old.zip"), "old", error), 0u);
    ASSERT_EQ(UnzipSingleFile(Path("old.zip"), Path("back"), error), 0u);
    // A DOS date keeps the year as an unsigned 7-bit count from 1980, so 1975 would be -5, wrap to
    // 123 and read as 2103.
    EXPECT_EQ(Modified(Path("back")), LocalMoment(1980, 1, 1, 0, 0, 0));
}

// A name that a reader could take for a path, or that holds a control character, is never
// stored: no archive is made.
TEST_F(SingleFileZipTest, NamesThatAreNoEntryNamesMakeNoArchive) {
    WriteBytes(Path("src"), "x");
    for (const char* name : {"..\\..\\evil.txt", "back\\sl.txt", "line\nfeed.txt", ".."}) {
        std::string error;
        EXPECT_EQ(ZipSingleFile(Path("src"), Path("a.zip"), name, error), kArcArchivedWriteFailed);
        EXPECT_EQ(error, "Archived data writing to file failure");
        // The next round also depends on this: it reuses a.zip, and a leftover would change its
        // code to kArcArchivedCreateFailed.
        EXPECT_FALSE(fs::exists(Path("a.zip")));
    }
}

TEST_F(SingleFileZipTest, ArchivesThatDoNotHoldExactlyOneFileAreRefused) {
    WriteBytes(Path("a"), "a");
    WriteBytes(Path("b"), "b");
    fs::create_directory(Path("folder"));
    // folder.zip does have exactly one entry, but that entry is a directory, so counting entries
    // alone would not be enough to refuse it.
    ASSERT_EQ(Shell("cd " + Quote(Dir()) + " && zip -q two.zip a b && zip -q folder.zip folder"),
              0);
    // An archive with no entries at all is just an end record.
    WriteBytes(Path("none.zip"), Bytes("PK\x05\x06", 4) + Bytes(18, '\0'));

    struct Case {
        const char* archive;
        uint32_t code;
        const char* text;
    };
    for (const Case& c :
         {Case{"two.zip", kNotOneZipEntry, "Only zipfiles with one archived file are supported"},
          Case{"folder.zip", kNotOneZipEntry, "Only zipfiles with one archived file are supported"},
          Case{"none.zip", kArcArchivedOpenFailed, "Archived data file opening failure"}}) {
        std::string error = "earlier";
        EXPECT_EQ(UnzipSingleFile(Path(c.archive), Path("out"), error), c.code) << c.archive;
        if (c.code == kNotOneZipEntry) {
            EXPECT_EQ(error, c.text);  // replaces what the string held
        } else {
            // A failure to open keeps a text that the string already held. ZipDamageTest starts
            // from an empty string instead and expects to find a text in it.
            EXPECT_EQ(error, "earlier");
        }
        EXPECT_FALSE(fs::exists(Path("out")));
    }
}

TEST_F(SingleFileZipTest, EmptyAndForeignInputsAreRefused) {
    WriteBytes(Path("empty"), "");
    WriteBytes(Path("text.zip"), "this is no archive");
    std::string error;
    // The codes name the side that failed, in both directions: "Unarchived" is the plain file and
    // "Archived" the archive. An empty input is therefore kArcUnarchivedEmpty when packing and
    // kArcArchivedEmpty when unpacking.
    EXPECT_EQ(ZipSingleFile(Path("empty"), Path("empty.zip"), "empty", error), kArcUnarchivedEmpty);
    EXPECT_FALSE(fs::exists(Path("empty.zip")));
    EXPECT_EQ(UnzipSingleFile(Path("empty"), Path("out"), error), kArcArchivedEmpty);
    EXPECT_EQ(UnzipSingleFile(Path("text.zip"), Path("out"), error), kArcArchivedOpenFailed);
    EXPECT_EQ(ZipSingleFile(Path("missing"), Path("m.zip"), "m", error), kArcUnarchivedOpenFailed);
    // Only the two inputs remain, so none of the four failed calls left an output or a temporary
    // file.
    EXPECT_EQ(Listing(Dir()), (std::vector<std::string>{"empty", "text.zip"}));
}

// Damaged archives: every integrity failure is reported, and no output is left.
struct ZipDamage {
    // Also serves as the suffix of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*apply)(Bytes&);
};

class ZipDamageTest : public SingleFileZipTest, public ::testing::WithParamInterface<ZipDamage> {};

TEST_P(ZipDamageTest, IsReportedAndLeavesNoOutput) {
    Bytes zip = MakeArchive(MakeData(200000));
    GetParam().apply(zip);
    WriteBytes(Path("bad.zip"), zip);
    std::string error;
    const uint32_t rc = UnzipSingleFile(Path("bad.zip"), Path("out"), error);
    EXPECT_NE(rc, 0u);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(Path("out")));
    EXPECT_EQ(Listing(Dir()), (std::vector<std::string>{"bad.zip", "data.bin", "made.zip"}));
}

// Data starts at offset 38, after 30 header bytes and the 8 of "data.bin", so byte 100 lies inside
// it. Checksum and size edits go into the local header (14, 18, 22) and the central record (16,
// 20, 24) alike, so that the two agree and only the data contradicts them. Cutting 30 bytes
// removes the whole end record, which is 22 bytes without a comment.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipDamageTest,
    ::testing::Values(ZipDamage{"FlippedDataByte", [](Bytes& z) { z[100] ^= 0x55; }},
                      ZipDamage{"WrongChecksum",
                                [](Bytes& z) {
                                    const uint32_t crc = GetU32(z, 14) ^ 1;
                                    PutU32(z, 14, crc);
                                    PutU32(z, CentralHeader(z) + 16, crc);
                                }},
                      ZipDamage{"StatedSizeTooSmall",
                                [](Bytes& z) {
                                    // 200000 becomes 199999 in both places, so the stream unpacks
                                    // to one byte more than stated.
                                    const uint32_t size = GetU32(z, 22) - 1;
                                    PutU32(z, 22, size);
                                    PutU32(z, CentralHeader(z) + 24, size);
                                }},
                      ZipDamage{"StatedSizeTooLarge",
                                [](Bytes& z) {
                                    // 200001 is stated, so the stream ends one byte early.
                                    const uint32_t size = GetU32(z, 22) + 1;
                                    PutU32(z, 22, size);
                                    PutU32(z, CentralHeader(z) + 24, size);
                                }},
                      ZipDamage{"CompressedDataCutShort",
                                [](Bytes& z) {
                                    // The entry claims fewer compressed bytes than its stream
                                    // needs.
                                    const uint32_t size = GetU32(z, 18) / 2;
                                    PutU32(z, 18, size);
                                    PutU32(z, CentralHeader(z) + 20, size);
                                }},
                      ZipDamage{"TruncatedArchive", [](Bytes& z) { z.resize(z.size() - 30); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleFileZipTest, IntegrityFailuresHaveDistinctCodes) {
    Bytes zip = MakeArchive(MakeData(200000));
    Bytes wrongCrc = zip;
    // Flipping one bit is certain to give another checksum, whatever the right one is.
    const uint32_t crc = GetU32(wrongCrc, 14) ^ 1;
    PutU32(wrongCrc, 14, crc);
    PutU32(wrongCrc, CentralHeader(wrongCrc) + 16, crc);
    WriteBytes(Path("crc.zip"), wrongCrc);
    std::string error;
    EXPECT_EQ(UnzipSingleFile(Path("crc.zip"), Path("out"), error), kArcUnpackFailed);
    EXPECT_EQ(error, "Data unarchivation failure");

    Bytes cut = zip;
    const uint32_t half = GetU32(cut, 18) / 2;
    PutU32(cut, 18, half);
    PutU32(cut, CentralHeader(cut) + 20, half);
    WriteBytes(Path("cut.zip"), cut);
    error.clear();
    // Both calls share the name "out", so this code also shows that the checksum failure left no
    // file; otherwise creating the output would have failed first.
    EXPECT_EQ(UnzipSingleFile(Path("cut.zip"), Path("out"), error), kArcNoEndOfData);
}

TEST_F(SingleFileZipTest, ExistingOutputIsNeverReplaced) {
    MakeArchive("payload");
    WriteBytes(Path("out"), "keep me");
    std::string error;
    // The archive itself is good, so the existing output is the one reason to refuse. The last
    // call checks the same rule for packing.
    EXPECT_EQ(UnzipSingleFile(Path("made.zip"), Path("out"), error), kArcUnarchivedCreateFailed);
    EXPECT_EQ(ReadBytes(Path("out")), "keep me");
    EXPECT_EQ(ZipSingleFile(Path("data.bin"), Path("out"), "x", error), kArcArchivedCreateFailed);
    EXPECT_EQ(ReadBytes(Path("out")), "keep me");
}

}  // namespace
}  // namespace daskel::handler::test
