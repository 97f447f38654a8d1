// DCCX as the worker calls it: what SGEN writes comes back as its content, with its report;
// every refusal leaves the input in the error folder and nothing in the output folder.
#include <regex>

#include "EncryptionTestSupport.h"
#include "TestTsa.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/ZipKit.h"
#include "tests/handler/signature/SignatureTestSupport.h"
#include "tests/handler/support/ArchiveTestSupport.h"

namespace daskel::handler::testing {
namespace {

// Fixes what the tests have in common: rule index 0, the profile name "alpha" and the extensions
// p7s, p7e and vrf. The expected names and log lines below repeat these values, so a change here
// has to be made there too.
class DecryptAndVerifyTest : public EncryptionOpsTest {
  protected:
    uint32_t SignAndEncrypt(const std::vector<std::string>& files, const ProfileSettings& profile,
                            const std::vector<CertificateEntry>& certificates,
                            const std::string& archiveExt) {
        return SignAndEncryptRuleFiles(files, contexts_, 0, profile, Logs(), "alpha", "p7s",
                                       archiveExt, "p7e", certificates.data(),
                                       static_cast<uint32_t>(certificates.size()));
    }
    // The result does not tell whether a file was accepted: the refusal tests expect 0 as well.
    // What happened to a file is seen from the folders and the logs.
    uint32_t DecryptAndVerify(const std::vector<std::string>& files, const ProfileSettings& profile,
                              const std::string& archiveExt, bool report,
                              const std::vector<std::string>& extExt = {}) {
        return DecryptAndVerifyRuleFiles(files, contexts_, 0, profile, Logs(), "alpha", "p7s",
                                         archiveExt, "p7e", extExt, report ? 1 : 0, "vrf");
    }

    // plain encrypted by the library for identity id, as In()/name.
    void Encrypted(const std::string& name, const std::string& plain, const std::string& id) {
        WriteBytes(dir_ / "plain", plain);
        // The certificates are looked up in the context of the same identity. The vector must
        // outlive the call below, because params holds a bare pointer into it.
        const auto certificates = Certificates(ContextOf(id), {id});
        EncryptParams params{};
        params.Flags = QCERT_ENCRYPT_FILE;
        params.CertificateCount = static_cast<uint32_t>(certificates.size());
        params.Certificates = certificates.data();
        // A failing ASSERT leaves only this helper; the calling test goes on without its input
        // file.
        ASSERT_EQ(QCERT_EncryptFile(ContextOf(id), &params, (dir_ / "plain").c_str(),
                                    (In() / name).c_str()),
                  0u);
    }

    // The bytes of a ZIP archive with the given entries.
    std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
        // The writer works in this fixed buffer, so the archive with all its headers must fit in
        // 65536 bytes.
        std::vector<uint8_t> buffer(1 << 16);
        ZipWriterPtr writer = ZipWriterCreate(buffer.data(), buffer.size());
        for (const auto& [name, bytes] : entries) {
            // EXPECT and not ASSERT, since ASSERT needs a function that returns nothing.
            EXPECT_EQ(ZipWriterAddEntry(*writer, name, bytes.data(), bytes.size()), 0u);
        }
        EXPECT_EQ(ZipWriterFinish(*writer), 0u);
        // The length has to be read first, because closing takes the writer away. Only that many
        // bytes of the buffer belong to the archive.
        const uint64_t length = ZipWriterLength(*writer);
        ZipWriterClose(std::move(writer));
        return std::string(reinterpret_cast<const char*>(buffer.data()), length);
    }

