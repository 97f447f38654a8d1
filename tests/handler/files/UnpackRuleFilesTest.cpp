// UNPK as the worker calls it: the tree an archive makes, every name that must not reach
// outside the output folder, conflicts, and an archive extracted whole or not at all.
#include <minizip/zip.h>

#include <fstream>

#include "FilesTestSupport.h"
#include "platform/Unicode.h"

namespace daskel::handler::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Entry {
    std::string name;  // stored as it stands
    std::string data;
};

// An archive made with minizip itself, so that any stored name can be had.
void MakeZip(const fs::path& path, const std::vector<Entry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& e : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                        Z_DEFLATED, 6, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())),
                  ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

class UnpackOpsTest : public FileOpsTest {
  protected:
    uint32_t Unpack(std::vector<std::string> files) {
        return UnpackRuleFiles(files, 0, profile, logs, profileName);
    }
};

TEST_F(UnpackOpsTest, ExtractsTheTreeBelowTheOutputFolder) {
    MakeZip(in / "a.zip", {{"docs/", ""},
                           {"docs/readme.txt", "read me"},
                           {"/lead.txt", "leading separator"},
                           {"win\\sub\\w.txt", "windows separators"},
                           {"top.txt", test::MakeData(700000)},
                           {"empty/", ""}});
    const std::string size = std::to_string(fs::file_size(in / "a.zip"));
    fs::create_directories(out / "docs");
    Write(out / "docs" / "other.txt", "kept");
    Write(in / "b.zip.xtp", "another task's");
    MakeZip(in / "none.zip", {});
    ASSERT_EQ(Unpack({"a.zip", "b.zip.xtp", "none.zip"}), 0u);
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"docs/", "docs/other.txt", "docs/readme.txt",
                                                   "empty/", "lead.txt", "top.txt", "win/",
                                                   "win/sub/", "win/sub/w.txt"}));
    EXPECT_EQ(Read(out / "docs" / "readme.txt"), "read me");
    EXPECT_EQ(Read(out / "docs" / "other.txt"), "kept");
    EXPECT_TRUE(test::SameBytes(Read(out / "top.txt"), test::MakeData(700000)));
    EXPECT_EQ(Names(in), std::vector<std::string>{"b.zip.xtp"});
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0], HasSubstr("| Success | Rule 1. Unpacking files from archive '" +
                                      (in / "a.zip").string() + "' (size: " + size +
                                      ") to directory '" + out.string() + "' (unpacked files: 4)"));
    EXPECT_THAT(records[1], HasSubstr("' (unpacked files: 0)"));
}

// Bytes this process has read so far.
uint64_t BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

// An archive of many small files is read about once: the central directory and the entries it
// names are two places, and going from one to the other does not read either again.
TEST_F(UnpackOpsTest, AnArchiveOfManySmallFilesIsReadAboutOnce) {
    std::vector<Entry> entries;
    for (int i = 0; i < 500; ++i) {
        entries.push_back({"f" + std::to_string(i) + ".txt", test::MakeData(2000 + i)});
    }
    MakeZip(in / "many.zip", entries);
    const uint64_t size = fs::file_size(in / "many.zip");
    const uint64_t before = BytesRead();

    ASSERT_EQ(Unpack({"many.zip"}), 0u);

    const uint64_t read = BytesRead() - before;
    EXPECT_LT(read, 2 * size) << read << " bytes read of an archive of " << size;
    ASSERT_EQ(Names(out).size(), entries.size());
    EXPECT_EQ(Read(out / "f499.txt"), entries.back().data);
}

// Names that would reach outside the output folder fail the archive; what it wrote before
// (files and folders) is removed and nothing appears outside.
TEST_F(UnpackOpsTest, NamesThatLeaveTheOutputFolderFailTheWholeArchive) {
    const std::string names[] = {"../x", "a/../../x", "a//b", "..\\x", "./..", "b/.", "."};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        MakeZip(in / "bad.zip", {{"first.txt", "1"}, {"made/second.txt", "2"}, {name, "escaped"}});
        ASSERT_EQ(Unpack({"bad.zip"}), 0u);
        EXPECT_THAT(Tree(out), IsEmpty());
        EXPECT_TRUE(Exists(err / "bad.zip"));
        EXPECT_FALSE(Exists(Dir() / "x"));
        EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x40020 - Archived data file opening failure"));
        fs::remove(err / "bad.zip");
    }
}

