// SGEN as the worker calls it: names, packing, co-signing, the stamp on the new signature,
// and what every failure leaves behind.
#include <regex>

#include "EncryptionTestSupport.h"
#include "TestTsa.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/ZipKit.h"
#include "tests/handler/signature/SignatureTestSupport.h"

namespace daskel::handler::testing {
namespace {

class SignAndEncryptTest : public EncryptionOpsTest {
  protected:
    // The contexts come from the fixture, the rule is the one at index 0, and the extensions p7s
    // and p7e are fixed, so an expected output name depends on the input name and archiveExt
    // alone. A result of 0 does not mean that the file was encrypted: the failure table below gets
    // 0 for its failing files too.
    uint32_t SignAndEncrypt(const std::vector<std::string>& files, const ProfileSettings& profile,
                            const std::vector<CertificateEntry>& certificates,
                            const std::string& archiveExt = "zip") {
        return SignAndEncryptRuleFiles(files, contexts_, 0, profile, Logs(), "alpha", "p7s",
                                       archiveExt, "p7e", certificates.data(),
                                       static_cast<uint32_t>(certificates.size()));
    }

    // What identity id's key decrypts from an output, unpacked by the rule's ZipFile; the
    // entry name (or GZIP file name) goes into entry.
    std::string Inner(const fs::path& encrypted, const std::string& id, int zipFile,
                      std::string& entry) {
        DecryptParams params{};
        params.Flags = QCERT_DECRYPT_FLAGS;
        params.Parameter = QCERT_DECRYPT_PARAMETER;
        DecryptResult result{};
        const fs::path plain = dir_ / "inner";
        // Both scratch names are used again by each call. They are removed first because the
        // EXPECT checks do not end the method: after a failed decryption or extraction the bytes
        // of the previous call would otherwise be read and could pass.
        fs::remove(plain);
        EXPECT_EQ(
            QCERT_DecryptFile(ContextOf(id), &params, encrypted.c_str(), plain.c_str(), &result),
            0u);
        // Freed before anything else can return, and after a failed decryption as well, since
        // EXPECT_EQ lets the method go on.
        QCERT_FreeDecryptResult(ContextOf(id), &result);
        const fs::path unpacked = dir_ / "unpacked";
        fs::remove(unpacked);
        // Without packing the decrypted bytes are the signature itself. The entry name stays as
        // the caller passed it, which is why the unpacked rows of the table expect an empty one.
        if (zipFile == 0) {
            return ReadBytes(plain);
        }
        if (zipFile == 1) {
            uint32_t rc = 0;
            ZipReaderPtr reader = ZipReaderOpen(plain, rc);
            EXPECT_TRUE(reader) << std::hex << rc;
            ZipEntryInfo info;
            // Index -1 is no entry of its own: info.index must come back as 1 for an archive that
            // holds one file, and that file is then read at index 0.
            EXPECT_EQ(ZipReaderGetEntry(*reader, -1, info), 0u);
            EXPECT_EQ(info.index, 1);
            EXPECT_EQ(ZipReaderGetEntry(*reader, 0, info), 0u);
            entry = info.name;
            EXPECT_EQ(ZipReaderExtractToFile(*reader, 0, unpacked), 0u);
            return ReadBytes(unpacked);
        }
        // ZipFile values other than 0 and 1 are read as GZIP, so the table's 7 takes this path
        // along with 2.
        const std::string gzip = ReadBytes(plain);
        // The fixed GZIP header is ten bytes long and the name ends in a zero byte, so building
        // the string from a C pointer stops at the right place: "report.txt.p7s" fills bytes 10 to
        // 23 and the zero is byte 24. This holds as long as the header has no extra field, which
        // would come before the name.
        entry = std::string(gzip.c_str() + 10);  // FNAME right after the fixed header
        std::string error;
        EXPECT_EQ(GunzipFile(plain, unpacked, error), 0u) << error;
        return ReadBytes(unpacked);
    }
};

struct NameCase {
    std::string input;
    int zipFile;
    std::string archiveExt;
    std::string output;
    // Empty when nothing is packed; otherwise the signed file's name, without the archive and p7e
    // extensions.
    std::string entry;
};

// Every packing, RSA and GOST: the recipient decrypts the output, finds the entry named as
// the signed file, and the signature verifies over the original bytes.
TEST_F(SignAndEncryptTest, OutputNamesPackingAndSignatureForRsaAndGost) {
    // An output name grows in steps: report.txt, then .p7s, then the archive extension if
    // something is packed, then .p7e. The extension and the format are independent: 7 packs as
    // GZIP yet the name says zip, and an empty extension adds no stray dot although a ZIP is made.
    const NameCase cases[] = {
        {"report.txt", 0, "zip", "report.txt.p7s.p7e", ""},
        {"report.txt", 1, "zip", "report.txt.p7s.zip.p7e", "report.txt.p7s"},
        {"report.txt", 2, "gz", "report.txt.p7s.gz.p7e", "report.txt.p7s"},
        {"report.txt", 7, "zip", "report.txt.p7s.zip.p7e", "report.txt.p7s"},
        {"report.txt", 1, "", "report.txt.p7s.p7e", "report.txt.p7s"},
        // Not signed at all: signed as new content, the name kept.
        {"report.txt.p7s", 0, "zip", "report.txt.p7s.p7e", ""},
        // The signed-name test is exact.
        {"report.txt.P7S", 1, "zip", "report.txt.P7S.p7s.zip.p7e", "report.txt.P7S.p7s"},
    };
    for (const std::string id : {"rsa-both", "gost-both"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(id + " " + c.input + " " + std::to_string(c.zipFile));
            // Three rows lead to the same output report.txt.p7s.p7e, and both identities run all
            // rows. An output left from an earlier run would count as a conflict and send the
            // input to the error folder.
            fs::remove_all(Out());
            fs::create_directories(Out());
            // Small and incompressible: the archive is larger than its content.
            const std::string content = Pattern(100, c.zipFile + 3);
            WriteBytes(In() / c.input, content);
            const ProfileSettings profile = Profile("SGEN", c.zipFile, id);
            // The signer is also the recipient, so the same identity can decrypt the output in
            // Inner.
            const auto certificates = Certificates(ContextOf(id), {id});

            ASSERT_EQ(SignAndEncrypt({c.input}, profile, certificates, c.archiveExt), 0u);

            // The whole folder listing is compared, so a temporary file left beside the output
            // fails the row too.
            ASSERT_EQ(Names(Out()), std::vector<std::string>{c.output}) << ErrorsLog();
            EXPECT_TRUE(Names(In()).empty());
            std::string entry;
            const std::string inner = Inner(Out() / c.output, id, c.zipFile, entry);
            EXPECT_EQ(entry, c.entry);
            WriteBytes(dir_ / "signed", inner);
            // One signer is expected even for the input named report.txt.p7s: it holds no
            // signature, so it is signed as plain content and not co-signed.
            EXPECT_EQ(VerifiedSigners(dir_ / "signed"), std::vector<std::string>{SubjectOf(id)});
            EXPECT_EQ(SignedContent(dir_ / "signed", dir_), content);
        }
    }
    // Checked once for all fourteen runs, because the loop does not clear the logs.
    EXPECT_EQ(ErrorsLog(), "");
}

// A file named as signed that holds two attached signatures gets a third, the stamped one;
// the record names the rule's recipients and then the certificates found for them.
TEST_F(SignAndEncryptTest, CoSignsAnAttachedSignatureAndStampsTheNewSignature) {
    zorp1test::TestTsa tsa;
    SignedFile(In() / "report.txt.p7s", "co-signed", "rsa-sign", {"gost-sign"});
    // Taken before the call, since a successful run removes the input and the record below needs
    // its size.
    const std::string inputSize = std::to_string(fs::file_size(In() / "report.txt.p7s"));
    ProfileSettings profile = Profile("SGEN", 1, "rsa-both");
    profile.AutoUseTSP = {1};
    // The address gets a slash, a backslash and a slash at its end; the one request counted below
    // shows that the server is still reached.
    profile.ServerTSP = {tsa.Url() + "/\\/"};
    // One subject name that two certificates share. The record therefore counts 1 recipient and 2
    // certificates.
    profile.Rules[0].Recipients = {SubjectOf("rsa-twin-1")};
    const auto certificates = Certificates(ContextOf("rsa-both"), {"rsa-twin-1"});
    ASSERT_EQ(certificates.size(), 2u);

    ASSERT_EQ(SignAndEncrypt({"report.txt.p7s"}, profile, certificates), 0u);

    const fs::path output = Out() / "report.txt.p7s.zip.p7e";
    ASSERT_EQ(Names(Out()), std::vector<std::string>{output.filename().string()}) << ErrorsLog();
    std::string entry;
    // Decrypted with the second twin's key although the lookup named the first, which proves that
    // each certificate found was made a recipient.
    WriteBytes(dir_ / "signed", Inner(output, "rsa-twin-2", 1, entry));
    EXPECT_EQ(entry, "report.txt.p7s");
    EXPECT_EQ(VerifiedSigners(dir_ / "signed"),
              (std::vector<std::string>{SubjectOf("rsa-sign"), SubjectOf("gost-sign"),
                                        SubjectOf("rsa-both")}));
    // The new signature is appended, so it has index 2. The two older ones must report that they
    // have no time stamp: stamping may not touch signatures that were already there.
    for (uint32_t index : {0u, 1u, 2u}) {
        TspVerifyRequest request{};
        request.SignatureIndex = index;
        request.Checks = QCERT_TSP_VERIFY_CHECKS;
        TspVerifyResult result{};
        const uint32_t rc = QCERT_TspVerifyPkcs7File(ContextOf("rsa-both"), &request,
                                                     (dir_ / "signed").c_str(), &result);
        QCERT_TspFreeVerifyResult(ContextOf("rsa-both"), &result);
        EXPECT_EQ(rc, index == 2 ? 0u : QCERT_E_NO_TIMESTAMP) << index;
    }
    EXPECT_EQ(tsa.Requests(), 1);
    // The record is compared whole, with its time replaced by <time>. The output size is read from
    // the finished file, so a size recorded before the file was complete would not match.
    EXPECT_EQ(OperationsLog(),
              "<time> | Profile: alpha | Success | Rule 1 ('ops'). CS profile : 'Ops rsa-both' | "
              "Create signature of file " +
                  (In() / "report.txt.p7s").string() + " (size: " + inputSize +
                  "), archive and encrypt into file " + output.string() +
                  " (size: " + std::to_string(fs::file_size(output)) +
                  ") (number of recipients - 1, certificates  - 2)\r\n");
}

// Each failure moves the input whole into the error folder with its record, and writes
// nothing into the output folder.
TEST_F(SignAndEncryptTest, FailuresLeaveTheInputInTheErrorFolderAndNoOutput) {
    struct Case {
        std::string what;
        std::string name;
        std::string code;    // the errors log's code text (a pattern)
        std::string detail;  // after the rule prefix (a pattern; %in, %size)
        // Handed on to FailureRecordPattern; true for the rows that fail while encrypting or while
        // stamping.
        bool trailer;
    };
    // Codes and details are pieces of regular expressions inside C++ strings, so four backslashes
    // here match one in the log. The name with a line feed is thus expected as line\x0Afeed.txt,
    // on a single line, while a backslash in a name is logged as it is. The time-stamp row gives
    // just the leading digits of its code.
    const Case cases[] = {
        {"detached", "d.txt.p7s", "QCERT error 0xE1718002 - Bad signature type",
         "Get signed information of file %in \\(size: %size\\)\\. File %in \\(size: %size\\) "
         "contains detached signature instead of attached",
         false},
        {"empty", "e.txt", "QCERT error 0xE1718004 - File size more than 2 GB or zero",
         "Get size of file %in\r\n", false},
        {"no recipients", "n.txt", "QCERT error 0xE0700031",
         "CS profile : 'Ops rsa-both'\\. Encrypt file %in \\(size: %size\\) into '[^']+' "
         "\\(size: 0\\) \\(number of recipients - 0, certificates  - 0\\)",
         true},
        {"time-stamp server down", "t.txt", "QCERT error 0xE07001",
         "Setting TSP from server http://127\\.0\\.0\\.1:[0-9]+/tsa to the last signature of "
         "file %in \\(size: %size\\) result is written into file [^ ]+ \\(size: 0\\)",
         true},
        {"conflict", "c.txt", "Error 0x50 - ", "Create file [^\r]+c\\.txt\\.p7s\\.p7e\r\n", false},
        // Packed into ZIP or GZIP, a name that a reader could take for a path is stored
        // neither as an entry's nor as the GZIP file's name, and the record says why.
        {"no entry name", "back\\sl.txt", "Error 0x10000 - Caller: faulty arguments",
         "Archiving file '[^']+' \\(size: 5000\\): entry 'back\\\\sl\\.txt\\.p7s': the name "
         "may not be stored in an archive: it holds a separator, a control character or bytes "
         "that are not UTF-8\r\n",
         false},
        {"no gzip name", "line\nfeed.txt", "Error 0x40024 - Archived data writing to file failure",
         "Archiving file '[^']+' \\(size: 5000\\): entry 'line\\\\x0Afeed\\.txt\\.p7s': the "
         "name may not be stored in an archive: it holds a separator, a control character or "
         "bytes that are not UTF-8\r\n",
         false},
    };
    zorp1test::TestTsa tsa;
    // The server runs for all rows but answers with an error; the "time-stamp server down" row
    // alone points its profile at it.
    tsa.SetMode(zorp1test::TestTsa::Mode::HttpError);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The logs are emptied too: the record is searched for anywhere in the errors log, so one
        // left by an earlier row could satisfy the pattern.
        for (const auto& folder : {In(), Out(), Err(), Logs()}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        if (c.what == "detached") {
            // The signed data stays outside the input folder, which must hold the detached
            // signature and nothing else.
            WriteBytes(dir_ / "data", "data");
            DetachedSignature(In() / c.name, dir_ / "data", "rsa-both");
        } else if (c.what != "empty") {
            WriteBytes(In() / c.name, Pattern(5000));
        } else {
            WriteBytes(In() / c.name, "");
        }
        if (c.what == "conflict") {
            // Takes the name that c.txt would get without packing, so the output cannot be
            // created.
            WriteBytes(Out() / "c.txt.p7s.p7e", "someone else's");
        }
        const std::string bytes = ReadBytes(In() / c.name);
        // Both forbidden names need packing to fail, since an unpacked output stores no entry
        // name: the backslash is tried with ZIP, the line feed with GZIP.
        ProfileSettings profile = Profile(
            "SGEN", c.what == "no entry name" ? 1 : (c.what == "no gzip name" ? 2 : 0), "rsa-both");
        if (c.what == "time-stamp server down") {
            profile.AutoUseTSP = {1};
            profile.ServerTSP = {tsa.Url()};
        }
        const auto certificates = c.what == "no recipients"
                                      ? std::vector<CertificateEntry>{}
                                      : Certificates(ContextOf("rsa-both"), {"rsa-both"});

        ASSERT_EQ(SignAndEncrypt({c.name}, profile, certificates), 0u);

        // In the conflict row the file that was there first remains the sole one; no output
        // appears under another name.
        EXPECT_EQ(Names(Out()), c.what == "conflict" ? std::vector<std::string>{"c.txt.p7s.p7e"}
                                                     : std::vector<std::string>{});
        EXPECT_TRUE(Names(In()).empty());
        // The input keeps its name in the error folder, which was emptied above, and its bytes are
        // those read before the call.
        EXPECT_EQ(ReadBytes(Err() / c.name), bytes);
        const std::string pattern =
            FailureRecordPattern(c.code, c.detail, In() / c.name, bytes.size(), c.trailer);
        EXPECT_TRUE(std::regex_search(ErrorsLog(), std::regex(pattern))) << pattern << "\n"
                                                                         << ErrorsLog();
        // The name is escaped in the same way as in the log; the raw line feed of the last row
        // would not be found there.
        EXPECT_NE(
            OperationsLog().find(". File moved to error directory with name " +
                                 platform::EscapeControls((Err() / c.name).string()) + "\r\n"),
            std::string::npos)
            << OperationsLog();
    }
}

}  // namespace
}  // namespace daskel::handler::testing
