// Archives and codecs through the running handler, beside the system's own archivers: what
// Info-ZIP's zip, 7z, bsdtar and Python's zipfile write unpacks whole; what every careful
// reader refuses (records that share or overlap entries or the central directory, a local
// name other than the central one, data past the archive's end, a part of a split archive, an
// unsupported method, Base64 cut short, a name no archive may store) is refused in every
// operation that meets it, with a record that names the rule, the archive, the entry and the
// reason, and leaves nothing of its own in the output folder.
#include <gtest/gtest.h>

#include <map>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"
#include "TestTsa.h"
#include "platform/Text.h"
#include "tests/handler/support/ArchiveTestSupport.h"

namespace daskel::e2e {
namespace {

using handler::test::MakeRecordsZip;
using handler::test::Quote;
using handler::test::Shell;
using handler::test::ZipRecord;
using zorp1test::TestPki;

std::string Subject(const std::string& id) {
    return TestPki::Get().Identity(id).subject;
}

// Everything below folder, folders too ("sub/"), sorted.
std::vector<std::string> Everything(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        names.push_back(fs::relative(entry.path(), folder).string() +
                        (entry.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A folder's files and their contents.
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& name : Tree(folder)) {
        contents[name] = ReadBytes(folder / name);
    }
    return contents;
}

// Whether a local header of the archive says a data descriptor follows its data.
bool HasDataDescriptors(const fs::path& zip) {
    const std::string bytes = ReadBytes(zip);
    for (size_t at = bytes.find("PK\x03\x04"); at != std::string::npos && at + 8 <= bytes.size();
         at = bytes.find("PK\x03\x04", at + 4)) {
        if ((handler::test::GetU16(bytes, at + 6) & 8) != 0) {
            return true;
        }
    }
    return false;
}

// The Info-ZIP, 7z, bsdtar and Python archives of a tree (files, a folder of its own, an empty
// one, a Cyrillic name) unpack whole through UNPK; their one-file archives through UNAR and,
// encrypted by openssl, through DECR's unpacking.
TEST(ArchiveRefusalsEndToEnd, ArchivesOfOtherArchiversUnpackWhole) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    const RuleFolders unarchive = box.AddRule({.operation = "UNAR", .zipFile = 1});
    const RuleFolders decrypt =
        box.AddRule({.operation = "DECR", .csProfile = "E2E RSA", .zipFile = 1});

    const fs::path tree = box.Root() / "tree";
    fs::create_directories(tree / "sub");
    fs::create_directories(tree / "empty");
    WriteBytes(tree / "a.txt", "alpha\n");
    WriteBytes(tree / "sub" / "b.bin", Pattern(150000, 1));
    WriteBytes(tree / "Отчёт за май.txt", std::string(20000, 'r'));
    const fs::path one = box.Root() / "one";
    fs::create_directories(one);
    const std::string oneContent = Pattern(100000, 2);
    WriteBytes(one / "one.bin", oneContent);

    const fs::path made = box.Root() / "made";
    fs::create_directories(made);
    const auto in = [&](const fs::path& folder, const std::string& command) {
        return Shell("cd " + Quote(folder) + " && " + command);
    };
    const std::string python = R"(import os, sys, zipfile
# Streamed into a pipe, entries are written as they come, each with a data descriptor.
streamed = sys.argv[1] == "-"
with zipfile.ZipFile(sys.stdout.buffer if streamed else sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in sorted(os.walk(".")):
        for d in sorted(dirs):
            z.write(os.path.join(folder, d)[2:])
        for f in sorted(files):
            name = os.path.join(folder, f)[2:]
            if streamed:
                with open(name, "rb") as source, z.open(name, "w") as entry:
                    entry.write(source.read())
            else:
                z.write(name)
)";
    WriteBytes(made / "pack.py", python);
    const std::string pack = "python3 " + Quote(made / "pack.py") + " ";
    // Tree archives for UNPK, one-file archives for UNAR and DECR.
    const std::map<std::string, std::string> trees = {
        {"infozip.zip", "zip -q -r " + Quote(made / "infozip.zip") + " ."},
        {"infozip-streamed.zip", "zip -q -r - . | cat > " + Quote(made / "infozip-streamed.zip")},
        {"7z.zip", "7z a -tzip " + Quote(made / "7z.zip") + " . > /dev/null"},
        {"bsdtar-dot.zip", "bsdtar -a -cf " + Quote(made / "bsdtar-dot.zip") + " ."},
        {"bsdtar.zip", "bsdtar --format zip -cf " + Quote(made / "bsdtar.zip") + " *"},
        {"python.zip", pack + Quote(made / "python.zip")},
        {"python-streamed.zip", pack + "- | cat > " + Quote(made / "python-streamed.zip")},
    };
    const std::map<std::string, std::string> ones = {
        {"one-infozip.zip", "zip -q " + Quote(made / "one-infozip.zip") + " one.bin"},
        {"one-infozip-streamed.zip",
         "cat one.bin | zip -q - - | cat > " + Quote(made / "one-infozip-streamed.zip")},
        {"one-7z.zip", "7z a -tzip " + Quote(made / "one-7z.zip") + " one.bin > /dev/null"},
        {"one-bsdtar.zip",
         "bsdtar --format zip -cf " + Quote(made / "one-bsdtar.zip") + " one.bin"},
        {"one-python.zip", pack + "- | cat > " + Quote(made / "one-python.zip")},
    };
    std::map<std::string, RuleFolders> unpack;  // a rule of its own for each tree
    for (const auto& [name, command] : trees) {
        ASSERT_EQ(in(tree, command), 0) << name;
        unpack[name] = box.AddRule({.operation = "UNPK"});
        fs::copy_file(made / name, unpack[name].in / name);
    }
    for (const auto& [name, command] : ones) {
        ASSERT_EQ(in(one, command), 0) << name;
        fs::copy_file(made / name, unarchive.in / name);
        OpensslEncrypt(made / name, decrypt.in / (name + ".p7e"), "rsa-both", false, box.Root());
    }
    // The forms that matter are there: "./" names, data descriptors.
    ASSERT_NE(ReadBytes(made / "bsdtar-dot.zip").find("./sub/b.bin"), std::string::npos);
    for (const auto* streamed : {"infozip-streamed.zip", "python-streamed.zip",
                                 "one-infozip-streamed.zip", "one-python.zip"}) {
        ASSERT_TRUE(HasDataDescriptors(made / streamed)) << streamed;
    }

    box.Start();
    const size_t count = trees.size() + 2 * ones.size();
    ASSERT_TRUE(box.WaitForRecords(count)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();
    EXPECT_TRUE(box.FailureRecords().empty()) << box.ErrorsLog();

    // Each archive's tree whole, its empty folder too.
    const std::map<std::string, std::string> expected = Contents(tree);
    for (const auto& [name, folders] : unpack) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Names(folders.in).empty());
        EXPECT_TRUE(Names(folders.error).empty());
        EXPECT_TRUE(Contents(folders.out) == expected)
            << ::testing::PrintToString(Tree(folders.out));
        EXPECT_TRUE(fs::is_directory(folders.out / "empty"));
    }
    for (const auto& [name, command] : ones) {
        SCOPED_TRACE(name);
        const std::string stem = name.substr(0, name.size() - 4);
        EXPECT_TRUE(ReadBytes(unarchive.out / stem) == oneContent);
        EXPECT_TRUE(ReadBytes(decrypt.out / stem) == oneContent);
    }
    EXPECT_TRUE(Names(unarchive.error).empty());
    EXPECT_TRUE(Names(decrypt.error).empty());
}

// What a careful reader refuses, in every operation that reads it: the input in the error
// folder, a record naming the rule, the archive, the entry (both, where two are at odds) and
// the reason after the code of the operation's Part, and nothing of it in the output folder,
// folders included. Base64 cut short is refused as `base64 -d` refuses it, while the forms
// the decoder has always read are read still.
TEST(ArchiveRefusalsEndToEnd, RefusalsNameTheRuleTheArchiveTheEntryAndTheReason) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    const RuleFolders unpack = box.AddRule({.operation = "UNPK"});
    const RuleFolders unarchive = box.AddRule({.operation = "UNAR", .zipFile = 1});
    const RuleFolders decrypt =
        box.AddRule({.operation = "DECR", .csProfile = "E2E RSA", .zipFile = 1});
    const RuleFolders sealed =
        box.AddRule({.operation = "DCCX", .csProfile = "E2E RSA", .zipFile = 1});
    const RuleFolders decode = box.AddRule({.operation = "B64D"});
    // A folder of the output that is not the archives' own stays as it is.
    fs::create_directories(unpack.out / "kept");
    WriteBytes(unpack.out / "kept" / "k.txt", "kept");