// A "." part names the folder it is in: dropped, as the archivers that pack a folder from
// within write it ("./", "./a.txt"). (A file named "." is no file: refused above.)
TEST_F(UnpackOpsTest, DotPartsAreDropped) {
    MakeZip(in / "dots.zip", {{"./", ""},
                              {"./a.txt", "a"},
                              {"./sub/", ""},
                              {"./sub/./b.txt", "b"},
                              {".\\win\\.\\c.txt", "c"},
                              {"d/./", ""}});
    ASSERT_EQ(Unpack({"dots.zip"}), 0u) << ErrorsLog();
    EXPECT_EQ(ErrorsLog(), "");
    EXPECT_EQ(Tree(out),
              (std::vector<std::string>{"a.txt", "d/", "sub/", "sub/b.txt", "win/", "win/c.txt"}));
    EXPECT_EQ(Read(out / "sub" / "b.txt"), "b");
    EXPECT_THAT(Records().back(), HasSubstr("(unpacked files: 3)"));
}

// A link in the output folder is never followed: it stands in the way like a file.
TEST_F(UnpackOpsTest, ALinkedFolderIsAConflictNotAWayOut) {
    const fs::path outside = Dir() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, out / "docs");
    MakeZip(in / "a.zip", {{"docs/x.txt", "x"}});
    ASSERT_EQ(Unpack({"a.zip"}), 0u);
    EXPECT_THAT(Names(outside), IsEmpty());
    EXPECT_TRUE(Exists(err / "a.zip"));
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("QCERT error 0xE171800D - Name conflict between unpacking directory and "
                          "existing file was occurred. Rule 1. Creating directory '" +
                          (out / "docs").string() + "'"));

    profile.RenameConfFiles = 1;
    ScopedRandom random({0x1234abcd});
    fs::rename(err / "a.zip", in / "a.zip");
    ASSERT_EQ(Unpack({"a.zip"}), 0u);
    EXPECT_THAT(Names(outside), IsEmpty());
    EXPECT_EQ(Read(out / "docs~1234abcd" / "x.txt"), "x");
    // A later archive finds the conflict folder made for the first.
    ScopedRandom other({0x99});
    MakeZip(in / "b.zip", {{"docs/y.txt", "y"}});
    ASSERT_EQ(Unpack({"b.zip"}), 0u);
    EXPECT_EQ(Read(out / "docs~1234abcd" / "y.txt"), "y");
}

// An entry whose data are longer or shorter than its stated size, or whose checksum is wrong,
// in both of its headers (headers that disagree fail as unreadable before that).
TEST_F(UnpackOpsTest, EntriesThatLieAreRefused) {
    const auto lie = [&](const std::string& name, size_t field, uint32_t value) {
        std::string bytes = Read(in / name);
        const size_t local = bytes.rfind("PK\x03\x04");
        const size_t central = bytes.rfind("PK\x01\x02");
        test::PutU32(bytes, local + field, value);
        test::PutU32(bytes, central + field + 2, value);
        Write(in / name, bytes);
    };
    MakeZip(in / "size.zip", {{"first.txt", "first"}, {"lies.txt", std::string(5000, 'a')}});
    lie("size.zip", 22, 50);  // the uncompressed size
    MakeZip(in / "short.zip", {{"first.txt", "first"}, {"short.txt", std::string(5000, 'b')}});
    lie("short.zip", 22, 6000);
    MakeZip(in / "crc.zip", {{"crc.txt", "checksum"}});
    lie("crc.zip", 14, 0xDEADBEEF);
    MakeZip(in / "disagree.zip", {{"d.txt", "headers"}});
    std::string bytes = Read(in / "disagree.zip");
    test::PutU32(bytes, bytes.rfind("PK\x01\x02") + 16, 1);
    Write(in / "disagree.zip", bytes);
    ASSERT_EQ(Unpack({"size.zip", "short.zip", "crc.zip", "disagree.zip"}), 0u);
    EXPECT_THAT(Tree(out), IsEmpty());
    EXPECT_EQ(Names(err),
              (std::vector<std::string>{"crc.zip", "disagree.zip", "short.zip", "size.zip"}));
    EXPECT_THAT(Names(in), IsEmpty());
    const std::string errors = ErrorsLog();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 4);
    EXPECT_THAT(errors, HasSubstr("Error 0x40027 - Data unarchivation failure"));
    EXPECT_THAT(errors, HasSubstr("Error 0x40020 - Archived data file opening failure"));
    EXPECT_EQ(errors.find("Error 0x40020"), errors.rfind("Error 0x40020"));
}

