// Encryption and decryption through the running handler, checked against the openssl
// command as an independent peer.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"
#include "handler/common/codecs/ZipKit.h"
#include "zorp1/zorp1.h"

namespace daskel::e2e {
namespace {

using zorp1test::TestPki;

// Rules name their recipients by certificate subject, while the openssl helpers take the test
// identity's id. This turns the second into the first.
std::string Subject(const std::string& id) {
    return TestPki::Get().Identity(id).subject;
}

// ENCR with every packing for RSA and GOST recipients; openssl reads every output.
TEST(EncryptionEndToEnd, EncryptForRsaAndGostRecipientsReadByOpenssl) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    struct Case {
        std::string cs;
        std::string recipient;
        int zipFile;
        std::string output;
    };
    // The recipient differs from the identity behind the profile, so openssl has to open each file
    // with the recipient's key. The packing shows in the name: 0 adds only .p7e, 1 adds .zip.p7e
    // and 2 adds .gz.p7e to data.bin.
    const Case cases[] = {
        {"E2E RSA", "rsa-encrypt", 0, "data.bin.p7e"},
        {"E2E RSA", "rsa-encrypt", 1, "data.bin.zip.p7e"},
        {"E2E RSA", "rsa-encrypt", 2, "data.bin.gz.p7e"},
        {"E2E GOST", "gost-encrypt", 0, "data.bin.p7e"},
        {"E2E GOST", "gost-encrypt", 1, "data.bin.zip.p7e"},
        {"E2E GOST", "gost-encrypt", 2, "data.bin.gz.p7e"},
    };
    // Both vectors run parallel to the cases: index i is the same case in all three.
    std::vector<RuleFolders> folders;
    std::vector<std::string> contents;
    for (size_t i = 0; i < std::size(cases); ++i) {
        folders.push_back(box.AddRule({.operation = "ENCR",
                                       .csProfile = cases[i].cs,
                                       .zipFile = cases[i].zipFile,
                                       .recipients = {Subject(cases[i].recipient)}}));
        // GOST content comes from a helper that also takes the packing mode. The RSA cases get
        // patterns of 20000, 21000 and 22000 bytes, so output that landed in the wrong folder
        // would not match.
        contents.push_back(cases[i].cs == "E2E GOST"
                               ? GostPeerContent(cases[i].zipFile, static_cast<uint32_t>(i))
                               : Pattern(20000 + 1000 * i, static_cast<uint32_t>(i)));
        WriteBytes(folders.back().in / "data.bin", contents.back());
    }
    box.Start();
    // All inputs are in place before the start, and each file yields one record. The folders are
    // examined only after the handler has stopped, when it can no longer move anything.
    ASSERT_TRUE(box.WaitForRecords(std::size(cases))) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.cs + " ZipFile " + std::to_string(c.zipFile));
        ASSERT_EQ(Names(folders[i].out), std::vector<std::string>{c.output}) << box.OperationsLog();
        EXPECT_TRUE(Names(folders[i].in).empty());
        EXPECT_TRUE(Names(folders[i].error).empty());
        // Besides returning the plaintext, the decryption leaves it in openssl-plain under the
        // sandbox root. The unpacking branches below read that file, so they must run before the
        // next case decrypts.
        const std::string plain =
            OpensslDecrypt(folders[i].out / c.output, c.recipient, box.Root());
        if (c.zipFile == 0) {
            // Comparing inside EXPECT_TRUE keeps thousands of binary bytes out of the failure
            // message, which EXPECT_EQ would print.
            EXPECT_TRUE(plain == contents[i]) << "plaintext differs";
        } else if (c.zipFile == 1) {
            const auto [name, content] = OnlyZipEntry(box.Root() / "openssl-plain", box.Root());
            // The archive entry carries the source name, without the .zip or .p7e of the outer
            // file.
            EXPECT_EQ(name, "data.bin");
            EXPECT_TRUE(content == contents[i]) << "content differs";
        } else {
            const auto [name, content] = Gunzipped(box.Root() / "openssl-plain", box.Root());
            EXPECT_EQ(name, "data.bin");
            EXPECT_TRUE(content == contents[i]) << "content differs";
        }
    }
    EXPECT_TRUE(box.TemporaryFiles().empty());
}