    const fs::path work = box.Root() / "work";
    fs::create_directories(work);
    const auto made = [&](const std::string& command) {
        return Shell("cd " + Quote(work) + " && " + command);
    };
    WriteBytes(work / "one.bin", Pattern(200000, 3));
    ASSERT_EQ(made("zip -q -s 64k split.zip one.bin"), 0);
    ASSERT_TRUE(fs::exists(work / "split.z01"));
    std::string prose;
    for (int i = 0; prose.size() < 100000; ++i) {
        prose += "line " + std::to_string(i) + " of a text that packs well\n";
    }
    WriteBytes(work / "one.txt", prose);
    ASSERT_EQ(made("7z a -tzip -mm=Deflate64 deflate64.zip one.txt > /dev/null"), 0);
    const std::string deflate64 = ReadBytes(work / "deflate64.zip");
    ASSERT_EQ(handler::test::GetU16(deflate64, 8), 9) << "the method of its entry";

    // A bomb: 40 records over one 16 MiB entry of a few kilobytes.
    std::vector<ZipRecord> bomb = {
        {.name = "0.bin", .data = std::string(16 << 20, '\0'), .deflated = true}};
    for (int i = 1; i < 40; ++i) {
        bomb.push_back({.name = std::to_string(i) + ".bin", .sharedWith = 0});
    }
    const std::string mismatch =
        MakeRecordsZip({{.name = "good.txt", .data = "payload", .localName = "evil.txt"}});
    const std::string twoForOne =
        MakeRecordsZip({{.name = "a.bin", .data = std::string(1 << 20, 'a'), .deflated = true},
                        {.name = "b.bin", .sharedWith = 0}});
    const std::string pastEnd =
        MakeRecordsZip({{.name = "a.txt", .data = "alpha", .statedExtra = 1000}});

