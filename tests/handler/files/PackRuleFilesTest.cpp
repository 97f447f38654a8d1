// PACK as the worker calls it, on the fixed clock of HandlerTest (5 March 2024, 09:05:07):
// when it packs, what the archive holds, its name, and that no source is lost or left under
// its temporary name whatever fails.
#include "FilesTestSupport.h"
#include "handler/common/codecs/ZipKit.h"
#include "handler/common/protocol/StopTest.h"

namespace daskel::handler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PackOpsTest : public FileOpsTest {
  protected:
    uint32_t Pack(std::vector<std::string> files) {
        listed = files;
        const uint32_t rc =
            PackRuleFiles(listed, 0, profile, logs, profileName, "zip", &Rule().LastPackTime);
        return rc;
    }
    // Files n0, n1, ... of the given sizes in the input folder; their names in order.
    std::vector<std::string> MakeFiles(const std::vector<size_t>& sizes) {
        std::vector<std::string> names;
        for (size_t i = 0; i < sizes.size(); ++i) {
            names.push_back("n" + std::to_string(i));
            Write(in / names.back(), test::MakeData(sizes[i], static_cast<uint32_t>(i)));
        }
        return names;
    }
    // The entry names of an archive, in order (UTF-8).
    static std::vector<std::string> Entries(const fs::path& zip) {
        std::vector<std::string> names;
        uint32_t rc = 0;
        ZipReaderPtr reader = ZipReaderOpen(zip, rc);
        EXPECT_TRUE(reader) << rc;
        if (!reader) {
            return names;
        }
        ZipEntryInfo info;
        EXPECT_EQ(ZipReaderGetEntry(*reader, -1, info), 0u);
        const int64_t count = info.index;
        for (int64_t i = 0; i < count; ++i) {
            EXPECT_EQ(ZipReaderGetEntry(*reader, i, info), 0u);
            names.push_back(info.name);
        }
        ZipReaderClose(std::move(reader));
        return names;
    }
    void SetUp() override {
        FileOpsTest::SetUp();
        archive = out / "2024.3.5 9.5.7.zip";  // the name an empty ArchName gives
    }
    std::vector<std::string> listed;
    fs::path archive;
};

TEST_F(PackOpsTest, EnoughFilesArePackedAtOnceInListOrder) {
    Rule().ArchCount = 3;
    const auto names = MakeFiles({10, 0, 1048576, 1048577, 7});
    ASSERT_EQ(Pack(names), 0u);
    EXPECT_THAT(Entries(archive), ElementsAre("n0", "n1", "n2"));
    EXPECT_EQ(Shell("unzip -tq " + Quote(archive)), 0);
    EXPECT_EQ(Names(in), (std::vector<std::string>{"n3", "n4"}));
    EXPECT_EQ(Rule().LastPackTime, 0u);
    ASSERT_EQ(Shell("cd " + Quote(Dir()) + " && unzip -q " + Quote(archive) + " -d unpacked"), 0);
    EXPECT_TRUE(test::SameBytes(Read(Dir() / "unpacked" / "n2"), test::MakeData(1048576, 2)));
    EXPECT_THAT(Records(),
                ElementsAre(HasSubstr("| Success | Rule 1. Packing '3' files from directory '" +
                                      in.string() + "' to archive '" + archive.string() +
                                      "' (size: " + std::to_string(fs::file_size(archive)) + ")")));
}

// ArchCount 3 with two files: nothing without ArchTimeout; with it, the first call starts
// the timer and the first call at or after the deadline packs what waits.
TEST_F(PackOpsTest, FewerFilesWaitForTheirTimeout) {
    Rule().ArchCount = 3;
    const auto names = MakeFiles({5, 6});
    ASSERT_EQ(Pack(names), 0u);
    EXPECT_EQ(Names(out).size(), 0u);
    EXPECT_EQ(Rule().LastPackTime, 0u);

    Rule().ArchTimeout = 5;
    ASSERT_EQ(Pack(names), 0u);
    const uint64_t started = platform::ToFileTime(clock.Now());
    EXPECT_EQ(Rule().LastPackTime, started);
    clock.Advance(std::chrono::seconds(4 * 60 + 59));
    ASSERT_EQ(Pack(names), 0u);
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_EQ(Rule().LastPackTime, started);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(Pack(names), 0u);
    EXPECT_EQ(Names(out).size(), 1u);
    EXPECT_THAT(Names(in), IsEmpty());
    EXPECT_EQ(Rule().LastPackTime, platform::ToFileTime(clock.Now()));
    EXPECT_EQ(Records().size(), 1u);
}

