/*
 * Drives the zip kit from both ends: archives are written to a path, a caller's descriptor or a
 * fixed memory buffer, then read back through the kit and, in several tests, through the system's
 * zip and unzip. A writer goes through create, add, optionally finish, and close, while a reader
 * is opened, asked for entry details and told to extract. Damaged archives are made by patching
 * header fields in a good one, so each failure has a known cause. Results are numeric codes, and
 * the latest one can also be fetched as text.
 */
#include <fcntl.h>

#include "handler/common/codecs/SingleFileZip.h"
#include "handler/common/codecs/ZipEntryName.h"
#include "handler/common/codecs/ZipIo.h"
#include "handler/common/codecs/ZipKit.h"
#include "platform/Clock.h"
#include "platform/OpenFiles.h"
#include "tests/handler/support/ArchiveTestSupport.h"

namespace daskel::handler::test {
namespace {

class ZipKitTest : public TempDirTest {
  protected:
    // One entry from memory into a buffer with the capacity the kit asks for.
    Bytes ZipInMemory(const Bytes& data, const std::string& name) {
        Bytes buffer(ZipWriterCapacityFor(data.size(), name), '\0');
        ZipWriterPtr w = ZipWriterCreate(buffer.data(), buffer.size());
        EXPECT_TRUE(w);
        // A gtest ASSERT can't be used in a function that returns a value, so a null writer is
        // handled by hand before it is dereferenced.
        if (!w) {
            return {};
        }
        EXPECT_EQ(ZipWriterAddEntry(*w, name, data.data(), data.size()), kZipOk);
        EXPECT_EQ(ZipWriterFinish(*w), kZipOk);
        // The length has to be taken before the close, which consumes the writer.
        const uint64_t length = ZipWriterLength(*w);
        EXPECT_EQ(ZipWriterClose(std::move(w)), kZipOk);
        // The buffer was sized for the worst case; cutting it to the real length keeps unused
        // bytes from trailing the archive.
        buffer.resize(length);
        return buffer;
    }