    struct Case {
        const RuleFolders* rule;
        std::string name;
        std::string bytes;  // as dropped (encrypted for DECR and DCCX)
        std::string line;   // the failure's line after "<time> | ", %in: the input's path
    };
    const std::string opening = "Error 0x40020 - Archived data file opening failure. ";
    const std::string corrupt = "Error 0x700 - Zipfile is corrupt or not a zipfile. ";
    const auto archive = [](int rule) {
        return "Rule " + std::to_string(rule) + ". Archive '%in': ";
    };
    const auto unarchiving = [](int rule) {
        return "Rule " + std::to_string(rule) + ". Unarchiving file '%in' (size: %size): ";
    };
    const std::string names = "entry 'good.txt': its local header names it 'evil.txt'";
    const std::string shared =
        "entry 'b.bin': its local header and data are those of entry 'a.bin' as well (a zip bomb)";
    const std::string method =
        "entry 'one.txt': its compression method 9 (Deflate64) is not supported (only stored and "
        "deflated data are read)";
    std::vector<Case> cases = {
        {&unpack, "bomb.zip", MakeRecordsZip(bomb),
         opening + archive(1) +
             "entry '1.bin': its local header and data are those of entry '0.bin' as well (a zip "
             "bomb)"},
        {&unpack, "inside.zip",
         MakeRecordsZip(
             {{.name = "outer.bin"}, {.name = "inner.txt", .data = "inner", .insideOf = 0}}),
         opening + archive(1) +
             "entry 'inner.txt': its local header and data overlap those of entry 'outer.bin' (a "
             "possible zip bomb)"},
        {&unpack, "into-directory.zip",
         MakeRecordsZip({{.name = "a.txt", .data = "alpha"},
                         {.name = "b.txt", .data = "beta", .statedExtra = 20}}),
         opening + archive(1) +
             "entry 'b.txt': its local header and data overlap the central directory"},
        {&unpack, "names.zip",
         MakeRecordsZip({{.name = "docs/a.txt", .data = "alpha"},
                         {.name = "docs/deep/b.txt", .data = "beta"},
                         {.name = "kept/new.txt", .data = "new"},
                         {.name = "good.txt", .data = "payload", .localName = "evil.txt"}}),
         opening + archive(1) + names},
        {&unpack, "past-end.zip",
         MakeRecordsZip({{.name = "a.txt", .data = "alpha"},
                         {.name = "b.txt", .data = "beta", .statedExtra = 1 << 20}}),
         opening + archive(1) +
             "entry 'b.txt': its local header and data reach past the end of the archive"},
        {&unpack, "split.zip", ReadBytes(work / "split.zip"),
         opening + archive(1) +
             "it is one part of an archive split over several files, which is not read"},
        {&unpack, "deflate64.zip", deflate64, opening + archive(1) + method},
        {&unpack, "up.zip", MakeRecordsZip({{.name = "sub/../../up.txt", .data = "up"}}),
         opening + archive(1) +
             "entry 'sub/../../up.txt': its name is no safe path (an empty, '..' or NUL part)"},
        {&unarchive, "names.zip", mismatch, opening + archive(2) + names},
        {&unarchive, "two-for-one.zip", twoForOne, opening + archive(2) + shared},
        {&unarchive, "into-directory.zip",
         MakeRecordsZip({{.name = "a.txt", .data = "alpha", .statedExtra = 20}}),
         opening + archive(2) +
             "entry 'a.txt': its local header and data overlap the central directory"},
        {&unarchive, "past-end.zip", pastEnd,
         opening + archive(2) +
             "entry 'a.txt': its local header and data reach past the end of the archive"},
        {&unarchive, "deflate64.zip", deflate64,
         "Error 0x40027 - Data unarchivation failure. " + archive(2) + method},
        {&decrypt, "names.zip.p7e", mismatch, corrupt + unarchiving(3) + names},
        {&decrypt, "two-for-one.zip.p7e", twoForOne, corrupt + unarchiving(3) + shared},
        {&decrypt, "deflate64.zip.p7e", deflate64, corrupt + unarchiving(3) + method},
        {&sealed, "names.zip.p7e", mismatch, corrupt + unarchiving(4) + names},
        {&sealed, "deflate64.zip.p7e", deflate64, corrupt + unarchiving(4) + method},
    };
    for (auto& c : cases) {
        if (c.rule == &decrypt || c.rule == &sealed) {
            WriteBytes(work / "plain", c.bytes);
            OpensslEncrypt(work / "plain", work / "encrypted", "rsa-both", false, box.Root());
            c.bytes = ReadBytes(work / "encrypted");
        }
    }
    // Base64 of 1,000 bytes as base64 writes it, cut short, and with one character of its
    // last group left.
    WriteBytes(work / "thousand", Pattern(1000, 4));
    ASSERT_EQ(made("base64 -w 76 thousand > thousand.b64"), 0);
    std::string text = ReadBytes(work / "thousand.b64");
    text.pop_back();  // the line feed base64 ends with
    const std::string incomplete =
        "QCERT error 0xFFFFFFF8 - Illegal Base64 format. Rule 5. File "
        "'%in': the Base64 text ends inside a group of four characters, "
        "the one that begins at offset ";
    cases.push_back({&decode, "cut.b64", text.substr(0, 500), incomplete + "498"});
    cases.push_back(
        {&decode, "one-left.b64", text.substr(0, text.size() - 3), incomplete + "1349"});
    for (const auto* refused : {"cut.b64", "one-left.b64"}) {
        WriteBytes(work / refused, cases[cases.size() - (refused[0] == 'c' ? 2 : 1)].bytes);
        EXPECT_NE(made("base64 -d " + std::string(refused) + " > /dev/null"), 0) << refused;
    }
    // What the decoder has always read: other line lengths, CR LF, armour lines.
    ASSERT_EQ(made("base64 -w 64 thousand > lines64.b64"), 0);
    std::string crlf;
    for (const char c : ReadBytes(work / "thousand.b64")) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    const std::map<std::string, std::string> read = {
        {"lines64.b64", ReadBytes(work / "lines64.b64")},
        {"crlf.b64", crlf},
        {"armour.b64",
         "-----BEGIN DATA-----\n" + ReadBytes(work / "lines64.b64") + "-----END DATA-----\n"},
    };