// ArchSize 100 (KiB): the 200 KB file leaves the list untouched; 40 + 40 + 40 crosses the
// limit with the third, which is still packed. A file of exactly the limit stays listed.
TEST_F(PackOpsTest, SizeLimitDropsLargeFilesAndCountsUpToTheCrossing) {
    Rule().ArchSize = 100;
    const auto names = MakeFiles({40000, 40000, 40000, 200000, 40000});
    Write(in / "t.xtp", "another task's");
    std::vector<std::string> all = names;
    all.push_back("t.xtp");
    ASSERT_EQ(Pack(all), 0u);
    EXPECT_EQ(listed, (std::vector<std::string>{"n0", "n1", "n2", "n4"}));
    const auto packed = Names(out);
    ASSERT_EQ(packed.size(), 1u);
    EXPECT_THAT(Entries(out / packed[0]), ElementsAre("n0", "n1", "n2"));
    EXPECT_EQ(Names(in), (std::vector<std::string>{"n3", "n4", "t.xtp"}));

    fs::remove(out / packed[0]);
    Write(in / "exact", std::string(102400, 'x'));
    ASSERT_EQ(Pack({"exact"}), 0u);
    EXPECT_THAT(Entries(archive), ElementsAre("exact"));
}

TEST_F(PackOpsTest, ArchiveNamesFromTheTemplateAndConflicts) {
    Rule().ArchName = "pack_:|YYYYMMDD_hhmmss|";
    MakeFiles({1});
    ASSERT_EQ(Pack({"n0"}), 0u);
    EXPECT_EQ(Names(out), std::vector<std::string>{"pack_20240305_090507.zip"});

    // Taken: refused with every file untouched, or a conflict-free name.
    MakeFiles({2});
    ASSERT_EQ(Pack({"n0"}), 0u);
    EXPECT_EQ(Names(in), std::vector<std::string>{"n0"});
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x50 - "));
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("Rule 1. Create file " + (out / "pack_20240305_090507.zip").string()));
    profile.RenameConfFiles = 1;
    ScopedRandom random({0x3fa91c0b});
    ASSERT_EQ(Pack({"n0"}), 0u);
    EXPECT_TRUE(Exists(out / "pack_20240305_090507~3fa91c0b.zip"));
    EXPECT_THAT(Names(in), IsEmpty());
}

// Russian entry names are stored in cp866 and read back.
TEST_F(PackOpsTest, EntryNamesInTheOemCodePage) {
    platform::SetEdition(platform::Edition::Russian);
    Write(in / "отчёт.txt", "данные");
    Write(in / "日本.txt", "not in cp866");
    ASSERT_EQ(Pack({"отчёт.txt", "日本.txt"}), 0u);
    const std::string bytes = Read(archive);
    EXPECT_EQ(test::CentralName(bytes),
              *platform::FromUtf8("отчёт.txt", platform::CodePage::Cp866));
    EXPECT_EQ(test::CentralFlags(bytes) & 0x0800, 0);
    EXPECT_THAT(Entries(archive), ElementsAre("отчёт.txt", "日本.txt"));
}

TEST_F(PackOpsTest, AStopGivesEverySourceItsNameBack) {
    const auto names = MakeFiles({100, 200, 300});
    platform::StopSignal stop;
    SetProfileStopSignal(&stop);
    stop.Request();  // noticed before the first file: the archive begun is dropped
    ASSERT_EQ(Pack(names), 0u);
    SetProfileStopSignal(nullptr);
    EXPECT_EQ(Names(in), names);
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_EQ(OperationsLog(), "");
}

TEST_F(PackOpsTest, FailedFilesGoToTheErrorFolderAndTheRestArePacked) {
    const auto names = MakeFiles({10, 20});
    Write(in / "ro", "read only");
    MakeReadOnly(in / "ro");
    Write(in / "c.xtp", "skipped");
    ASSERT_EQ(Pack({"n0", "ro", "gone", "c.xtp", "n1"}), 0u);
    EXPECT_THAT(Entries(archive), ElementsAre("n0", "n1"));
    EXPECT_EQ(Names(err), std::vector<std::string>{"ro"});
    EXPECT_EQ(Names(in), std::vector<std::string>{"c.xtp"});
    const auto records = Records();
    ASSERT_EQ(records.size(), 4u) << OperationsLog();
    EXPECT_THAT(records[0], HasSubstr("| Error | Rule 1. Packing '5' files from directory '" +
                                      in.string() + "' to archive '" + archive.string() +
                                      "' (size: 0). File moved to error directory with name " +
                                      (err / "ro").string()));
    EXPECT_THAT(records[3], HasSubstr("| Success | Rule 1. Packing '5' files"));
}

// An archive that cannot be written (here: larger than the process may write) leaves no
// archive behind and every source under its own name.
TEST_F(PackOpsTest, AnArchiveThatCannotBeWrittenGivesEverySourceBack) {
    const auto names = MakeFiles({150000, 150000, 150000});
    EXPECT_EQ(WithFileSizeLimit(200000, [&] { return Pack(names); }), 0);
    EXPECT_EQ(Names(in), names);
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_THAT(Names(err), IsEmpty());
    // The write failed past the file-size limit (EFBIG): the system's error and its own text.
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x1F - File too large. Rule 1. Archive file '"));
}

}  // namespace
}  // namespace daskel::handler::testing