    // Entry 0 of an archive held in memory, extracted into a buffer of its stated size.
    uint32_t ExtractFromMemory(const Bytes& zip, Bytes& out, int64_t extra = 0) {
        uint32_t rc = 0;
        ZipReaderPtr r = ZipReaderOpen(zip.data(), zip.size(), rc);
        if (!r) {
            return rc;
        }
        ZipEntryInfo info;
        if ((rc = ZipReaderGetEntry(*r, 0, info)) != kZipOk) {
            return rc;
        }
        // With extra at -1 an entry stating 50000 bytes gets a buffer of 49999.
        out.assign(info.uncompressedSize + extra, '\0');
        rc = ZipReaderExtractToMemory(*r, 0, out.data(), out.size());
        ZipReaderClose(std::move(r));
        return rc;
    }
};

TEST_F(ZipKitTest, FileWriterMakesAnArchiveThatUnzipAcceptsWithAUtf8Name) {
    const Bytes data = MakeData(1048576);
    WriteBytes(Path("source"), data);
    // The second is even because a zip's DOS time counts in steps of two; an odd one might not
    // come back equal.
    SetModified(Path("source"), LocalMoment(2024, 3, 5, 9, 7, 2));
    ZipWriterPtr w = ZipWriterCreate(Path("a.zip"));
    ASSERT_TRUE(w);
    EXPECT_FALSE(fs::exists(Path("a.zip")));  // appears only when complete
    ASSERT_EQ(ZipWriterAddEntry(*w, "Отчёт.txt", Path("source")), kZipOk);
    // For a file, close alone completes the archive, with no separate finish call.
    ASSERT_EQ(ZipWriterClose(std::move(w)), kZipOk);

    EXPECT_EQ(Shell("unzip -tq " + Quote(Path("a.zip"))), 0);
    const Bytes zip = ReadBytes(Path("a.zip"));
    EXPECT_EQ(CentralName(zip), "Отчёт.txt");
    EXPECT_NE(CentralFlags(zip) & kZipUtf8NameFlag, 0);

    uint32_t rc = 0;
    ZipReaderPtr r = ZipReaderOpen(Path("a.zip"), rc);
    ASSERT_TRUE(r) << std::hex << rc;
    EXPECT_EQ(ZipReaderSetBaseDir(*r), kZipOk);
    ZipEntryInfo info;
    // Index -1 asks about the archive as a whole, and info.index then carries the number of
    // entries.
    ASSERT_EQ(ZipReaderGetEntry(*r, -1, info), kZipOk);
    EXPECT_EQ(info.index, 1);
    ASSERT_EQ(ZipReaderGetEntry(*r, 0, info), kZipOk);
    EXPECT_EQ(info.name, "Отчёт.txt");
    EXPECT_EQ(info.attributes & kZipFolderAttribute, 0u);
    EXPECT_EQ(info.uncompressedSize, data.size());
    EXPECT_EQ(info.modified, LocalMoment(2024, 3, 5, 9, 7, 2));
    ASSERT_EQ(ZipReaderExtractToFile(*r, 0, Path("out")), kZipOk);
    EXPECT_TRUE(SameBytes(ReadBytes(Path("out")), data));
    EXPECT_EQ(Modified(Path("out")), LocalMoment(2024, 3, 5, 9, 7, 2));
    // With one entry, index 1 is the first past the end.
    EXPECT_EQ(ZipReaderGetEntry(*r, 1, info), kZipNotFound);
}

class MemoryRoundTrip : public ZipKitTest, public ::testing::WithParamInterface<size_t> {};

// Random data does not compress: the capacity must still hold the whole archive.
TEST_P(MemoryRoundTrip, IncompressibleDataFitsTheAdvertisedCapacity) {
    Bytes data(GetParam(), '\0');
    // Seeding with the size gives the same bytes on every run, so a failing case can be repeated.
    std::mt19937 rng(GetParam());
    for (char& c : data) {
        c = static_cast<char>(rng());
    }
    const Bytes zip = ZipInMemory(data, "report.txt.p7s");
    ASSERT_FALSE(zip.empty());
    WriteBytes(Path("mem.zip"), zip);
    EXPECT_EQ(Shell("unzip -tq " + Quote(Path("mem.zip"))), 0);
    Bytes out;
    ASSERT_EQ(ExtractFromMemory(zip, out), kZipOk);
    EXPECT_TRUE(SameBytes(out, data));
}

// Covers an empty entry, a single byte, 512 KiB exactly and one byte more, and 1 MiB. Even the
// empty entry must give a non-empty archive, because the headers are still written.
INSTANTIATE_TEST_SUITE_P(Sizes, MemoryRoundTrip, ::testing::Values(0, 1, 524288, 524289, 1048576));

TEST_F(ZipKitTest, MemoryWriterNeverWritesPastItsCapacity) {
    const Bytes data = MakeData(100000, 3);
    // The writer is told of only the first 100 bytes; the other 100 are a guard that must still
    // hold 0x5A at the end.
    Bytes buffer(200, '\x5A');
    ZipWriterPtr w = ZipWriterCreate(buffer.data(), 100);
    ASSERT_TRUE(w);
    const uint32_t added = ZipWriterAddEntry(*w, "x", data.data(), data.size());
    // The shortage may show while adding or only when the directory is written, so either call may
    // report it. Finish is called only if the addition succeeded.
    EXPECT_EQ(added == kZipOk ? ZipWriterFinish(*w) : added, kZipMemorySize);
    EXPECT_EQ(ZipResultText(kZipLastResult),
              "Caller: not enough space allocated for memory zipfile");
    // Close reports the earlier failure again instead of success.
    EXPECT_EQ(ZipWriterClose(std::move(w)), kZipMemorySize);
    EXPECT_EQ(buffer.substr(100), Bytes(100, '\x5A'));
}

TEST_F(ZipKitTest, ArchivesMadeByZipAreReadWithFolderEntriesMarked) {
    fs::create_directory(Path("docs"));
    WriteBytes(Path("docs/readme.txt"), MakeData(5000));
    // Changing into the folder first makes the stored names relative, and -r stores the folder as
    // an entry of its own, which is why two entries are expected.
    ASSERT_EQ(Shell("cd " + Quote(Dir()) + " && zip -qr theirs.zip docs"), 0);
    uint32_t rc = 0;
    ZipReaderPtr r = ZipReaderOpen(Path("theirs.zip"), rc);
    ASSERT_TRUE(r);
    ZipEntryInfo info;
    ASSERT_EQ(ZipReaderGetEntry(*r, -1, info), kZipOk);
    ASSERT_EQ(info.index, 2);
    ASSERT_EQ(ZipReaderGetEntry(*r, 0, info), kZipOk);
    EXPECT_EQ(info.name, "docs/");
    EXPECT_NE(info.attributes & kZipFolderAttribute, 0u);
    ASSERT_EQ(ZipReaderGetEntry(*r, 1, info), kZipOk);
    EXPECT_EQ(info.name, "docs/readme.txt");
    EXPECT_EQ(info.attributes & kZipFolderAttribute, 0u);
    ASSERT_EQ(ZipReaderExtractToFile(*r, 1, Path("readme")), kZipOk);
    EXPECT_TRUE(SameBytes(ReadBytes(Path("readme")), ReadBytes(Path("docs/readme.txt"))));
}

// Mode bits come from outside: an extracted file never takes them from the archive.
TEST_F(ZipKitTest, ExtractedFilesTakeNoModeBitsFromTheArchive) {
    WriteBytes(Path("tool"), "#!/bin/sh\n");
    // Sets the set-user-ID and set-group-ID bits and full access for everyone, so zip has each of
    // the bits tested below to record.
    ASSERT_EQ(chmod(Path("tool").c_str(), 06777), 0);
    ASSERT_EQ(Shell("cd " + Quote(Dir()) + " && zip -q tool.zip tool"), 0);
    uint32_t rc = 0;
    ZipReaderPtr r = ZipReaderOpen(Path("tool.zip"), rc);
    ASSERT_TRUE(r);
    ASSERT_EQ(ZipReaderExtractToFile(*r, 0, Path("out")), kZipOk);
    struct stat st {};
    ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
    // Read and write bits are left out of the mask; only the execute and set-ID bits have to be
    // absent.
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH), 0u);
}