// Each refusal says which rule, archive and entry, and why, rather than the same line for
// every cause; the logs stay UTF-8 whatever the entry's name.
TEST_F(UnpackOpsTest, EveryRefusalSaysWhichArchiveEntryAndWhy) {
    // Both headers of the archive's last entry changed alike.
    const auto change = [&](const std::string& name, size_t field, uint16_t value) {
        std::string bytes = Read(in / name);
        for (const size_t at :
             {bytes.rfind("PK\x03\x04") + field, bytes.rfind("PK\x01\x02") + field + 2}) {
            bytes[at] = static_cast<char>(value & 0xFF);
            bytes[at + 1] = static_cast<char>(value >> 8);
        }
        Write(in / name, bytes);
    };
    MakeZip(in / "hostile.zip", {{"first.txt", "1"}, {"../up.txt", "escaped"}});
    MakeZip(in / "encrypted.zip", {{"first.txt", "1"}, {"secret.txt", "locked"}});
    change("encrypted.zip", 6, 1);  // flag bit 0
    MakeZip(in / "method.zip", {{"first.txt", "1"}, {"bzip2.txt", "other method"}});
    change("method.zip", 8, 12);
    MakeZip(in / "crc.zip", {{"first.txt", "1"}, {"crc.txt", "checksum"}});
    std::string bytes = Read(in / "crc.zip");
    test::PutU32(bytes, bytes.rfind("PK\x03\x04") + 14, 0xDEADBEEF);
    test::PutU32(bytes, bytes.rfind("PK\x01\x02") + 16, 0xDEADBEEF);
    Write(in / "crc.zip", bytes);
    test::ManyEntryZip more;
    more.entries = 3;
    more.count16 = 2;
    Write(in / "count.zip", test::MakeManyEntryZip(more));
    Write(in / "text.zip", "plain text");
    const std::vector<std::string> archives = {"count.zip",   "crc.zip",    "encrypted.zip",
                                               "hostile.zip", "method.zip", "text.zip"};
    ASSERT_EQ(Unpack(archives), 0u);

    EXPECT_THAT(Tree(out), IsEmpty());
    EXPECT_EQ(Names(err), archives);
    const auto line = [&](const std::string& code, const std::string& archive,
                          const std::string& why) {
        return code + ". Rule 1. Archive '" + (in / archive).string() + "': " + why + "\r\n";
    };
    const std::string opening = "Error 0x40020 - Archived data file opening failure";
    const std::string errors = ErrorsLog();
    EXPECT_THAT(errors, HasSubstr(line(opening, "count.zip",
                                       "the central directory holds 3 entries where the archive "
                                       "states 2")));
    EXPECT_THAT(errors, HasSubstr(line("Error 0x40027 - Data unarchivation failure", "crc.zip",
                                       "entry 'crc.txt': its checksum does not match")));
    EXPECT_THAT(errors,
                HasSubstr(line(opening, "encrypted.zip", "entry 'secret.txt': it is encrypted")));
    EXPECT_THAT(errors, HasSubstr(line(opening, "hostile.zip",
                                       "entry '../up.txt': its name is no safe path (an "
                                       "empty, '..' or NUL part)")));
    EXPECT_THAT(errors, HasSubstr(line(opening, "method.zip",
                                       "entry 'bzip2.txt': its compression method 12 (bzip2) is "
                                       "not supported (only stored and deflated data are read)")));
    EXPECT_THAT(errors, HasSubstr(line(opening, "text.zip",
                                       "no end of central directory record, not a ZIP archive")));
    EXPECT_TRUE(platform::IsValidUtf8(errors));
    EXPECT_TRUE(platform::IsValidUtf8(OperationsLog()));
}

TEST_F(UnpackOpsTest, OccupiedNamesFailTheArchiveOrTakeConflictFreeNames) {
    fs::create_directories(out / "docs");
    Write(out / "docs" / "readme.txt", "old");
    MakeZip(in / "a.zip", {{"one.txt", "1"}, {"docs/readme.txt", "new"}});
    ASSERT_EQ(Unpack({"a.zip"}), 0u);
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"docs/", "docs/readme.txt"}));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x50 - "));
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("Rule 1. Create file " + (out / "docs" / "readme.txt").string()));

    profile.RenameConfFiles = 1;
    ScopedRandom random({0xabc, 0xdef});
    fs::rename(err / "a.zip", in / "a.zip");
    MakeZip(in / "twice.zip", {{"t.txt", "first"}, {"t.txt", "second"}});
    ASSERT_EQ(Unpack({"a.zip", "twice.zip"}), 0u);
    EXPECT_EQ(Read(out / "docs" / "readme.txt"), "old");
    EXPECT_EQ(Read(out / "docs" / "readme~abc.txt"), "new");
    EXPECT_EQ(Read(out / "t.txt"), "first");
    EXPECT_EQ(Read(out / "t~def.txt"), "second");
    EXPECT_THAT(Names(in), IsEmpty());
}