// LENC's output read by DECR and ENCR's by LDEC, rule after rule in one cycle.
TEST(EncryptionEndToEnd, StreamAndWholeFileModesReadEachOther) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    struct Chain {
        std::string cs;
        std::string id;
        std::string encrypt;
        std::string decrypt;
        int zipFile;
    };
    // One ZipFile value serves both rules of a chain, since the decrypting side has to undo the
    // packing of the encrypting side. Each key type is tried in both directions, stream to whole
    // file and whole file to stream.
    const Chain chains[] = {
        {"E2E RSA", "rsa-both", "LENC", "DECR", 1},
        {"E2E RSA", "rsa-both", "ENCR", "LDEC", 2},
        {"E2E GOST", "gost-both", "LENC", "DECR", 0},
        {"E2E GOST", "gost-both", "ENCR", "LDEC", 1},
    };
    std::vector<std::pair<RuleFolders, RuleFolders>> folders;
    for (size_t i = 0; i < std::size(chains); ++i) {
        const Chain& c = chains[i];
        RuleFolders first = box.AddRule({.operation = c.encrypt,
                                         .csProfile = c.cs,
                                         .zipFile = c.zipFile,
                                         .recipients = {Subject(c.id)}});
        // The second rule's input is the first rule's output folder. It is added after the first,
        // so the encrypted file already exists when the rules run in order.
        RuleFolders second = box.AddRule(
            {.operation = c.decrypt, .csProfile = c.cs, .zipFile = c.zipFile, .in = first.out});
        WriteBytes(first.in / "chain.dat", Pattern(150000, static_cast<uint32_t>(i + 10)));
        folders.emplace_back(first, second);
    }
    box.Start();
    // Two records for each of the four chains, eight in all.
    ASSERT_TRUE(box.WaitForRecords(2 * std::size(chains)))
        << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    for (size_t i = 0; i < std::size(chains); ++i) {
        SCOPED_TRACE(chains[i].encrypt + " then " + chains[i].decrypt);
        EXPECT_TRUE(ReadBytes(folders[i].second.out / "chain.dat") ==
                    Pattern(150000, static_cast<uint32_t>(i + 10)))
            << box.OperationsLog();
        // The folder between the rules must end up empty: the decrypting rule takes the encrypted
        // file away once it is done.
        EXPECT_TRUE(Names(folders[i].first.out).empty());
        EXPECT_TRUE(Names(folders[i].second.error).empty());
    }
    EXPECT_EQ(box.FailureRecords(), std::vector<std::string>{});
}

// What openssl encrypted, whole or streamed, RSA or GOST, the handler decrypts.
TEST(EncryptionEndToEnd, DecryptsWhatOpensslEncrypted) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    struct Case {
        std::string cs;
        std::string id;
        std::string operation;
        bool stream;
    };
    const Case cases[] = {
        {"E2E RSA", "rsa-both", "DECR", false},
        {"E2E RSA", "rsa-both", "LDEC", true},
        {"E2E GOST", "gost-both", "DECR", false},
        {"E2E GOST", "gost-both", "LDEC", true},
    };
    // Called once to write the input and again to check the output, so the same index must give
    // the same bytes. The RSA cases get 100000 and 100001 bytes, and the seeds run from 20 to 23.
    auto Content = [&](size_t i) {
        const auto seed = static_cast<uint32_t>(i + 20);
        return cases[i].id == "gost-both" ? GostPeerContent(0, seed) : Pattern(100000 + i, seed);
    };
    std::vector<RuleFolders> folders;
    for (size_t i = 0; i < std::size(cases); ++i) {
        folders.push_back(box.AddRule({.operation = cases[i].operation, .csProfile = cases[i].cs}));
        // This scratch file is overwritten for every case, so the encryption on the next statement
        // must finish before the loop goes on.
        WriteBytes(box.Root() / "plain", Content(i));
        OpensslEncrypt(box.Root() / "plain", folders.back().in / "peer.txt.p7e", cases[i].id,
                       cases[i].stream, box.Root());
    }
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(std::size(cases))) << box.OperationsLog();
    ASSERT_EQ(box.Stop(), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].cs + " " + cases[i].operation);
        EXPECT_TRUE(ReadBytes(folders[i].out / "peer.txt") == Content(i)) << box.OperationsLog();
    }
}

// An encrypted file for rsa-both holding `content`.
void LibraryEncrypt(const std::string& content, const fs::path& encrypted, const fs::path& work) {
    // The plaintext goes through a scratch file because the openssl helper works on paths. Each
    // call overwrites it, and the false argument selects whole-file rather than stream encryption.
    WriteBytes(work / "library-plain", content);
    OpensslEncrypt(work / "library-plain", encrypted, "rsa-both", false, work);
}