TEST_F(ZipKitTest, ReaderRefusesWhatItCannotOpen) {
    WriteBytes(Path("text"), "not a zip at all");
    uint32_t rc = 0;
    EXPECT_FALSE(ZipReaderOpen(Path("missing.zip"), rc));
    EXPECT_EQ(rc, kZipCannotOpen);
    EXPECT_FALSE(ZipReaderOpen(Path("text"), rc));
    EXPECT_EQ(rc, kZipCorrupt);
    // This reads the result of the latest call, so it must come before the next open.
    EXPECT_EQ(ZipResultText(kZipLastResult), "Zipfile is corrupt or not a zipfile");
    const Bytes text = "not a zip at all";
    EXPECT_FALSE(ZipReaderOpen(text.data(), text.size(), rc));
    EXPECT_EQ(rc, kZipCorrupt);
}

// Stated sizes and checksums are checked against what inflates.
TEST_F(ZipKitTest, MemoryExtractionChecksSizeAndChecksum) {
    const Bytes zip = ZipInMemory(MakeData(50000, 4), "e");
    Bytes out;

    Bytes smaller = zip;  // stated one byte shorter than the data: the entry lies
    // The uncompressed size sits at offset 22 of the local header and 24 of the central one. Both
    // copies go from 50000 to 49999, so they agree with each other and only the inflated data can
    // contradict them.
    PutU32(smaller, 22, GetU32(smaller, 22) - 1);
    // Reads the local field after its change, so the copies can't differ.
    PutU32(smaller, CentralHeader(smaller) + 24, GetU32(smaller, 22));
    EXPECT_EQ(ExtractFromMemory(smaller, out), kZipCorrupt);

    Bytes larger = zip;  // stated one byte longer: the buffer's end would stay unfilled
    PutU32(larger, 22, GetU32(larger, 22) + 1);
    PutU32(larger, CentralHeader(larger) + 24, GetU32(larger, 22));
    EXPECT_EQ(ExtractFromMemory(larger, out), kZipCorrupt);

    Bytes crc = zip;
    // The checksum is at offset 14 locally and 16 centrally; flipping one bit in both leaves data
    // and sizes valid but the sum wrong.
    PutU32(crc, 14, GetU32(crc, 14) ^ 0x100);
    PutU32(crc, CentralHeader(crc) + 16, GetU32(crc, 14));
    EXPECT_EQ(ExtractFromMemory(crc, out), kZipCorrupt);

    Bytes flipped = zip;
    // Here the headers keep their true sizes and checksum, and the damage lies further into the
    // archive.
    flipped[200] ^= 0x21;
    EXPECT_EQ(ExtractFromMemory(flipped, out), kZipCorrupt);

    // The archive is honest and only the caller's buffer is too small, which must give a different
    // code from corruption.
    EXPECT_EQ(ExtractFromMemory(zip, out, -1), kZipMoreData);  // buffer one byte short
    // The unpatched archive still extracts, so the failures above come from the patches.
    EXPECT_EQ(ExtractFromMemory(zip, out), kZipOk);
}

