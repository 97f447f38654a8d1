// ARCH and UNAR as the worker calls them: round trips read by unzip and gzip, names, and
// what every bad archive leaves behind.
#include "FilesTestSupport.h"
#include "handler/common/codecs/SingleFileZip.h"
#include "handler/common/codecs/ZipEntryName.h"

namespace daskel::handler::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives archiving and unarchiving of rule files through folders on disk and judges them by what
// ends up in the input, output and error folders and in the logs. The helpers set ZipFile on the
// rule and then run rule index 0, so a test chooses the format with each call. Good archives are
// also checked with the unzip and gzip tools and by reading header fields, bad ones by the exact
// record they leave. Clear empties the three folders but keeps the logs, so tests that need a
// fresh log remove it themselves.
class ArchiveOpsTest : public FileOpsTest {
  protected:
    uint32_t Archive(std::vector<std::string> files, int zipFile, const std::string& ext) {
        Rule().ZipFile = zipFile;
        return ArchiveRuleFiles(files, 0, profile, logs, profileName, ext);
    }
    uint32_t Unarchive(std::vector<std::string> files, int zipFile, const std::string& ext) {
        Rule().ZipFile = zipFile;
        return UnarchiveRuleFiles(files, 0, profile, logs, profileName, ext);
    }
    // in/<name>.zip holding one entry <name> with the bytes.
    uint32_t MakeZip(const std::string& name, const std::string& bytes) {
        // The plain file goes beside the input folder, not into it, so the input folder receives
        // nothing but the archive.
        Write(Dir() / name, bytes);
        std::string error;
        return ZipSingleFile(Dir() / name, in / (name + ".zip"), name, error);
    }
    void Clear() {
        for (const auto& folder : {in, out, err}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
    }
};

TEST_F(ArchiveOpsTest, RoundTripsReadByUnzipAndGzip) {
    // ZipFile 0 and 1 both have to yield an archive that unzip accepts, and 2 one that gzip
    // accepts; test is the command put before the quoted path.
    struct Case {
        int zipFile;
        std::string ext;
        std::string test;
    } cases[] = {{1, "zip", "unzip -tq "}, {0, "zip", "unzip -tq "}, {2, "gz", "gzip -t "}};
    // The set covers a short text, a file of 1,572,869 bytes, and a name and content outside
    // ASCII.
    const std::map<std::string, std::string> files = {
        {"report.txt", "quarterly report\n"},
        {"large.bin", test::MakeData(1536 * 1024 + 5, 5)},
        {"отчёт.txt", "данные"},
    };
    // The odd second is deliberate input for the date check below: a ZIP entry counts in steps of
    // two seconds, so 31 can come back as 30 or 32, which is one second off either way.
    const std::time_t modified = test::LocalMoment(2023, 7, 14, 10, 20, 31);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext + std::to_string(c.zipFile));
        Clear();
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files) {
            Write(in / name, bytes);
            // The time is set after the write, because writing the file would replace it with the
            // current one.
            test::SetModified(in / name, modified);
            names.push_back(name);
        }
        ASSERT_EQ(Archive(names, c.zipFile, c.ext), 0u);
        EXPECT_THAT(Names(in), IsEmpty());
        for (const auto& name : names) {
            const fs::path archive = out / (name + "." + c.ext);
            ASSERT_TRUE(Exists(archive)) << ErrorsLog();
            EXPECT_EQ(Shell(c.test + Quote(archive)), 0) << name;
            if (c.zipFile == 2) {
                const std::string bytes = Read(archive);
                EXPECT_EQ(bytes[3] & 0x09, 0x09);                       // FTEXT and FNAME
                EXPECT_EQ(test::GetU32(bytes, 4), uint32_t(modified));  // MTIME
                // The fixed part of a gzip header is 10 bytes, and the name follows it up to a
                // zero byte, where the C string ends. This holds as long as the header has no
                // extra field, which would stand before the name.
                EXPECT_EQ(std::string(bytes.c_str() + 10), name);
            } else {
                const std::string bytes = Read(archive);
                // The flags go along with the name because they tell how its bytes are encoded,
                // which matters for the Cyrillic one.
                EXPECT_EQ(DecodeZipEntryName(test::CentralName(bytes), test::CentralFlags(bytes)),
                          name);
            }
            // The archive becomes the input of the second half. Moving it also empties the output
            // folder, so the files found there later can only come from unarchiving.
            fs::rename(archive, in / archive.filename());
        }
        std::vector<std::string> archives;
        for (const auto& name : names) {
            archives.push_back(name + "." + c.ext);
        }
        ASSERT_EQ(Unarchive(archives, c.zipFile, c.ext), 0u);
        for (const auto& [name, bytes] : files) {
            EXPECT_TRUE(test::SameBytes(Read(out / name), bytes)) << name;
            if (c.zipFile != 2) {
                // The entry's date, to the two seconds a ZIP entry can tell.
                EXPECT_LE(std::abs(test::Modified(out / name) - modified), 1) << name;
            }
        }
        EXPECT_THAT(Names(in), IsEmpty());
        EXPECT_THAT(Names(err), IsEmpty());
    }
    // Clear leaves the logs alone, so the records of all three cases are still there. The input
    // size is exact, 17 bytes for the text with its line feed; the archive's size is left open
    // because it depends on the compression.
    EXPECT_THAT(
        OperationsLog(),
        HasSubstr("| Success | Rule 1. Archive file '" + (in / "report.txt").string() +
                  "' (size: 17) into file '" + (out / "report.txt.gz").string() + "' (size: "));
    EXPECT_THAT(OperationsLog(), HasSubstr("| Success | Rule 1. Unarchive file '" +
                                           (in / "report.txt.gz").string() + "' (size: "));
}

