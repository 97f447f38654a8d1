// Archives of more than 65,535 entries: PACK writes the ZIP64 end records that every reader
// needs (unzip, Python's zipfile, 7z, bsdtar), and UNPK extracts every entry of ours, of
// Info-ZIP's and of an older writer's whose 16-bit count wrapped. Each case writes and
// reads tens of thousands of files (hence the label these tests carry, see CMakeLists.txt).
#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/ZipKit.h"
#include "handler/ops/files/FileOperations.h"
#include "tests/handler/files/FilesTestSupport.h"

namespace daskel::handler::testing {
namespace {

using ::testing::HasSubstr;

class ManyEntriesTest : public FileOpsTest {
  protected:
    // Files named as MakeManyEntryZip names its entries, each holding its own name.
    std::vector<std::string> MakeFiles(uint64_t count, const fs::path& folder) {
        std::vector<std::string> names;
        for (uint64_t i = 0; i < count; ++i) {
            names.push_back(test::ManyEntryName(i));
            Write(folder / names.back(), names.back());
        }
        return names;
    }

    // The entries of an archive as Python's zipfile reads them, each read whole and holding
    // its own name; -1 when it refuses the archive.
    long PythonCount(const fs::path& zip) {
        if (test::Python(Dir(),
                         "import zipfile\n"
                         "with zipfile.ZipFile(" +
                             Quote(zip) +
                             ") as z:\n"
                             "    names = z.namelist()\n"
                             "    assert all(z.read(n) == n.encode() for n in names)\n"
                             "open('count.txt', 'w').write(str(len(names)))\n") != 0) {
            return -1;
        }
        return std::stol(Read(Dir() / "count.txt"));
    }

    // UNPK of the archive in the input folder: every entry, as a file holding its name.
    void ExpectUnpacked(const std::string& archive, uint64_t count, bool eachHoldsItsName) {
        std::vector<std::string> files = {archive};
        ASSERT_EQ(UnpackRuleFiles(files, 0, profile, logs, profileName), 0u);
        EXPECT_EQ(ErrorsLog(), "");
        EXPECT_THAT(OperationsLog(),
                    HasSubstr("| Success | Rule 1. Unpacking files from archive '" +
                              (in / archive).string()));
        EXPECT_THAT(OperationsLog(),
                    HasSubstr(" (unpacked files: " + std::to_string(count) + ")\r\n"));
        const std::vector<std::string> names = Names(out);
        ASSERT_EQ(names.size(), count);
        for (uint64_t i = 0; i < count; i += count / 7) {
            EXPECT_EQ(names[i], test::ManyEntryName(i));
            if (eachHoldsItsName) {
                EXPECT_EQ(Read(out / names[i]), names[i]);
            }
        }
        EXPECT_EQ(Names(out).back(), test::ManyEntryName(count - 1));
        EXPECT_TRUE(Names(in).empty());
    }