// Ten stated bytes that inflate to 32 MiB: extraction stops at the stated size with the
// integrity error instead of filling the disk first.
TEST_F(ZipKitTest, EntryInflatingPastItsStatedSizeStopsThere) {
    // 32 MiB of zeros, 33554432 bytes, deflate to a small archive, which keeps the test cheap.
    Bytes zip = ZipInMemory(Bytes(32u << 20, '\0'), "e");
    PutU32(zip, 22, 10);
    PutU32(zip, CentralHeader(zip) + 24, 10);

    WriteBytes(Path("bomb.zip"), zip);
    uint32_t rc = 0;
    ZipReaderPtr r = ZipReaderOpen(Path("bomb.zip"), rc);
    ASSERT_TRUE(r);
    EXPECT_EQ(ZipReaderExtractToFile(*r, 0, Path("out")), kZipCorrupt);
    ZipReaderClose(std::move(r));
    // The whole folder is listed so that a leftover temporary file would be caught as well as
    // "out".
    EXPECT_EQ(Listing(Dir()), (std::vector<std::string>{"bomb.zip"}));

    // Repeats the read one layer lower, where the callback can count the bytes handed out before
    // the mismatch is noticed.
    zipio::Stream stream =
        zipio::MemoryReadStream(reinterpret_cast<const uint8_t*>(zip.data()), zip.size());
    zipio::Directory directory;
    ASSERT_TRUE(directory.Open(stream));
    zipio::EntryHeader header;
    ASSERT_TRUE(directory.Entry(0, header));
    uint64_t given = 0;
    EXPECT_EQ(zipio::ReadEntry(stream, header,
                               [&](const uint8_t*, size_t n) {
                                   given += n;
                                   // Returning true asks for more, so the stop has to come from
                                   // ReadEntry itself.
                                   return true;
                               }),
              zipio::EntryStatus::SizeMismatch);
    // An upper bound, since the reader may notice the mismatch before it hands over all ten bytes.
    EXPECT_LE(given, 10u);
}

TEST_F(ZipKitTest, FailedExtractionLeavesNoFile) {
    Bytes zip = ZipInMemory(MakeData(50000, 5), "e");
    // A wrong checksum can only be known once all the data has inflated, so this failure comes at
    // the latest moment, when output may already have been written.
    PutU32(zip, 14, GetU32(zip, 14) ^ 1);
    PutU32(zip, CentralHeader(zip) + 16, GetU32(zip, 14));
    WriteBytes(Path("bad.zip"), zip);
    uint32_t rc = 0;
    ZipReaderPtr r = ZipReaderOpen(Path("bad.zip"), rc);
    ASSERT_TRUE(r);
    EXPECT_EQ(ZipReaderExtractToFile(*r, 0, Path("out")), kZipCorrupt);
    EXPECT_EQ(Listing(Dir()), (std::vector<std::string>{"bad.zip"}));
}

TEST_F(ZipKitTest, FailedAdditionIsKeptForCloseAndLeavesNoArchive) {
    ZipWriterPtr w = ZipWriterCreate(Path("a.zip"));
    ASSERT_TRUE(w);
    EXPECT_EQ(ZipWriterAddEntry(*w, "x", Path("missing")), kZipCannotOpen);
    // The failed addition is remembered by the writer, so a caller that checks only the close
    // still learns of it.
    EXPECT_EQ(ZipWriterClose(std::move(w)), kZipCannotOpen);
    // Neither the archive nor a temporary file may remain.
    EXPECT_TRUE(Listing(Dir()).empty());

    WriteBytes(Path("taken.zip"), "someone else's");
    EXPECT_FALSE(ZipWriterCreate(Path("missing-folder/a.zip")));
    EXPECT_EQ(ZipResultText(kZipLastResult), "Couldn't create/open file");
}

