// PACK as the worker calls it, on the fixed clock of HandlerTest (5 March 2024, 09:05:07):
// when it packs, what the archive holds, its name, and that no source is lost or left under
// its temporary name whatever fails.
#include "FilesTestSupport.h"
#include "handler/common/codecs/ZipKit.h"
#include "handler/common/protocol/StopTest.h"
#include "platform/Unicode.h"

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

// Small files are deflated side by side while the next are taken, large ones streamed: the
// archive holds them all in list order, each whole, whatever sizes alternate.
TEST_F(PackOpsTest, SmallAndLargeFilesAlternatingArePackedWholeInListOrder) {
    const std::vector<size_t> sizes = {10, 1048577, 0, 2000, 1048582, 3, 70000, 1048577};
    const auto names = MakeFiles(sizes);
    ASSERT_EQ(Pack(names), 0u);
    EXPECT_THAT(Entries(archive), ::testing::ElementsAreArray(names));
    EXPECT_THAT(Names(in), IsEmpty());
    ASSERT_EQ(Shell("cd " + Quote(Dir()) + " && unzip -q " + Quote(archive) + " -d unpacked"), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(test::SameBytes(Read(Dir() / "unpacked" / names[i]),
                                    test::MakeData(sizes[i], static_cast<uint32_t>(i))))
            << names[i];
    }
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

// A name that a reader could take for a path, or that holds a control character, is no
// entry name: that file goes to the error folder with the archive error and its record, and
// the rest of the batch is packed.
TEST_F(PackOpsTest, NamesThatAreNoEntryNamesAreNotPacked) {
    // Separators, controls (C0, DEL, C1) and bytes that are not UTF-8 (no reader could name
    // the entry as it is).
    const std::vector<std::string> refused = {"..\\..\\evil.txt",        "back\\sl.txt",
                                              "line\nfeed.txt",          "tab\t.txt",
                                              "cp1251 \xCF\xF0\xE8.txt", "nel\xC2\x85.txt"};
    // A line separator is a character like any other in an entry name.
    const std::string separator = "line\xE2\x80\xA8separator.txt";
    for (const auto& name : refused) {
        Write(in / name, "refused " + name);
    }
    Write(in / "a.txt", "a");
    Write(in / separator, "packed");
    std::vector<std::string> listed = {refused[0], "a.txt", separator};
    listed.insert(listed.end(), refused.begin() + 1, refused.end());
    ASSERT_EQ(Pack(listed), 0u);

    EXPECT_THAT(Entries(archive), ElementsAre("a.txt", separator));
    EXPECT_THAT(Names(in), IsEmpty());
    std::vector<std::string> inError = refused;
    std::sort(inError.begin(), inError.end());
    EXPECT_EQ(Names(err), inError);
    for (const auto& name : refused) {
        EXPECT_EQ(Read(err / name), "refused " + name);
    }
    const auto records = Records();
    ASSERT_EQ(records.size(), refused.size() + 1) << OperationsLog();
    EXPECT_THAT(records.back(), HasSubstr("| Success | Rule 1. Packing '8' files"));
    const std::string errors = ErrorsLog();
    for (const auto& name : refused) {
        EXPECT_THAT(errors, HasSubstr("Error 0x40024 - Archived data writing to file failure. "
                                      "Rule 1. Archive file '" +
                                      platform::EscapeControls((in / name).string()) +
                                      "' (size: " + std::to_string(name.size() + 8) +
                                      ") into file '" + archive.string() + "' (size: 0): entry '" +
                                      platform::EscapeControls(name) +
                                      "': the name may not be stored in an archive: it "
                                      "holds a separator, a control character or bytes that are "
                                      "not UTF-8\r\n"));
    }
    // Every log stays UTF-8: names are escaped byte by byte where they are not.
    EXPECT_THAT(errors, HasSubstr("cp1251 \\xCF\\xF0\\xE8.txt"));
    EXPECT_THAT(errors, HasSubstr("nel\\xC2\\x85.txt"));
    EXPECT_TRUE(platform::IsValidUtf8(errors));
    EXPECT_TRUE(platform::IsValidUtf8(OperationsLog()));
    // Other readers find the entries and nothing that leads out of their folder.
    const fs::path unzipped = Dir() / "unzipped";
    fs::create_directories(unzipped);
    ASSERT_EQ(Shell("cd " + Quote(unzipped) + " && LC_ALL=C.UTF-8 unzip -q " + Quote(archive)), 0);
    EXPECT_EQ(Tree(unzipped), (std::vector<std::string>{"a.txt", separator}));
    EXPECT_EQ(test::Python(Dir(),
                           "import zipfile\n"
                           "assert zipfile.ZipFile(" +
                               Quote(archive) +
                               ").namelist() == ['a.txt', 'line\\u2028separator.txt']\n"),
              0);
}

// While its only file is still being written, the rule makes no archive and no record of
// one, cycle after cycle; the file is packed once it is free.
TEST_F(PackOpsTest, AnArchiveWithoutAnEntryIsNeitherPublishedNorRecorded) {
    Write(in / "busy.txt", "being written");
    {
        HeldOpen writer(in / "busy.txt");
        ASSERT_EQ(Pack({"busy.txt"}), 0u);
        ASSERT_EQ(Pack({"busy.txt"}), 0u);
    }
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_EQ(Names(in), std::vector<std::string>{"busy.txt"});
    EXPECT_EQ(OperationsLog().find("| Success |"), std::string::npos) << OperationsLog();

    ASSERT_EQ(Pack({"busy.txt"}), 0u);
    EXPECT_THAT(Entries(archive), ElementsAre("busy.txt"));
    EXPECT_THAT(Names(in), IsEmpty());
    EXPECT_THAT(Records().back(), HasSubstr("| Success | Rule 1. Packing '1' files"));
}

// Other readers read the names PACK stores: UTF-8 under its flag where the edition's OEM
// page cannot hold them, that page where it can (Debian's unzip knows no page but cp437, so
// only Python's zipfile is told which one).
TEST_F(PackOpsTest, OtherReadersReadTheEntryNames) {
    const std::string name = "Отчёт за май.txt";
    struct Case {
        platform::Edition edition;
        const char* page;
        bool unzip;
    };
    const Case cases[] = {{platform::Edition::English, "cp437", true},
                          {platform::Edition::Russian, "cp866", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        platform::SetEdition(c.edition);
        Write(in / name, "report");
        ASSERT_EQ(Pack({name}), 0u);
        ASSERT_EQ(test::Python(Dir(),
                               "import zipfile\n"
                               "with zipfile.ZipFile(" +
                                   Quote(archive) +
                                   ") as z:\n"
                                   "    i = z.infolist()[0]\n"
                                   "    name = i.filename if i.flag_bits & 0x800 else "
                                   "i.filename.encode('cp437').decode('" +
                                   c.page +
                                   "')\n"
                                   "open('names.txt', 'w', encoding='utf-8').write(name)\n"),
                  0);
        EXPECT_EQ(Read(Dir() / "names.txt"), name);
        if (c.unzip) {
            const fs::path unzipped = Dir() / "unzipped";
            fs::create_directories(unzipped);
            ASSERT_EQ(
                Shell("cd " + Quote(unzipped) + " && LC_ALL=C.UTF-8 unzip -q " + Quote(archive)),
                0);
            EXPECT_EQ(Tree(unzipped), std::vector<std::string>{name});
            fs::remove_all(unzipped);
        }
        fs::remove(archive);
    }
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

// A pack in which no file could be packed publishes nothing and tells no success: the files
// that wait go into the next one.
TEST_F(PackOpsTest, AnArchiveWithoutEntriesIsNotPublished) {
    Write(in / "ro", "read only");
    MakeReadOnly(in / "ro");
    ASSERT_EQ(Pack({"ro", "gone"}), 0u);
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_EQ(Names(err), std::vector<std::string>{"ro"});
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u) << OperationsLog();
    EXPECT_THAT(OperationsLog(), ::testing::Not(HasSubstr("| Success |")));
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