// A file named like a needed folder.
TEST_F(UnpackOpsTest, AFileInPlaceOfAFolder) {
    Write(out / "docs", "a file");
    MakeZip(in / "a.zip", {{"docs/readme.txt", "r"}});
    ASSERT_EQ(Unpack({"a.zip"}), 0u);
    EXPECT_EQ(Names(out), std::vector<std::string>{"docs"});
    EXPECT_THAT(ErrorsLog(), HasSubstr("QCERT error 0xE171800D"));
}

// The third of five entries cannot be written (larger than the process may write): the two
// before it are removed, and the folders made for them, but not one that was there before;
// the archive goes to the error folder.
TEST_F(UnpackOpsTest, AFailedEntryTakesTheWrittenOnesBack) {
    fs::create_directories(out / "there");
    MakeZip(in / "a.zip", {{"there/d/e/one", "1"},
                           {"d/two", "2"},
                           {"d/big", test::MakeData(300000)},
                           {"d/four", "4"},
                           {"d/five", "5"}});
    EXPECT_EQ(WithFileSizeLimit(200000, [&] { return Unpack({"a.zip"}); }), 0);
    EXPECT_EQ(Tree(out), std::vector<std::string>{"there/"});
    EXPECT_TRUE(Exists(err / "a.zip"));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Rule 1. Write into file " + (out / "d" / "big").string()));
}

// Names as other archivers store them: UTF-8 under the flag (Python's zipfile), an OEM name
// with the Unicode path field beside it (tools of the other platform), raw UTF-8 from a Unix
// host (Info-ZIP's zip on Linux), and an OEM name alone in either edition's page.
TEST_F(UnpackOpsTest, NamesOfOtherArchivers) {
    const std::string report = "Отчёт за май";
    ASSERT_EQ(test::Python(in, R"(
import struct, zipfile, zlib
report = "Отчёт за май"
with zipfile.ZipFile("flag.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(report + " (flag).txt", b"flag")

class Oem(zipfile.ZipInfo):
    # The name in an OEM page and without the flag, as tools of the other platform store it.
    def _encodeFilenameFlags(self):
        return self.filename.encode(self.page), self.flag_bits

def oem(archive, page, name, unicodeField):
    info = Oem(name, date_time=(2024, 3, 5, 12, 0, 0))
    info.page = page
    info.create_system = 0
    info.compress_type = zipfile.ZIP_DEFLATED
    if unicodeField:
        body = struct.pack("<BI", 1, zlib.crc32(name.encode(page))) + name.encode("utf-8")
        info.extra = struct.pack("<HH", 0x7075, len(body)) + body
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr(info, page.encode())

oem("field.zip", "cp866", report + " (field).txt", True)
oem("cp866.zip", "cp866", report + " (cp866).txt", False)
oem("cp437.zip", "cp437", "café (cp437).txt", False)
)"),
              0);
    Write(Dir() / (report + " (unix).txt"), "unix");
    ASSERT_EQ(Shell("cd " + Quote(Dir()) + " && zip -q " + Quote(in / "unix.zip") + " " +
                    Quote(report + " (unix).txt")),
              0);
    // Made on Unix, without the flag: the bytes are the name.
    const std::string unix = Read(in / "unix.zip");
    ASSERT_EQ(test::CentralFlags(unix) & 0x0800, 0);
    ASSERT_EQ(test::GetU16(unix, test::CentralHeader(unix) + 4) >> 8, 3);

    ASSERT_EQ(Unpack({"flag.zip", "field.zip", "unix.zip", "cp437.zip"}), 0u);
    platform::SetEdition(platform::Edition::Russian);
    ASSERT_EQ(Unpack({"cp866.zip"}), 0u);
    EXPECT_THAT(Names(in), IsEmpty()) << ErrorsLog();
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"café (cp437).txt", report + " (cp866).txt",
                                                   report + " (field).txt", report + " (flag).txt",
                                                   report + " (unix).txt"}));
    EXPECT_EQ(Read(out / (report + " (field).txt")), "cp866");
    EXPECT_EQ(Read(out / (report + " (unix).txt")), "unix");
}

TEST_F(UnpackOpsTest, AnOverlongNameIsRefusedWithItsCode) {
    MakeZip(in / "a.zip", {{std::string(300, 'n') + ".txt", "x"}});
    ASSERT_EQ(Unpack({"a.zip"}), 0u);
    EXPECT_THAT(Tree(out), IsEmpty());
    EXPECT_TRUE(Exists(err / "a.zip"));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0xCE - "));
}

}  // namespace
}  // namespace daskel::handler::testing