TEST_F(ZipKitTest, WriterOnACallersDescriptor) {
    WriteBytes(Path("source"), MakeData(70000));
    const int fd = ::open(Path("tmp.zip").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The test keeps ownership of the descriptor, and the writer receives only its number.
    platform::UniqueFd owned(fd);
    ZipWriterPtr w = ZipWriterCreateOnDescriptor(owned.Get());
    ASSERT_TRUE(w);
    ASSERT_EQ(ZipWriterAddEntry(*w, "source", Path("source")), kZipOk);
    ASSERT_EQ(ZipWriterClose(std::move(w)), kZipOk);
    EXPECT_EQ(Shell("unzip -tq " + Quote(Path("tmp.zip"))), 0);
}

// Sizes and offsets that do not fit in 32 bits come from the entry's ZIP64 field, whatever
// minizip makes of them; offsets count from the archive proper, not from a program before it.
TEST_F(ZipKitTest, Zip64FieldsAndAProgramBeforeTheArchiveAreHonoured) {
    struct Case {
        const char* what;
        CraftedZip zip;
    };
    const Bytes data = MakeData(70000, 3);
    // A gap of 4 GiB + 5 bytes puts the local header's offset beyond 0xFFFFFFFF, the most a 32-bit
    // field can hold. In the last case a 17-byte script comes first, so a header at archive offset
    // 0 lies at byte 17 of the file.
    const Case cases[] = {
        {"sizes in the ZIP64 field", {.data = data, .zip64Sizes = true}},
        {"local header past 4 GiB", {.data = data, .gap = 0x100000000ull + 5}},
        {"both", {.data = data, .zip64Sizes = true, .gap = 0x100001000ull}},
        {"a program before the archive", {.data = data, .prefix = "#!/bin/sh\nexit 0\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteCraftedZip(Path("crafted.zip"), c.zip);
        uint32_t rc = 0;
        ZipReaderPtr r = ZipReaderOpen(Path("crafted.zip"), rc);
        ASSERT_TRUE(r) << rc;
        ZipEntryInfo info;
        ASSERT_EQ(ZipReaderGetOnlyEntry(*r, info), 0u);
        EXPECT_EQ(info.name, "entry.txt");
        EXPECT_EQ(info.uncompressedSize, data.size());
        // Equal to the uncompressed size because the crafted entry is stored without compression.
        EXPECT_EQ(info.compressedSize, data.size());
        ASSERT_EQ(ZipReaderExtractToFile(*r, 0, Path("out")), kZipOk);
        EXPECT_TRUE(SameBytes(ReadBytes(Path("out")), data));
        ZipReaderClose(std::move(r));
        // Cleared so that the file compared after UnzipSingleFile can't be the one extracted here.
        fs::remove(Path("out"));
        std::string error;
        ASSERT_EQ(UnzipSingleFile(Path("crafted.zip"), Path("out"), error), 0u) << error;
        EXPECT_TRUE(SameBytes(ReadBytes(Path("out")), data));
        fs::remove(Path("out"));
        // Another reader agrees on what the archive holds (and warns of a program before it).
        EXPECT_EQ(Shell("unzip -tq " + Quote(Path("crafted.zip"))), c.zip.prefix.empty() ? 0 : 1);
        // The next case writes to the same path.
        fs::remove(Path("crafted.zip"));
    }
}

TEST(ZipResultTextTest, GivesTheKitsTextsInBothEditions) {
    using platform::Edition;
    // Texts are compared byte for byte, spelling included, so any change of wording shows up here.
    EXPECT_EQ(ZipResultText(0, Edition::English), "Success");
    EXPECT_EQ(ZipResultText(0x100, Edition::English), "Culdn't duplicate handle");
    EXPECT_EQ(ZipResultText(0x600, Edition::Russian), "Остались не разархивированные данные");
    EXPECT_EQ(ZipResultText(0x30000, Edition::Russian),
              "Caller: для zip архива выделено недостаточно места");
    EXPECT_EQ(ZipResultText(0x5000000, Edition::English),
              "Zip-bug: an internal error during flation");
    // A code with no text of its own falls back to a general message in the requested edition.
    EXPECT_EQ(ZipResultText(0x12345, Edition::English), "Unknown zip result code");
    EXPECT_EQ(ZipResultText(0x12345, Edition::Russian), "Неизвестный возвратный zip код");
}

}  // namespace
}  // namespace daskel::handler::test