// The output names of decryption, through the running handler.
TEST(EncryptionEndToEnd, DecryptedOutputNames) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    // Adds two extensions that decryption may strip besides p7e. Their order matters to the
    // expected names below.
    box.SetRootStrings("ExtExt", {"b64", "sig"});
    struct Case {
        int zipFile;
        std::string input;
        std::string output;
        std::string layer;  // "plain", "zip", "gzip"
    };
    // The names fit one pass over the extensions in list order. For a.sig.b64, b64 goes first and
    // then sig, leaving a; for a.b64.sig, b64 does not match at its turn, so only sig goes and
    // a.b64 remains. Matching is case-sensitive, so A.TXT.P7E stays whole. With packing on, a .zip
    // or .gz is stripped too but need not be there, and ZipFile 5 is read as gzip even under a
    // .zip name.
    const Case cases[] = {
        {0, "a.txt.p7e", "a.txt", "plain"},     {0, "a.sig.b64", "a", "plain"},
        {0, "a.b64.sig", "a.b64", "plain"},     {0, "a.txt.p7e.sig", "a.txt.p7e", "plain"},
        {0, "A.TXT.P7E", "A.TXT.P7E", "plain"}, {0, "noextension", "noextension", "plain"},
        {1, "a.txt.zip.p7e", "a.txt", "zip"},   {1, "b.txt.p7e", "b.txt", "zip"},
        {2, "a.txt.gz.p7e", "a.txt", "gzip"},   {5, "a.txt.zip.p7e", "a.txt", "gzip"},
    };
    // One rule for each distinct ZipFile value, four in all. Cases with the same value share its
    // folders, so their output names must differ; that is why the second ZIP case is b.txt.
    std::map<int, RuleFolders> rules;
    const std::string content = "the content of every file\n";
    for (const auto& c : cases) {
        if (!rules.count(c.zipFile)) {
            rules[c.zipFile] =
                box.AddRule({.operation = "DECR", .csProfile = "E2E RSA", .zipFile = c.zipFile});
        }
        std::string layer = content;
        if (c.layer == "zip") {
            // The second ZIP case would otherwise meet the archive left by the first.
            fs::remove(box.Root() / "packed");
            auto writer = handler::ZipWriterCreate(box.Root() / "packed");
            ASSERT_TRUE(writer);
            WriteBytes(box.Root() / "entry", content);
            // The entry name differs from every expected output, which proves that the output is
            // named after the encrypted file and not after the entry.
            ASSERT_EQ(handler::ZipWriterAddEntry(*writer, "inner.txt", box.Root() / "entry"), 0u);
            // Closing consumes the writer and completes the archive, so the bytes are read back
            // only afterwards.
            ASSERT_EQ(handler::ZipWriterClose(std::move(writer)), 0u);
            layer = ReadBytes(box.Root() / "packed");
        } else if (c.layer == "gzip") {
            WriteBytes(box.Root() / "entry", content);
            // The -f switch is needed because the second gzip case finds entry.gz from the first,
            // and gzip would otherwise not overwrite it unasked.
            ASSERT_EQ(RunProgram({"gzip", "-kf9", (box.Root() / "entry").string()}), 0);
            layer = ReadBytes(box.Root() / "entry.gz");
        }
        LibraryEncrypt(layer, rules[c.zipFile].in / c.input, box.Root());
    }
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(std::size(cases))) << box.OperationsLog();
    ASSERT_EQ(box.Stop(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " ZipFile " + std::to_string(c.zipFile));
        // Whatever the packing, the output must be the same text, so a layer left in place fails
        // here.
        EXPECT_EQ(ReadBytes(rules[c.zipFile].out / c.output), content) << box.OperationsLog();
    }
    for (const auto& [zipFile, folders] : rules) {
        EXPECT_TRUE(Names(folders.in).empty());
        EXPECT_TRUE(Names(folders.error).empty()) << box.OperationsLog();
    }
}