TEST_F(ArchiveOpsTest, NamesKeepAForeignExtensionAndPassOverTemporaryOnes) {
    ASSERT_EQ(MakeZip("a", "content"), 0u);
    // Both copies still hold an entry named "a", but the outputs are expected as "b.ZIP" and "c":
    // the output name comes from the archive's file name, not from the entry. The extension is
    // compared with case, so ".ZIP" is not dropped.
    fs::copy_file(in / "a.zip", in / "b.ZIP");
    fs::copy_file(in / "a.zip", in / "c");
    Write(in / "d.zip.xtp", "another task's");
    ASSERT_EQ(Unarchive({"a.zip", "b.ZIP", "c", "d.zip.xtp"}, 1, "zip"), 0u);
    EXPECT_EQ(Names(out), (std::vector<std::string>{"a", "b.ZIP", "c"}));
    // The temporary file is neither moved nor recorded, hence three records for four names.
    EXPECT_EQ(Names(in), std::vector<std::string>{"d.zip.xtp"});
    EXPECT_EQ(Records().size(), 3u);

    // An occupied output name with renaming on: the conflict-free name of the output name.
    profile.RenameConfFiles = 1;
    // The fixed random value makes the suffix predictable: 0x77 becomes "~77". With a second
    // extension it goes before the first one, so "x.txt.zip" turns into "x~77.txt.zip".
    ScopedRandom random({0x77});
    // The earlier run consumed a.zip, so it is made again; its output "a" is still in place and
    // provides the conflict.
    ASSERT_EQ(MakeZip("a", "content"), 0u);
    ASSERT_EQ(Unarchive({"a.zip"}, 1, "zip"), 0u);
    EXPECT_EQ(Read(out / "a~77"), "content");
    Write(in / "x.txt", "x");
    Write(out / "x.txt.zip", "taken");
    ASSERT_EQ(Archive({"x.txt"}, 1, "zip"), 0u);
    EXPECT_TRUE(Exists(out / "x~77.txt.zip"));
}

