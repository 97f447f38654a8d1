// DECR and LDEC as the worker calls them: output names, unpacking, the round trip with ENCR
// and LENC, and what every bad input leaves behind.
#include <minizip/zip.h>

#include <regex>

#include "EncryptionTestSupport.h"
#include "handler/common/codecs/ZipKit.h"
#include "tests/handler/support/ArchiveTestSupport.h"

namespace daskel::handler::testing {
namespace {

// Shows the order in which DecryptedName takes extensions off. The encryption extension goes
// first; only if the name does not end in it is the list of other extensions walked, once and in
// order. The archive extension comes last, and only when it is given.
TEST(DecryptedNameTest, NameRules) {
    struct Case {
        std::string name;
        std::vector<std::string> extExt;
        std::string archiveExt;  // empty: the rule does not unpack
        std::string expected;
    };
    // Two cases worked through with the list b64, sig. From "a.sig.b64" first b64 goes and then
    // sig, which leaves "a". In "a.b64.sig" b64 is not at the end when its turn comes; sig is then
    // removed, and the walk does not return to b64, which leaves "a.b64".
    const Case cases[] = {
        {"a.txt.p7e", {}, "", "a.txt"},
        {"a.txt.zip.p7e", {}, "zip", "a.txt"},
        {"a.txt.gz.p7e", {}, "gz", "a.txt"},
        {"a.txt.p7e", {}, "zip", "a.txt"},       // the archive extension only when present
        {"a.txt.zip.p7e", {}, "", "a.txt.zip"},  // not removed when the rule does not unpack
        {"A.TXT.P7E", {}, "", "A.TXT.P7E"},      // exact comparison
        {"noextension", {"b64"}, "zip", "noextension"},
        {"a.sig.b64", {"b64", "sig"}, "", "a"},       // the list in its order...
        {"a.b64.sig", {"b64", "sig"}, "", "a.b64"},   // ...walked once
        {"a.txt.p7e.sig", {"sig"}, "", "a.txt.p7e"},  // EncExt not removed after ExtExt
        {"a.txt.p7e", {"txt"}, "", "a.txt"},          // EncExt first, the list not consulted
        {"x.b64.b64", {"b64", "b64"}, "", "x"},
        {"x.b64", {"b64", "b64"}, "", "x"},  // the walk ends: no dot left
        {"a.txt.zip.b64", {"b64"}, "zip", "a.txt"},
        {".p7e", {}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecryptedName(c.name, "p7e", c.extExt, c.archiveExt), c.expected) << c.name;
    }
}

// Every packing, encrypted by one mode and decrypted by the other.
TEST_F(EncryptionOpsTest, RoundTripsAcrossModesAndPackings) {
    struct Case {
        std::string id;
        int zipFile;
        std::string archiveExt;
        int encryptStream;
        int decryptStream;
    };
    // In every row the two stream values are opposite, so each file is written by one mode and
    // read by the other. Both key types go through all three packings, once in each direction.
    const Case cases[] = {
        {"rsa-both", 0, "zip", 0, 1},  {"rsa-both", 1, "zip", 1, 0},  {"rsa-both", 2, "gz", 0, 1},
        {"gost-both", 0, "zip", 1, 0}, {"gost-both", 1, "zip", 0, 1}, {"gost-both", 2, "gz", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " ZipFile " + std::to_string(c.zipFile));
        // The second argument changes with the packing, so cases with different packings do not
        // all use the same call to make their content.
        const std::string content = Pattern(300000, c.zipFile + 1);
        WriteBytes(In() / "r.bin", content);
        const auto certificates = Certificates(ContextOf(c.id), {c.id});
        // The mode comes from the stream argument; the operation in the profile is ENCR in every
        // case.
        ASSERT_EQ(Encrypt({"r.bin"}, Profile("ENCR", c.zipFile, c.id), certificates,
                          c.encryptStream, c.archiveExt),
                  0u);
        const auto encrypted = Names(Out());
        // Needs an output folder that is empty at the start of each case, which the removal at the
        // end of the loop provides.
        ASSERT_EQ(encrypted.size(), 1u) << OperationsLog();
        fs::rename(Out() / encrypted[0], In() / encrypted[0]);

        ASSERT_EQ(Decrypt({encrypted[0]}, Profile("DECR", c.zipFile, c.id), c.decryptStream,
                          c.archiveExt),
                  0u);
        EXPECT_EQ(Names(Out()), std::vector<std::string>{"r.bin"}) << OperationsLog();
        EXPECT_EQ(ReadBytes(Out() / "r.bin"), content);
        EXPECT_TRUE(Names(In()).empty());
        EXPECT_TRUE(Names(Err()).empty());
        // Unpacking may use temporary files on the way, and none may remain after a success.
        EXPECT_TRUE(TemporaryFiles().empty());
        fs::remove(Out() / "r.bin");
    }
}

// An encrypted file for rsa-both holding `plain`.
void EncryptFor(const std::string& id, const fs::path& plain, const fs::path& encrypted) {
    FindCertRequest request{};
    request.Purpose = 4;
    // Kept in a variable because the request stores only a pointer to the text, which must stay
    // valid until the search is done.
    const std::string subject = TestPki::Get().Identity(id).subject;
    request.Subject = subject.c_str();
    request.Fields = 0x10000;
    FindCertResult found{};
    ASSERT_EQ(QCERT_FindCert(ContextOf(id), &request, &found), 0u);
    EncryptParams params{};
    params.Flags = QCERT_ENCRYPT_FILE;
    params.CertificateCount = found.Count;
    // These entries belong to the search result, so the result can be freed only after the
    // encryption.
    params.Certificates = found.Entries;
    // EXPECT lets the function go on after a failure, so that the search result is freed in either
    // case.
    EXPECT_EQ(QCERT_EncryptFile(ContextOf(id), &params, plain.c_str(), encrypted.c_str()), 0u);
    QCERT_FreeFindResult(ContextOf(id), &found);
}

// A ZIP archive with the given entries (a name ending in '/' is a folder).
void WriteZip(const fs::path& path, const std::vector<std::string>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& name : entries) {
        zip_fileinfo info{};
        // The name must not be empty, since back() needs a last character.
        const bool folder = name.back() == '/';
        info.external_fa = folder ? 0x10 : 0;
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                        Z_DEFLATED, 9, 0),
                  ZIP_OK);
        if (!folder) {
            // The entry's content is its own name, so "one.txt" holds 7 bytes. A folder entry gets
            // none.
            ASSERT_EQ(zipWriteInFileInZip(zip, name.data(), static_cast<unsigned>(name.size())),
                      ZIP_OK);
        }
        // The entry has to be closed before the next one can be opened in the same archive.
        zipCloseFileInZip(zip);
    }
    // Closing writes the central directory. Without it the file would not be readable as a ZIP
    // archive.
    zipClose(zip, nullptr);
}