// Bad input through the running handler: what each case records and moves, and that no
// output and no temporary file is left.
TEST(EncryptionEndToEnd, BadInputsAndTheirRecords) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    const fs::path work = box.Root();
    // The order in which rules are added gives them the numbers 1 to 6 that the expected records
    // and error lines quote.
    const RuleFolders nobody = box.AddRule({.operation = "ENCR",
                                            .csProfile = "E2E RSA",
                                            .recipients = {"CN=Nobody,O=daskel test,C=RU"}});
    // The only stream rule among the three with unusable recipients; its record must say "stream
    // files" where the others say "files".
    const RuleFolders expired = box.AddRule(
        {.operation = "LENC", .csProfile = "E2E RSA", .recipients = {Subject("rsa-expired")}});
    const RuleFolders revoked = box.AddRule(
        {.operation = "ENCR", .csProfile = "E2E RSA", .recipients = {Subject("rsa-revoked")}});
    const RuleFolders decrypt = box.AddRule({.operation = "DECR", .csProfile = "E2E RSA"});
    // The description shows up in the rule's prefix: "Rule 5 ('unzip'). " here, against a plain
    // "Rule 4. " for the rule above.
    const RuleFolders unzip = box.AddRule(
        {.operation = "DECR", .csProfile = "E2E RSA", .zipFile = 1, .description = "unzip"});
    const RuleFolders good = box.AddRule({.operation = "ENCR",
                                          .csProfile = "E2E RSA",
                                          .recipients = {Subject("rsa-both")},
                                          .description = "good"});

    // Two files for each rule show that a missing recipient is reported once for the whole batch,
    // as "Moving 2 files", and not once for each file.
    for (const auto* folders : {&nobody, &expired, &revoked}) {
        WriteBytes(folders->in / "a.txt", "first");
        WriteBytes(folders->in / "b.txt", "second");
    }
    // The digit prefixes fix the order in which this folder is processed, and with it which record
    // belongs to which input.
    WriteBytes(decrypt.in / "1-plain.p7e", "not an envelope at all");
    WriteBytes(work / "plain", "for another");
    // Well formed, but encrypted for an identity other than the one behind the profile.
    OpensslEncrypt(work / "plain", decrypt.in / "2-other.p7e", "rsa-encrypt", false, work);
    OpensslEncrypt(work / "plain", work / "whole", "rsa-both", false, work);
    const std::string whole = ReadBytes(work / "whole");
    // Half of a valid envelope: the beginning parses, the rest is absent.
    WriteBytes(decrypt.in / "3-cut.p7e", whole.substr(0, whole.size() / 2));
    OpensslEncrypt(work / "plain", decrypt.in / "4-taken.txt.p7e", "rsa-both", false, work);
    // Conflict renaming is not turned on in this test, so the occupied output name makes the
    // handler refuse the file.
    WriteBytes(decrypt.out / "4-taken.txt", "already here");
    {
        auto writer = handler::ZipWriterCreate(work / "two.zip");
        ASSERT_TRUE(writer);
        // Two entries make a valid archive that the rule must still refuse, since it unpacks one
        // file into one output.
        ASSERT_EQ(handler::ZipWriterAddEntry(*writer, "one", work / "plain"), 0u);
        ASSERT_EQ(handler::ZipWriterAddEntry(*writer, "two", work / "plain"), 0u);
        ASSERT_EQ(handler::ZipWriterClose(std::move(writer)), 0u);
    }
    OpensslEncrypt(work / "two.zip", unzip.in / "two.txt.zip.p7e", "rsa-both", false, work);
    WriteBytes(good.in / "ok.txt", "yes");
    // The input bytes are captured before the start because the handler moves the files. The name
    // alone can be the key, as no name occurs in both folders.
    std::map<std::string, std::string> originals;
    for (const auto* folders : {&decrypt, &unzip}) {
        for (const auto& name : Names(folders->in)) {
            originals[name] = ReadBytes(folders->in / name);
        }
    }

    box.Start();
    // Three records for the recipient searches, four for the decrypt folder, one for the archive
    // and one for the good file.
    ASSERT_TRUE(box.WaitForRecords(9)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    // Recipients not found: every selected file in the error folder, untouched.
    for (const auto* folders : {&nobody, &expired, &revoked}) {
        EXPECT_EQ(Names(folders->error), (std::vector<std::string>{"a.txt", "b.txt"}));
        EXPECT_EQ(ReadBytes(folders->error / "a.txt"), "first");
        EXPECT_TRUE(Names(folders->out).empty());
        EXPECT_TRUE(Names(folders->in).empty());
    }
    // Refused decryptions: the inputs whole in the error folder, no output.
    for (const auto& [name, bytes] : originals) {
        // Only the two-entry archive belongs to the unzip rule; every other captured name came
        // from the decrypt folder.
        const fs::path error = (name == "two.txt.zip.p7e" ? unzip.error : decrypt.error) / name;
        EXPECT_EQ(ReadBytes(error), bytes) << name;
    }
    // The file placed there beforehand must be the only one and keep its content, so neither a
    // partial output nor an overwrite goes unnoticed.
    EXPECT_EQ(Names(decrypt.out), std::vector<std::string>{"4-taken.txt"});
    EXPECT_EQ(ReadBytes(decrypt.out / "4-taken.txt"), "already here");
    EXPECT_TRUE(Names(unzip.out).empty());
    EXPECT_TRUE(box.TemporaryFiles().empty());

    // The records, in rule order and file order, byte for byte up to the library's own texts.
    const std::vector<std::string> records = box.Records();
    ASSERT_EQ(records.size(), 9u) << box.OperationsLog();
    const std::string head = "<time> | Profile: e2e | ";
    // Builds the one record a rule leaves when its recipient is not found. The count of 2 is fixed
    // because each of those folders received two files.
    auto search = [&](int rule, const std::string& subject, const RuleFolders& f, bool stream) {
        return head + "Error | Rule " + std::to_string(rule) + ". Searching for certificate '" +
               subject + "' for " + (stream ? "stream " : "") + "files encryptment in folder '" +
               f.in.string() + "'. Moving 2 files from folder '" + f.in.string() +
               "' into error folder '" + f.error.string() + "'\r\n";
    };
    EXPECT_EQ(records[0], search(1, "CN=Nobody,O=daskel test,C=RU", nobody, false));
    EXPECT_EQ(records[1], search(2, Subject("rsa-expired"), expired, true));
    EXPECT_EQ(records[2], search(3, Subject("rsa-revoked"), revoked, false));
    // A refusal before the work carries the message as it was before the input was renamed,
    // when its temporary name had no size yet.
    auto decryptHead = [&](const std::string& name, const std::string& output,
                           const std::string& prefix, const RuleFolders& f, bool unpack,
                           bool beforeWork = false) {
        // The output size is 0 in every refusal, as no output was made. The input size comes from
        // the captured bytes, except for a refusal before the work, where it is 0 too.
        return head + "Error | " + prefix + "CS profile : 'E2E RSA' | Decrypt " +
               (unpack ? "and unarchive " : "") + "file " + (f.in / name).string() +
               " (size: " + (beforeWork ? "0" : std::to_string(originals[name].size())) +
               ") into '" + (f.out / output).string() +
               "' (size: 0). File moved to error directory with name " + (f.error / name).string() +
               "\r\n";
    };
    EXPECT_EQ(records[3], decryptHead("1-plain.p7e", "1-plain", "Rule 4. ", decrypt, false));
    EXPECT_EQ(records[4], decryptHead("2-other.p7e", "2-other", "Rule 4. ", decrypt, false));
    EXPECT_EQ(records[5], decryptHead("3-cut.p7e", "3-cut", "Rule 4. ", decrypt, false));
    // The taken output name is noticed before decryption begins, hence the final true and an input
    // size of 0.
    EXPECT_EQ(records[6],
              decryptHead("4-taken.txt.p7e", "4-taken.txt", "Rule 4. ", decrypt, false, true));
    // Here decryption has already run when the archive is refused, so the record gives the real
    // input size.
    EXPECT_EQ(records[7],
              decryptHead("two.txt.zip.p7e", "two.txt", "Rule 5 ('unzip'). ", unzip, true));
    const fs::path okOutput = good.out / "ok.txt.p7e";
    // The input size is 3 for "yes". The encrypted size is not known beforehand, so it is read
    // from the finished file.
    EXPECT_EQ(records[8],
              head + "Success | Rule 6 ('good'). CS profile : 'E2E RSA' | Encrypt file " +
                  (good.in / "ok.txt").string() + " (size: 3) into '" + okOutput.string() +
                  "' (size: " + std::to_string(fs::file_size(okOutput)) +
                  ") (number of recipients - 1, certificates  - 1)\r\n");

    // The errors log: each failure's code, text and detail, the library's stack after it.
    const std::string errors = box.ErrorsLog();
    // These are regular expressions. The library's own wording is matched by [^\r]+, which cannot
    // run past the end of a line, and the third entry leaves the last four digits of the code
    // open.
    const std::string expectedLines[] = {
        "<time> | QCERT error 0xE0700046 - [^\r]+\\. Rule 1\\. Searching for certificate "
        "'CN=Nobody,O=daskel test,C=RU' for files encryptment",
        "<time> | QCERT error 0xE0700046 - [^\r]+\\. Rule 2\\. Searching for certificate '" +
            Subject("rsa-expired") + "' for stream files encryptment",
        "<time> \\| QCERT error 0xE070[0-9A-F]{4} - [^\r]+\\. Rule 4\\. \r\nQCERT stek",
        "<time> \\| QCERT error 0xE0700033 - [^\r]+\\. Rule 4\\. \r\nQCERT stek",
        "<time> \\| Error 0x50 - [^\r]+\\. Rule 4\\. Create file " +
            (decrypt.out / "4-taken.txt").string() + "\r\n",
        "<time> \\| QCERT error 0xE1718006 - Only zipfiles with one archived file are "
        "supported\\. Rule 5 \\('unzip'\\)\\. Unarchiving file '" +
            (unzip.in / "two.txt.zip.p7e").string() +
            "' \\(size: " + std::to_string(originals["two.txt.zip.p7e"].size()) +
            "\\): it holds 2 entries, not one file\r\n",
    };
    for (const auto& line : expectedLines) {
        std::string pattern = line;
        // An unescaped bar would mean alternation and let "<time> " alone match. Entries without
        // an escaped bar therefore get their first nine characters, "<time> | ", replaced by the
        // escaped form.
        if (pattern.find("\\|") == std::string::npos) {
            pattern.replace(0, 9, "<time> \\| ");
        }
        // The search covers the whole log, so each line must occur somewhere, in no particular
        // order.
        EXPECT_TRUE(std::regex_search(errors, std::regex(pattern))) << pattern << "\n" << errors;
    }
}