// Every failure: the input in the error folder, nothing in the output folder.
TEST_F(ArchiveOpsTest, BadInputsGoToTheErrorFolderLeavingNoOutput) {
    ASSERT_EQ(MakeZip("a", test::MakeData(20000)), 0u);
    std::string damaged = Read(in / "a.zip");
    // The local header has 30 fixed bytes and then the one-byte name "a", so the data start at
    // offset 31 and the changed byte is at 5031. Flipping one bit leaves the headers readable and
    // damages just the content.
    damaged[30 + 1 + 5000] ^= 0x40;  // a byte of the deflated data, past the local header
    std::string twoEntries;
    {
        Write(Dir() / "one", "1");
        Write(Dir() / "two", "2");
        // ZipSingleFile writes a single entry, so the zip tool makes this archive. Changing into
        // the folder first keeps the entry names free of a path.
        ASSERT_EQ(Shell("cd " + Quote(Dir()) + " && zip -q two.zip one two"), 0);
        twoEntries = Read(Dir() / "two.zip");
    }
    // The flag unarchive picks the direction, and record is a part of the errors log that has to
    // appear. The cut gzip file is built with an explicit length of 12, the 10-byte header and 2
    // bytes of data, because its zero bytes would otherwise end the string.
    struct Case {
        std::string name;
        std::string bytes;
        bool unarchive;
        int zipFile;
        std::string record;
    } cases[] = {
        {"empty.txt", "", false, 1, "Error 0x4001F - Unarchived data file size is zero"},
        {"empty.txt", "", false, 2, "Error 0x4001F - Unarchived data file size is zero"},
        {"empty.zip", "", true, 1, "Error 0x4001E - Archived data file size is zero"},
        {"two.zip", twoEntries, true, 1,
         "QCERT error 0xE1718006 - Only zipfiles with one archived file are supported. Rule 1. "
         "Archive '" +
             (in / "two.zip").string() + "': it holds 2 entries, not one file\r\n"},
        {"a.txt", "plain text, no archive", true, 1,
         "Error 0x40020 - Archived data file opening failure. Rule 1. Archive '" +
             (in / "a.txt").string() + "': no end of central directory record, not a ZIP archive"},
        {"damaged.zip", damaged, true, 1,
         "Error 0x40027 - Data unarchivation failure. Rule 1. Archive '" +
             (in / "damaged.zip").string() + "': entry 'a': its "},
        {"plain.gz", "plain text, no gzip", true, 2,
         "QCERT error 0xE1718009 - Unable to get gzip file header. Rule 1. Archive '" +
             (in / "plain.gz").string() + "': the data do not begin with a gzip header\r\n"},
        {"cut.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c", 12), true, 2,
         "QCERT error 0xFFFFFFFB - "},
    };
    // The fixed cases are copied into a vector so that the refused names can be added: 8 cases
    // plus 5 names in 2 formats make 18.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Names that a reader could take for a path, that break lines or are not UTF-8 are stored
    // neither as an entry name nor as the name of a gzip file.
    for (const std::string name : {"..\\..\\evil.txt", "back\\sl.txt", "line\nfeed.txt",
                                   "esc\x1B[31m.txt", "cp1251 \xCF\xF0\xE8.txt"}) {
        for (const int zipFile : {1, 2}) {
            // The log shows the name in escaped form, while the file on disk keeps the raw one, so
            // the expected record is built from shown and the file from name.
            const std::string shown = platform::EscapeControls(name);
            all.push_back({name, "refused", false, zipFile,
                           "Error 0x40024 - Archived data writing to file failure. Rule 1. "
                           "Archive '" +
                               out.string() + "/" + shown + (zipFile == 2 ? ".gz" : ".zip") +
                               "': entry '" + shown +
                               "': the name may not be stored in an archive: it holds a "
                               "separator, a control character or bytes that are not UTF-8\r\n"});
        }
    }
    for (const auto& c : all) {
        SCOPED_TRACE(platform::EscapeControls(c.name) + " ZipFile " + std::to_string(c.zipFile));
        Clear();
        // Without a fresh log, a record from an earlier case could satisfy the check; the two
        // cases for empty.txt expect the same text.
        fs::remove_all(logs);
        fs::create_directories(logs);
        Write(in / c.name, c.bytes);
        const uint32_t rc = c.unarchive
                                ? Unarchive({c.name}, c.zipFile, c.zipFile == 2 ? "gz" : "zip")
                                : Archive({c.name}, c.zipFile, c.zipFile == 2 ? "gz" : "zip");
        // The return value stays 0 when a file fails. The failure shows in the error folder and in
        // the log, which the following lines check.
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(Read(err / c.name), c.bytes);
        EXPECT_THAT(Names(out), IsEmpty());
        EXPECT_THAT(Names(in), IsEmpty());
        EXPECT_THAT(ErrorsLog(), HasSubstr(c.record));
    }
}

// UNAR of a gzip file takes every member, as gunzip does: the content whole, or the file in
// the error folder with a record that says where it is damaged, and no output.
TEST_F(ArchiveOpsTest, UnarchivingAGzipFileTakesAllItsMembers) {
    for (const auto& input : test::GzipInputs(test::MakeData(11000, 1), test::MakeData(40000, 2))) {
        SCOPED_TRACE(input.what);
        Clear();
        fs::remove_all(logs);
        fs::create_directories(logs);
        Write(in / "f.gz", input.bytes);
        ASSERT_EQ(Unarchive({"f.gz"}, 2, "gz"), 0u);
        EXPECT_THAT(Names(in), IsEmpty());
        // An empty why marks an input that must unpack whole, with nothing in the errors log;
        // otherwise why is the text expected after the archive's name.
        if (input.why.empty()) {
            EXPECT_EQ(ErrorsLog(), "");
            EXPECT_TRUE(test::SameBytes(Read(out / "f"), input.content));
            continue;
        }
        // Damage may lie in a later member, after earlier ones have been unpacked, so this makes
        // sure that no partial output stays behind.
        EXPECT_THAT(Names(out), IsEmpty());
        EXPECT_EQ(Read(err / "f.gz"), input.bytes);
        EXPECT_THAT(ErrorsLog(), HasSubstr(". Rule 1. Archive '" + (in / "f.gz").string() +
                                           "': " + input.why + "\r\n"));
        // The operations log must not claim success for a damaged file, even if some of its
        // members could be read.
        EXPECT_EQ(OperationsLog().find("| Success |"), std::string::npos);
    }
}

}  // namespace
}  // namespace daskel::handler::testing