    // Empties the four working folders, logs included, but not what lies directly in dir_. The
    // tests park files there, such as "signed" or "sealed", that have to survive this call.
    void Clean() {
        for (const auto& folder : {In(), Out(), Err(), Logs()}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
    }
};

// SGEN then DCCX for every packing, RSA and GOST: the content comes back under the name it
// had, with its report, and the success record counts the signatures removed.
TEST_F(DecryptAndVerifyTest, RoundTripsWhatSignAndEncryptWroteForEveryPacking) {
    struct Case {
        int zipFile;
        std::string archiveExt;
    };
    // The number picks the packing and the text its extension. The last case packs with an empty
    // extension, and the output must still be called report.txt.
    const Case cases[] = {{0, "zip"}, {1, "zip"}, {2, "gz"}, {7, "zip"}, {1, ""}};
    for (const std::string id : {"rsa-both", "gost-both"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(id + " " + std::to_string(c.zipFile) + " " + c.archiveExt);
            Clean();
            const std::string content = Pattern(30000, c.zipFile);
            WriteBytes(In() / "report.txt", content);
            const auto certificates = Certificates(ContextOf(id), {id});
            ASSERT_EQ(SignAndEncrypt({"report.txt"}, Profile("SGEN", c.zipFile, id), certificates,
                                     c.archiveExt),
                      0u);
            // The name is taken from the folder and not worked out, because it differs with the
            // packing. at(0) throws if nothing was written.
            const std::string sealed = Names(Out()).at(0);
            fs::rename(Out() / sealed, In() / sealed);
            // Taken now, since DCCX removes the file from the input folder and the record below
            // still needs its size.
            const std::string sealedSize = std::to_string(fs::file_size(In() / sealed));
            // Drops the records SGEN wrote, so that the exact comparison at the end sees the DCCX
            // record alone.
            fs::remove_all(Logs());
            fs::create_directories(Logs());
            ProfileSettings profile = Profile("DCCX", c.zipFile, id);
            // Names the real signer, so the signer check passes. The "signers" refusal below is
            // the same setup with a stranger in the list.
            profile.Rules[0].SignerLists = {{"ours", {SubjectOf(id)}}};

            ASSERT_EQ(DecryptAndVerify({sealed}, profile, c.archiveExt, true), 0u);

            ASSERT_EQ(Names(Out()), (std::vector<std::string>{"report.txt", sealed + ".vrf"}))
                << ErrorsLog();
            EXPECT_EQ(ReadBytes(Out() / "report.txt"), content);
            // A prefix test: the report must start with the count, the number and the subject of
            // the one signature, and what follows is left open. Its name is the whole input name
            // plus vrf, while the content loses its extensions.
            EXPECT_EQ(
                ReadBytes(Out() / (sealed + ".vrf"))
                    .rfind("Number of signs: 1\r\nSign №: 1\r\nSubject: " + SubjectOf(id) + "\r\n",
                           0),
                0u);
            EXPECT_TRUE(Names(In()).empty());
            const std::string format = c.zipFile != 0
                                           ? "Decrypt, unarchive and verify signatures of file "
                                           : "Decrypt and verify signatures of file ";
            // The wording changes with the packing, "deleting" after "unarchive" and "delete"
            // without it, and the comparison is exact.
            const std::string deleting =
                c.zipFile != 0 ? "deleting signatures (1) and write outcome into file "
                               : "delete signatures (1) and write outcome into file ";
            EXPECT_EQ(OperationsLog(),
                      "<time> | Profile: alpha | Success | Rule 1 ('ops'). CS profile : 'Ops " +
                          id + "' | " + format + (In() / sealed).string() +
                          " (size: " + sealedSize + "), " + deleting +
                          (Out() / "report.txt").string() + " (size: 30000)\r\n");
        }
    }
}

// Every refusal moves the input whole into the error folder with its record; neither the
// content nor the report is left in the output folder.
TEST_F(DecryptAndVerifyTest, RefusalsAndTheirRecords) {
    struct Case {
        std::string what;
        int zipFile;
        std::string code;    // the errors log's code text (a pattern)
        std::string detail;  // after the rule prefix (a pattern; %in, %size)
        bool trailer;
    };
    const std::string rsa = SubjectOf("rsa-both");
    // A case with ZipFile 0 fails in decryption or in the checks on the signature; 1 and 2 can
    // also fail between the two, while unpacking. The text is used as a pattern, so dots and
    // brackets that are meant literally are escaped.
    const Case cases[] = {
        {"not for us", 0, "QCERT error 0xE07000",
         "CS profile : 'Ops gost-both'\\. Decrypt file %in \\(size: %size\\) into '[^']+/a\\.txt' "
         "\\(size: 0\\)",
         true},
        {"unsigned", 0, "QCERT error 0xE070001A",
         "Getting signature information of file %in \\(size: %size\\)", true},
        {"detached", 0, "QCERT error 0xE1718002 - Bad signature type",
         "Get signed information of file %in \\(size: %size\\)\\. File %in \\(size: %size\\) "
         "contains detached signature instead of attached\r\n",
         false},
        {"two entries", 1, "QCERT error 0xE1718006 - Only zipfiles with one archived file",
         "Unarchiving file '%in' \\(size: %size\\): it holds 2 entries, not one file\r\n", false},
        {"no zip", 1, "Error 0x[0-9A-F]+ - Zipfile is corrupt or not a zipfile",
         "Unarchiving file '%in' \\(size: %size\\): no end of central directory record, not a ZIP "
         "archive\r\n",
         false},
        {"no gzip", 2, "Error 0x40027 - incorrect header check",
         "Unarchiving file '%in' \\(size: %size\\): gzip member 1 at offset 0 is damaged: "
         "incorrect header check\r\n",
         false},
        {"tampered", 0, "QCERT error 0xE0700022",
         "\r\nSign №: 1\r\nQCERT error 0xE0700022 - [^\r]+\r\nSubject: " + rsa + "\r\n", true},
        {"signers", 0,
         "QCERT error 0xE1718001 - Could not find signers in signature from following signers "
         "lists: 'auditors'",
         "Check signers of signature\r\n", false},
        {"stamps", 0, "QCERT error 0xE0700106",
         "TSP verification of signatures in file %in \\(size: %size\\)\r\n\r\nSign №: 1\r\n"
         "QCERT error 0xE0700106 - [^\r]+\r\nSign №: 2\r\nError 0x0 - [^\r]*\r\nTSP server "
         "certificate:\r\n",
         false},
    };
    zorp1test::TestTsa tsa;
    const std::string name = "a.txt.p7s.p7e";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clean();
        // Each case starts from a correctly signed file. "no zip", "no gzip", "not for us" and
        // "signers" keep it as it is: there the profile causes the refusal, for example by asking
        // for an archive where the content is none.
        SignedFile(dir_ / "signed", "the data", "rsa-both");
        std::string plain = ReadBytes(dir_ / "signed");
        if (c.what == "unsigned") {
            plain = "the data";
        } else if (c.what == "detached") {
            WriteBytes(dir_ / "data", "the data");
            DetachedSignature(dir_ / "detached", dir_ / "data", "rsa-both");
            plain = ReadBytes(dir_ / "detached");
        } else if (c.what == "two entries") {
            // Both entries are good signed files, so nothing but their number can be the reason
            // for the refusal.
            plain = ZipOf({{"a.txt.p7s", plain}, {"b.txt.p7s", plain}});
        } else if (c.what == "tampered") {
            // The signed content stands readable inside the file, so one letter can be changed in
            // place: "the data" becomes "The data". The length and structure stay the same, and
            // only the signature no longer fits.
            plain[plain.find("the data")] = 'T';
        }
        ProfileSettings profile = Profile("DCCX", c.zipFile, "rsa-both");
        if (c.what == "stamps") {
            // Signed before, then co-signed and stamped by SGEN: only the second is stamped.
            SignedFile(In() / "a.txt.p7s", "the data", "rsa-sign");
            // SGEN adds its signature to the one already there and keeps a single p7s, so the
            // output has the same name as in the other cases.
            ProfileSettings stamping = Profile("SGEN", 0, "rsa-both");
            stamping.AutoUseTSP = {1};
            stamping.ServerTSP = {tsa.Url()};
            ASSERT_EQ(SignAndEncrypt({"a.txt.p7s"}, stamping,
                                     Certificates(ContextOf("rsa-both"), {"rsa-both"}), "zip"),
                      0u);
            // Parked in dir_ while Clean() empties the folders, which also drops the records of
            // the SGEN run.
            fs::rename(Out() / name, dir_ / "sealed");
            Clean();
            fs::rename(dir_ / "sealed", In() / name);
            profile.AutoVerifyTSP = {1};
            // With this switch a signature without a stamp is an error. The expected record shows
            // 0xE0700106 for the first signature and 0x0 for the second, the stamped one.
            profile.NoTSPisError = {1};
        } else {
            Encrypted(name, plain, "rsa-both");
        }
        if (c.what == "not for us") {
            // The file was encrypted for rsa-both, and this profile works with gost-both, which
            // has no key for it.
            profile = Profile("DCCX", 0, "gost-both");
        }
        if (c.what == "signers") {
            profile.Rules[0].SignerLists = {{"auditors", {"CN=Somebody Else"}}};
        }
        // Read before the call, which moves the file away. The copy in the error folder must match
        // it byte for byte.
        const std::string bytes = ReadBytes(In() / name);

        ASSERT_EQ(DecryptAndVerify({name}, profile, c.zipFile == 2 ? "gz" : "zip", true), 0u);

        EXPECT_TRUE(Names(Out()).empty()) << OperationsLog();
        EXPECT_TRUE(Names(In()).empty());
        EXPECT_EQ(ReadBytes(Err() / name), bytes);
        const std::string pattern =
            FailureRecordPattern(c.code, c.detail, In() / name, bytes.size(), c.trailer);
        EXPECT_TRUE(std::regex_search(ErrorsLog(), std::regex(pattern))) << pattern << "\n"
                                                                         << ErrorsLog();
        // The operations log gets a record for a refused file too. It names the output that would
        // have been written, with size 0 and 0 signatures removed. The fragment starts after
        // "delete" or "deleting", so it fits the cases with and without unpacking.
        EXPECT_NE(OperationsLog().find("signatures (0) and write outcome into file " +
                                       (Out() / "a.txt").string() +
                                       " (size: 0). File moved to error directory with name " +
                                       (Err() / name).string() + "\r\n"),
                  std::string::npos)
            << OperationsLog();
    }
}

// With the report switch on, a report alone is an occupied name; renamed, the report keeps
// the extensions the output name left out.
// A gzip layer is every member of it, as in DECR: a signed file packed in two members comes
// back whole; one followed by anything but members and zero padding is refused.
TEST_F(DecryptAndVerifyTest, AGzipLayerIsAllItsMembers) {
    SignedFile(dir_ / "signed", std::string(20000, 'd'), "rsa-both");
    const std::string signedBytes = ReadBytes(dir_ / "signed");
    // Cut at half its length, the signed file is usable only if both members are unpacked and
    // joined.
    const size_t half = signedBytes.size() / 2;
    const std::string name = "a.txt.p7s.p7e";
    for (const auto& input :
         test::GzipInputs(signedBytes.substr(0, half), signedBytes.substr(half))) {
        SCOPED_TRACE(input.what);
        Clean();
        // One member alone is half a signed file, which is no signature.
        if (input.what == "one member") {
            continue;
        }
        Encrypted(name, input.bytes, "rsa-both");
        const std::string bytes = ReadBytes(In() / name);
        ASSERT_EQ(DecryptAndVerify({name}, Profile("DCCX", 2, "rsa-both"), "gz", false), 0u);
        EXPECT_TRUE(Names(In()).empty());
        // An empty why marks an input that must be accepted. Otherwise it holds the reason
        // expected in the errors log.
        if (input.why.empty()) {
            EXPECT_EQ(ErrorsLog(), "");
            EXPECT_EQ(ReadBytes(Out() / "a.txt"), std::string(20000, 'd'));
            continue;
        }
        EXPECT_TRUE(Names(Out()).empty());
        EXPECT_EQ(ReadBytes(Err() / name), bytes);
        // The size in the record is that of the encrypted input, not of the gzip data inside it.
        EXPECT_NE(ErrorsLog().find(". Rule 1 ('ops'). Unarchiving file '" + (In() / name).string() +
                                   "' (size: " + std::to_string(bytes.size()) + "): " + input.why +
                                   "\r\n"),
                  std::string::npos)
            << ErrorsLog();
    }
}

// The output name a.txt is free, but the report name is taken. With reports on, that alone makes
// the handler choose a new name for both files, so that content and report still belong together.
TEST_F(DecryptAndVerifyTest, ReportNamesTakePartInTheConflictTest) {
    SignedFile(dir_ / "signed", "the data", "rsa-both");
    Encrypted("a.txt.p7s.p7e", ReadBytes(dir_ / "signed"), "rsa-both");
    WriteBytes(Out() / "a.txt.p7s.p7e.vrf", "an old report");

    ASSERT_EQ(DecryptAndVerify({"a.txt.p7s.p7e"}, Profile("DCCX", 0, "rsa-both", 1), "zip", true),
              0u);

    const auto names = Names(Out());
    // The old report and two new files. The places below follow byte order: "." comes before "~",
    // and the renamed output is the beginning of its report's name. For an output a~1f.txt the
    // report is a~1f.txt.p7s.p7e.vrf.
    ASSERT_EQ(names.size(), 3u) << ErrorsLog();
    EXPECT_EQ(names[0], "a.txt.p7s.p7e.vrf");
    EXPECT_TRUE(std::regex_match(names[1], std::regex("a~[0-9a-f]+\\.txt"))) << names[1];
    EXPECT_EQ(names[2], names[1] + ".p7s.p7e.vrf");
    EXPECT_EQ(ReadBytes(Out() / names[1]), "the data");

    // Without the switch the old report is no conflict and is left alone.
    fs::remove(Out() / names[1]);
    fs::remove(Out() / names[2]);
    // The first run took the input away, so it has to be made again.
    Encrypted("a.txt.p7s.p7e", ReadBytes(dir_ / "signed"), "rsa-both");
    ASSERT_EQ(DecryptAndVerify({"a.txt.p7s.p7e"}, Profile("DCCX", 0, "rsa-both"), "zip", false),
              0u);
    EXPECT_EQ(Names(Out()), (std::vector<std::string>{"a.txt", "a.txt.p7s.p7e.vrf"}));
    EXPECT_EQ(ReadBytes(Out() / "a.txt.p7s.p7e.vrf"), "an old report");
}

}  // namespace
}  // namespace daskel::handler::testing