// The text as a regular expression that matches only itself.
std::string Literal(const std::string& text) {
    // Static, so that the expression is compiled once.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // "$&" stands for the character found, and the backslash before it is put into the text:
    // "e.txt" becomes "e\.txt".
    return std::regex_replace(text, special, R"(\$&)");
}

// One bad input with its expected record. The code is a pattern and can leave digits or a message
// open, while the detail is plain text that is escaped before use. An empty detail means that the
// record ends after the rule prefix.
struct BadInput {
    std::string what;
    int zipFile;
    std::string codePattern;  // of the failure line
    std::string detail;       // after the rule prefix; "%in" and "%size" filled
    bool stack;               // the library's error stack follows
};

// Runs each input through DECR and checks everything it may leave behind: nothing in the input and
// output folders, no temporary file, the unchanged input in the error folder, and one record in
// each log.
TEST_F(EncryptionOpsTest, BadInputsMoveToTheErrorFolderAndLeaveNothing) {
    const BadInput cases[] = {
        {"not encrypted", 0, "QCERT error 0xE070[0-9A-F]{4} - [^\r]+", "", true},
        {"not for us", 0, "QCERT error 0xE0700033 - [^\r]+", "", true},
        {"truncated", 0, "QCERT error 0xE070[0-9A-F]{4} - [^\r]+", "", true},
        {"truncated", 1, "QCERT error 0xE070[0-9A-F]{4} - [^\r]+", "", true},
        {"two entries", 1,
         "QCERT error 0xE1718006 - Only zipfiles with one archived file are supported",
         "Unarchiving file '%in' (size: %size): it holds 2 entries, not one file", false},
        {"folder entry", 1,
         "QCERT error 0xE1718006 - Only zipfiles with one archived file are supported",
         "Unarchiving file '%in' (size: %size): entry 'folder/': it is a folder, not a file",
         false},
        {"not a zip", 1, "Error 0x700 - Zipfile is corrupt or not a zipfile",
         "Unarchiving file '%in' (size: %size): no end of central directory record, not a ZIP "
         "archive",
         false},
        {"corrupt gzip", 2, "QCERT error 0xFFFFFFFD - unknown header flags set",
         "Unarchiving file '%in' (size: %size): gzip member 1 at offset 0 is damaged: unknown "
         "header flags set",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + " ZipFile " + std::to_string(c.zipFile));
        for (const fs::path& folder : {Logs(), Err(), Out(), In()}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        const fs::path input = In() / "e.txt.p7e";
        const fs::path plain = dir_ / "plain";
        // The "not encrypted" case writes no plain file, so the one from the case before is
        // cleared away here.
        fs::remove(plain);
        if (c.what == "not encrypted") {
            WriteBytes(input, "just text, no envelope");
        } else if (c.what == "not for us") {
            WriteBytes(plain, "for someone else");
            // Encrypted for another identity, while the profile below works as rsa-both.
            EncryptFor("rsa-encrypt", plain, input);
        } else if (c.what == "truncated") {
            WriteBytes(plain, Pattern(5000));
            EncryptFor("rsa-both", plain, dir_ / "whole");
            const std::string whole = ReadBytes(dir_ / "whole");
            // Cuts 100 bytes off the end. The whole file is made in dir_ first, so the input
            // folder holds nothing but the damaged one.
            WriteBytes(input, whole.substr(0, whole.size() - 100));
            fs::remove(dir_ / "whole");
        } else if (c.what == "two entries") {
            WriteZip(plain, {"one.txt", "two.txt"});
            EncryptFor("rsa-both", plain, input);
        } else if (c.what == "folder entry") {
            // A single entry, so the count is right and the refusal has to come from its being a
            // folder.
            WriteZip(plain, {"folder/"});
            EncryptFor("rsa-both", plain, input);
        } else if (c.what == "not a zip") {
            WriteBytes(plain, "plain text, not an archive");
            EncryptFor("rsa-both", plain, input);
        } else {
            std::string gzip = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03";
            gzip += Pattern(200);
            WriteBytes(plain, gzip);
            EncryptFor("rsa-both", plain, input);
        }
        // Read before the call, because Decrypt moves the input to the error folder.
        const std::string original = ReadBytes(input);
        const std::string size = std::to_string(original.size());
        const ProfileSettings profile = Profile("DECR", c.zipFile, "rsa-both");

        ASSERT_EQ(Decrypt({"e.txt.p7e"}, profile), 0u);

        EXPECT_TRUE(Names(Out()).empty()) << OperationsLog();
        EXPECT_TRUE(Names(In()).empty());
        EXPECT_EQ(ReadBytes(Err() / "e.txt.p7e"), original);
        EXPECT_TRUE(TemporaryFiles().empty());

        std::string detail = c.detail;
        if (!detail.empty()) {
            // Filled in before Literal escapes the text, so that dots in the path match only dots.
            // The 3 and 5 are the lengths of "%in" and "%size"; a detail that is not empty must
            // hold both, or replace would throw.
            detail.replace(detail.find("%in"), 3, input.string());
            detail.replace(detail.find("%size"), 5, size);
        }
        const std::string format = c.zipFile ? "Decrypt and unarchive file " : "Decrypt file ";
        const std::string head =
            "<time> | Profile: alpha | Error | Rule 1 ('ops'). CS profile : 'Ops rsa-both' | " +
            format + input.string() + " (size: " + size + ") into '" + (Out() / "e.txt").string() +
            "' (size: 0). File moved to error directory with name " +
            (Err() / "e.txt.p7e").string() + "\r\n";
        // An exact comparison of the whole log: one record, with the intended output name and size
        // 0, and nothing else.
        EXPECT_EQ(OperationsLog(), head);
        const std::string pattern = "<time> \\| " + c.codePattern +
                                    Literal(". Rule 1 ('ops'). " + detail + "\r\n") +
                                    (c.stack ? "QCERT stek[\\s\\S]+" : "");
        const std::string log = ErrorsLog();
        // regex_match has to cover the log from start to end, so a second record would fail the
        // test unless it came after the library's stack, where the pattern is open.
        EXPECT_TRUE(std::regex_match(log, std::regex(pattern))) << log << "\n---\n" << pattern;
        EXPECT_EQ(ErrorsLog().find("QCERT stek") != std::string::npos, c.stack) << ErrorsLog();
    }
}

// A gzip layer that is not gzip (plain data, a damaged header) is never passed on as the
// content: the input goes to the error folder with the archive error.
TEST_F(EncryptionOpsTest, ContentThatIsNotGzipGoesToTheErrorFolder) {
    // The second text differs from a gzip header in its second byte, 0x8C in place of 0x8B. It
    // holds a zero byte, so its length of 8 is given; without it the string would end after three
    // bytes.
    const std::string cases[] = {"not gzip at all", std::string("\x1f\x8c\x08\x00rest", 8)};
    for (const std::string& content : cases) {
        SCOPED_TRACE(content);
        // The logs must be fresh for each case, or a record from the first text would satisfy the
        // check for the second.
        fs::remove_all(Logs());
        fs::create_directories(Logs());
        fs::remove_all(Err());
        fs::create_directories(Err());
        WriteBytes(dir_ / "plain", content);
        EncryptFor("rsa-both", dir_ / "plain", In() / "f.txt.gz.p7e");
        const std::string encrypted = ReadBytes(In() / "f.txt.gz.p7e");
        ASSERT_EQ(Decrypt({"f.txt.gz.p7e"}, Profile("LDEC", 2, "rsa-both"), 1, "gz"), 0u);
        EXPECT_TRUE(Names(Out()).empty());
        EXPECT_EQ(ReadBytes(Err() / "f.txt.gz.p7e"), encrypted);
        EXPECT_NE(ErrorsLog().find("| QCERT error 0xE1718009 - Unable to get gzip file header"),
                  std::string::npos)
            << ErrorsLog();
        // Decryption itself works here and only the unpacking fails, which must not be recorded as
        // a success.
        EXPECT_EQ(OperationsLog().find("| Success |"), std::string::npos) << OperationsLog();
    }
}

// The gzip layer is every member of it, in DECR and LDEC alike: the content whole, or the
// input in the error folder with the reason and no output.
TEST_F(EncryptionOpsTest, AGzipLayerIsAllItsMembers) {
    const std::string name = "f.txt.gz.p7e";
    for (const char* operation : {"DECR", "LDEC"}) {
        // The two contents have different lengths and the second ends in "end", so a lost or
        // shortened second member changes the result.
        for (const auto& input : test::GzipInputs(Pattern(30000), Pattern(20000) + "end")) {
            SCOPED_TRACE(std::string(operation) + ": " + input.what);
            for (const fs::path& folder : {Logs(), Err(), Out(), In()}) {
                fs::remove_all(folder);
                fs::create_directories(folder);
            }
            WriteBytes(dir_ / "plain", input.bytes);
            EncryptFor("rsa-both", dir_ / "plain", In() / name);
            const std::string encrypted = ReadBytes(In() / name);
            // The operation's name is in the profile and the mode is a separate argument; the two
            // are kept in step here.
            const bool stream = std::string(operation) == "LDEC";
            ASSERT_EQ(Decrypt({name}, Profile(operation, 2, "rsa-both"), stream ? 1 : 0, "gz"), 0u);
            EXPECT_TRUE(Names(In()).empty());
            EXPECT_TRUE(TemporaryFiles().empty());
            if (input.why.empty()) {
                EXPECT_EQ(ErrorsLog(), "");
                // Compares with input.content, since the inputs do not all unpack to the same
                // bytes.
                EXPECT_TRUE(test::SameBytes(ReadBytes(Out() / "f.txt"), input.content));
                continue;
            }
            EXPECT_TRUE(Names(Out()).empty());
            EXPECT_EQ(ReadBytes(Err() / name), encrypted);
            EXPECT_NE(
                ErrorsLog().find(". Rule 1 ('ops'). Unarchiving file '" + (In() / name).string() +
                                 "' (size: " + std::to_string(encrypted.size()) +
                                 "): " + input.why + "\r\n"),
                std::string::npos)
                << ErrorsLog();
        }
    }
}

// The same encrypted file is dropped twice while g.txt is taken, first with renaming off and then
// with it on. The bytes are kept in a string because each run takes its input away.
TEST_F(EncryptionOpsTest, DecryptSuccessRecordAndConflicts) {
    WriteBytes(dir_ / "plain", "payload");
    EncryptFor("rsa-both", dir_ / "plain", dir_ / "g.p7e");
    const std::string encrypted = ReadBytes(dir_ / "g.p7e");
    WriteBytes(Out() / "g.txt", "already here");

    // Taken, no renaming: code 80 and the input in the error folder.
    WriteBytes(In() / "g.txt.p7e", encrypted);
    ASSERT_EQ(Decrypt({"g.txt.p7e"}, Profile("DECR", 0, "rsa-both", 0)), 0u);
    // The file that was there first must not be overwritten, whatever happens to the new one.
    EXPECT_EQ(ReadBytes(Out() / "g.txt"), "already here");
    EXPECT_EQ(ReadBytes(Err() / "g.txt.p7e"), encrypted);
    EXPECT_NE(ErrorsLog().find("> | Error 0x50 - "), std::string::npos) << ErrorsLog();

    // Taken, renaming on: a conflict-free name, and the record names it.
    fs::remove_all(Logs());
    // Fresh logs, so that the exact comparison at the end does not meet the failure record of the
    // first half.
    fs::create_directories(Logs());
    WriteBytes(In() / "g.txt.p7e", encrypted);
    ASSERT_EQ(Decrypt({"g.txt.p7e"}, Profile("DECR", 0, "rsa-both", 1)), 0u);
    std::string renamed;
    for (const auto& name : Names(Out())) {
        // The new name holds a part that is not known beforehand, so it is found as the one that
        // is not g.txt. If nothing was written, it stays empty and the pattern below fails.
        if (name != "g.txt") {
            renamed = name;
        }
    }
    EXPECT_TRUE(std::regex_match(renamed, std::regex("g~[0-9a-f]{1,8}\\.txt"))) << renamed;
    EXPECT_EQ(ReadBytes(Out() / renamed), "payload");
    // The record gives the name really used and the size of the content, 7 bytes for "payload".
    EXPECT_EQ(OperationsLog(),
              "<time> | Profile: alpha | Success | Rule 1 ('ops'). CS profile : 'Ops rsa-both' | "
              "Decrypt file " +
                  (In() / "g.txt.p7e").string() + " (size: " + std::to_string(encrypted.size()) +
                  ") into '" + (Out() / renamed).string() + "' (size: 7)\r\n");
}

}  // namespace
}  // namespace daskel::handler::testing