// With conflict renaming on, a taken output name gives way to a conflict-free one.
TEST(EncryptionEndToEnd, TakenOutputNameIsRenamedWhenTheProfileAllowsIt) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    // This setting is what separates the test from the refusal of 4-taken.txt above: the same
    // conflict now ends in success.
    box.SetProfileDword("Rename conf files", 1);
    const RuleFolders decrypt = box.AddRule({.operation = "LDEC", .csProfile = "E2E RSA"});
    const RuleFolders encrypt = box.AddRule({.operation = "ENCR",
                                             .csProfile = "E2E RSA",
                                             .zipFile = 2,
                                             .recipients = {Subject("rsa-both")}});
    WriteBytes(box.Root() / "plain", "payload");
    OpensslEncrypt(box.Root() / "plain", decrypt.in / "x.txt.p7e", "rsa-both", true, box.Root());
    WriteBytes(decrypt.out / "x.txt", "already here");
    WriteBytes(encrypt.in / "y.txt", "payload");
    // A decoy: with ZipFile 2 the rule's output is y.txt.gz.p7e, so only the file written next is
    // a real conflict.
    WriteBytes(encrypt.out / "y.txt.zip.p7e", "a ZIP name is not taken by a GZIP rule");
    WriteBytes(encrypt.out / "y.txt.gz.p7e", "already here");

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog();
    ASSERT_EQ(box.Stop(), 0);

    std::vector<std::string> renamed;
    // The decrypt folder is read first, so renamed[0] belongs to x.txt and renamed[1] to y.txt.
    // The files placed beforehand have no tilde and are passed over.
    for (const auto* folder : {&decrypt.out, &encrypt.out}) {
        for (const auto& name : Names(*folder)) {
            if (name.find('~') != std::string::npos) {
                renamed.push_back(name);
            }
        }
    }
    // Stops the test before the two elements are indexed.
    ASSERT_EQ(renamed.size(), 2u) << box.OperationsLog();
    EXPECT_TRUE(std::regex_match(renamed[0], std::regex("x~[0-9a-f]{1,8}\\.txt")));
    // The tilde and one to eight hex digits go before the first extension, not the last:
    // y~1f.txt.gz.p7e would match, y.txt.gz~1f.p7e would not.
    EXPECT_TRUE(std::regex_match(renamed[1], std::regex("y~[0-9a-f]{1,8}\\.txt\\.gz\\.p7e")));
    EXPECT_EQ(ReadBytes(decrypt.out / renamed[0]), "payload");
    EXPECT_EQ(ReadBytes(decrypt.out / "x.txt"), "already here");
    EXPECT_EQ(ReadBytes(encrypt.out / "y.txt.gz.p7e"), "already here");
    const std::vector<std::string> records = box.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].find("| Success | Rule 1. CS profile : 'E2E RSA' | Decrypt in stream mode "
                              "file "),
              std::string::npos)
        << records[0];
    // The record must name the file really written, not the occupied name it was first meant to
    // have.
    EXPECT_NE(records[1].find("into '" + (encrypt.out / renamed[1]).string() + "'"),
              std::string::npos)
        << records[1];
}

}  // namespace
}  // namespace daskel::e2e