    void Clean() {
        for (const auto& folder : {in, out, err, logs}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
    }
};

// What the end of an archive says: the count of its end record, and of its ZIP64 end record
// (0 without one).
std::pair<uint16_t, uint64_t> EndCounts(const std::string& zip) {
    const size_t end = zip.size() - 22;
    const uint16_t count16 = test::GetU16(zip, end + 8);
    if (end < 20 || zip.compare(end - 20, 4, "PK\x06\x07") != 0) {
        return {count16, 0};
    }
    const size_t record = test::GetU32(zip, end - 20 + 8);
    EXPECT_EQ(zip.compare(record, 4, "PK\x06\x06"), 0);
    return {count16, test::GetU32(zip, record + 32)};
}

TEST_F(ManyEntriesTest, PackWritesWhatEveryReaderReadsWholeAndUnpackTakesItAll) {
    for (const uint64_t count : {65535u, 65536u, 70000u}) {
        SCOPED_TRACE(count);
        Clean();
        std::vector<std::string> files = MakeFiles(count, in);
        ASSERT_EQ(PackRuleFiles(files, 0, profile, logs, profileName, "zip", &Rule().LastPackTime),
                  0u);
        EXPECT_EQ(ErrorsLog(), "");
        ASSERT_EQ(Names(out).size(), 1u);
        const fs::path zip = out / Names(out).front();
        EXPECT_TRUE(Names(in).empty());

        // ZIP64 end records from 65,536 entries on, and a 16-bit count held at 0xFFFF.
        const auto [count16, count64] = EndCounts(Read(zip));
        EXPECT_EQ(count16, 0xFFFF);
        EXPECT_EQ(count64, count > 65535 ? count : 0);

        EXPECT_EQ(Shell("unzip -tqq " + Quote(zip)), 0);
        EXPECT_EQ(PythonCount(zip), static_cast<long>(count));
        EXPECT_EQ(Shell("7z t " + Quote(zip)), 0);
        EXPECT_EQ(
            Shell("bsdtar -tf " + Quote(zip) + " | wc -l | grep -qx " + std::to_string(count)), 0);

        const std::string name = zip.filename().string();
        fs::rename(zip, in / name);
        fs::remove_all(logs);
        fs::create_directories(logs);
        ExpectUnpacked(name, count, true);
    }
}

// Info-ZIP's ZIP64 end records (65,535 entries, which it writes as ours, without them, is
// PACK's case above).
TEST_F(ManyEntriesTest, UnpackTakesEveryEntryOfInfoZipsArchives) {
    for (const uint64_t count : {65536u, 70000u}) {
        SCOPED_TRACE(count);
        Clean();
        const fs::path source = Dir() / "source";
        fs::remove_all(source);
        fs::create_directories(source);
        MakeFiles(count, source);
        ASSERT_EQ(Shell("cd " + Quote(source) + " && zip -q -0 -D ../theirs.zip -r ."), 0);
        fs::remove_all(source);
        fs::rename(Dir() / "theirs.zip", in / "theirs.zip");
        ExpectUnpacked("theirs.zip", count, true);
    }
}

// An older writer's count of 70,000 entries: 4,464 in 16 bits, or 0xFFFF, and no ZIP64 end
// records. The directory itself is read for the count; a wrapped count that does not fit
// what the directory holds is refused.
TEST_F(ManyEntriesTest, CountsThatOlderWritersLeftAreReadFromTheDirectory) {
    struct Case {
        const char* what;
        test::ManyEntryZip zip;
        const char* why;
    };
    test::ManyEntryZip wrapped;
    wrapped.entries = 70000;
    wrapped.data = "x";
    test::ManyEntryZip held = wrapped;
    held.count16 = 0xFFFF;
    test::ManyEntryZip zip64 = wrapped;
    zip64.zip64 = true;
    test::ManyEntryZip wrongWrap = wrapped;
    wrongWrap.count16 = 4465;
    test::ManyEntryZip wrong64 = zip64;
    wrong64.count64 = 70001;
    const Case cases[] = {
        {"wrapped", wrapped, nullptr},
        {"held at 0xFFFF", held, nullptr},
        {"ZIP64", zip64, nullptr},
        {"wrapped to another count", wrongWrap,
         "the central directory holds 70000 entries where the archive states 4465"},
        {"ZIP64 stating one more", wrong64,
         "the central directory holds 70000 entries where the archive states 70001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::Bytes bytes = test::MakeManyEntryZip(c.zip);
        uint32_t rc = 0;
        ZipReaderPtr reader = ZipReaderOpen(bytes.data(), bytes.size(), rc);
        if (c.why != nullptr) {
            EXPECT_FALSE(reader);
            EXPECT_EQ(ArchiveRefusalText(), c.why);
            continue;
        }
        ASSERT_TRUE(reader) << ArchiveRefusalText();
        ZipEntryInfo info;
        ASSERT_EQ(ZipReaderGetEntry(*reader, -1, info), kZipOk);
        EXPECT_EQ(info.index, 70000);
    }
    // And extracted whole.
    Clean();
    Write(in / "old.zip", test::MakeManyEntryZip(wrapped));
    ExpectUnpacked("old.zip", 70000, false);
    EXPECT_EQ(Read(out / test::ManyEntryName(69999)), "x");
}

}  // namespace
}  // namespace daskel::handler::testing