    for (const auto& c : cases) {
        WriteBytes(c.rule->in / c.name, c.bytes);
    }
    for (const auto& [name, bytes] : read) {
        WriteBytes(decode.in / name, bytes);
    }
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(cases.size() + read.size()))
        << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();

    const std::string errors = box.ErrorsLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule->in.filename().string() + " " + c.name);
        EXPECT_TRUE(ReadBytes(c.rule->error / c.name) == c.bytes);
        std::string line = "<time> | " + c.line + "\r\n";
        line.replace(line.find("%in"), 3, (c.rule->in / c.name).string());
        if (const size_t at = line.find("%size"); at != std::string::npos) {
            line.replace(at, 5, std::to_string(c.bytes.size()));
        }
        EXPECT_NE(errors.find(line), std::string::npos) << line << "\n" << errors;
    }
    for (const auto* rule : {&unpack, &unarchive, &decrypt, &sealed}) {
        EXPECT_TRUE(Names(rule->in).empty()) << rule->in;
    }
    // Nothing of a refused archive in the output, not even the folders it began to make.
    EXPECT_EQ(Everything(unpack.out), (std::vector<std::string>{"kept/", "kept/k.txt"}));
    for (const auto* rule : {&unarchive, &decrypt, &sealed}) {
        EXPECT_TRUE(Everything(rule->out).empty()) << rule->out;
    }
    EXPECT_EQ(Names(decode.out), (std::vector<std::string>{"armour", "crlf", "lines64"}));
    for (const auto& [name, bytes] : read) {
        const std::string stem = name.substr(0, name.size() - 4);
        EXPECT_TRUE(ReadBytes(decode.out / stem) == ReadBytes(work / "thousand")) << name;
    }
    EXPECT_TRUE(box.TemporaryFiles().empty());
}

// Every writer of a stored name (ARCH in both forms, PACK, packing before ENCR, LENC and SGEN
// into ZIP and GZIP) refuses the same names for the same reason: the file goes to the error
// folder with a record that says which name and why, and the others of the rule go on.
// SGEN refuses the name before it signs: no time stamp is asked for a file it cannot pack.
TEST(ArchiveRefusalsEndToEnd, NamesThatNoArchiveMayStoreAreRefusedByEveryWriter) {
    zorp1test::TestTsa tsa;
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.SetProfileStrings("AutoUseTSP", {"1"});
    box.SetProfileStrings("ServerTSP", {tsa.Url()});
    struct Writer {
        RuleSpec spec;
        std::string code;   // of the record
        std::string entry;  // what the entry or header name adds to the file's name
        RuleFolders folders{};
    };
    const std::string faulty = "Error 0x10000 - Caller: faulty arguments";
    const std::string writing = "Error 0x40024 - Archived data writing to file failure";
    const std::vector<std::string> me = {Subject("rsa-both")};
    std::vector<Writer> writers = {
        {{.operation = "ARCH", .zipFile = 1}, writing, ""},
        {{.operation = "ARCH", .zipFile = 2}, writing, ""},
        {{.operation = "PACK"}, writing, ""},
        {{.operation = "ENCR", .csProfile = "E2E RSA", .zipFile = 1, .recipients = me}, faulty, ""},
        {{.operation = "ENCR", .csProfile = "E2E RSA", .zipFile = 2, .recipients = me},
         writing,
         ""},
        {{.operation = "LENC", .csProfile = "E2E RSA", .zipFile = 1, .recipients = me}, faulty, ""},
        {{.operation = "LENC", .csProfile = "E2E RSA", .zipFile = 2, .recipients = me},
         writing,
         ""},
        {{.operation = "SGEN", .csProfile = "E2E RSA", .zipFile = 1, .recipients = me},
         faulty,
         ".p7s"},
        {{.operation = "SGEN", .csProfile = "E2E RSA", .zipFile = 2, .recipients = me},
         writing,
         ".p7s"},
    };
    const std::vector<std::string> hostile = {"..\\..\\evil.txt",
                                              "back\\slash.txt",
                                              "line\nfeed.txt",
                                              "esc\x1B[31m.txt",
                                              "cr\r.txt",
                                              "tab\t.txt",
                                              "del\x7F.txt",
                                              "bell\x07.txt",
                                              "nel\xC2\x85.txt",
                                              "csi\xC2\x9B.txt",
                                              "cp1251 \xCF\xF0\xE8.txt",
                                              "bad \xFF.txt",
                                              "overlong \xC0\xAF.txt"};
    const std::string content = "hostile\n";
    for (auto& writer : writers) {
        writer.folders = box.AddRule(writer.spec);
        for (const auto& name : hostile) {
            WriteBytes(writer.folders.in / name, content);
        }
        WriteBytes(writer.folders.in / "ok.txt", content);
    }
    const RuleFolders& pack = writers[2].folders;
    box.SetRuleString(pack.index, "ArchName", "packed");

    box.Start();
    const size_t records = writers.size() * (hostile.size() + 1);
    ASSERT_TRUE(box.WaitForRecords(records)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();

    const std::string errors = box.ErrorsLog();
    const std::string why =
        ": the name may not be stored in an archive: it holds a separator, a "
        "control character or bytes that are not UTF-8\r\n";
    for (const auto& writer : writers) {
        const RuleFolders& f = writer.folders;
        SCOPED_TRACE(writer.spec.operation + " ZipFile " + std::to_string(writer.spec.zipFile));
        const std::string rule = ". Rule " + std::to_string(f.index + 1) + ". ";
        for (const auto& name : hostile) {
            SCOPED_TRACE(platform::EscapeControls(name));
            const std::string input = platform::EscapeControls((f.in / name).string());
            const std::string entry =
                "entry '" + platform::EscapeControls(name + writer.entry) + "'" + why;
            std::string detail;
            if (writer.spec.operation == "ARCH") {
                detail = "Archive '" + platform::EscapeControls((f.out / name).string()) +
                         (writer.spec.zipFile == 2 ? ".gz" : ".zip") + "': " + entry;
            } else if (writer.spec.operation == "PACK") {
                detail = "Archive file '" + input + "' (size: 8) into file '" +
                         (f.out / "packed.zip").string() + "' (size: 0): " + entry;
            } else {
                detail = "Archiving file '" + input + "' (size: 8): " + entry;
            }
            EXPECT_NE(errors.find("<time> | " + writer.code + rule + detail), std::string::npos)
                << detail;
            EXPECT_EQ(ReadBytes(f.error / name), content);
        }
        EXPECT_TRUE(Names(f.in).empty());
        EXPECT_EQ(Names(f.out).size(), 1u) << "ok.txt alone, packed";
    }
    EXPECT_EQ(tsa.Requests(), 2) << "ok.txt of each SGEN rule";
    EXPECT_TRUE(box.TemporaryFiles().empty());
}

}  // namespace
}  // namespace daskel::e2e
