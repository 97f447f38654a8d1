// ENCR and LENC as the worker calls them: names, packing, records, and what every failure
// leaves behind.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "EncryptionTestSupport.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/ZipKit.h"

namespace daskel::handler::testing {
namespace {

// The plaintext the library recovers from an encrypted file, with identity `id`'s key.
std::string LibraryDecrypt(const fs::path& encrypted, const fs::path& plain,
                           const std::string& id) {
    DecryptParams params{};
    params.Flags = QCERT_DECRYPT_FLAGS;
    params.Parameter = QCERT_DECRYPT_PARAMETER;
    DecryptResult result{};
    const uint32_t rc =
        QCERT_DecryptFile(ContextOf(id), &params, encrypted.c_str(), plain.c_str(), &result);
    QCERT_FreeDecryptResult(ContextOf(id), &result);
    EXPECT_EQ(rc, 0u) << std::hex << rc;
    return ReadBytes(plain);
}

struct PackingCase {
    int zipFile;
    std::string archiveExt;
    std::string output;  // name in the output folder
    std::string layer;   // "plain", "zip" or "gzip"
};

class EncryptPackingTest : public EncryptionOpsTest,
                           public ::testing::WithParamInterface<PackingCase> {};

TEST_P(EncryptPackingTest, OutputNameAndInnerLayer) {
    const PackingCase& c = GetParam();
    const std::string content = Pattern(70000);
    WriteBytes(In() / "a.txt", content);
    const ProfileSettings profile = Profile("ENCR", c.zipFile, "rsa-both");
    const auto certificates = Certificates(ContextOf("rsa-both"), {"rsa-both"});

    ASSERT_EQ(Encrypt({"a.txt"}, profile, certificates, 0, c.archiveExt), 0u);

    EXPECT_EQ(Names(Out()), std::vector<std::string>{c.output}) << OperationsLog();
    EXPECT_TRUE(Names(In()).empty());
    EXPECT_TRUE(TemporaryFiles().empty());
    const std::string inner = LibraryDecrypt(Out() / c.output, dir_ / "inner", "rsa-both");
    if (c.layer == "plain") {
        EXPECT_EQ(inner, content);
    } else if (c.layer == "zip") {
        uint32_t rc = 0;
        ZipReaderPtr reader = ZipReaderOpen(dir_ / "inner", rc);
        ASSERT_TRUE(reader) << std::hex << rc;
        ZipEntryInfo info;
        ASSERT_EQ(ZipReaderGetEntry(*reader, -1, info), 0u);
        EXPECT_EQ(info.index, 1);
        ASSERT_EQ(ZipReaderGetEntry(*reader, 0, info), 0u);
        EXPECT_EQ(info.name, "a.txt");
        ASSERT_EQ(ZipReaderExtractToFile(*reader, 0, dir_ / "unzipped"), 0u);
        EXPECT_EQ(ReadBytes(dir_ / "unzipped"), content);
    } else {
        ASSERT_EQ(inner.substr(0, 2), "\x1f\x8b");
        // FNAME follows the 10-byte header when flag bit 3 is set.
        ASSERT_NE(inner[3] & 0x08, 0);
        EXPECT_EQ(std::string(inner.c_str() + 10), "a.txt");
        std::string error;
        ASSERT_EQ(GunzipFile(dir_ / "inner", dir_ / "gunzipped", error), 0u) << error;
        EXPECT_EQ(ReadBytes(dir_ / "gunzipped"), content);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ZipFileValues, EncryptPackingTest,
    ::testing::Values(PackingCase{0, "zip", "a.txt.p7e", "plain"},
                      PackingCase{1, "zip", "a.txt.zip.p7e", "zip"},
                      PackingCase{2, "gz", "a.txt.gz.p7e", "gzip"},
                      // Other values pack with GZIP under the ZIP extension the worker gives.
                      PackingCase{7, "zip", "a.txt.zip.p7e", "gzip"},
                      PackingCase{1, "", "a.txt.p7e", "zip"}));

TEST_F(EncryptionOpsTest, SuccessRecordCountsRecipientNamesThenCertificates) {
    WriteBytes(In() / "a.txt", "hello");
    ProfileSettings profile = Profile("ENCR", 0, "rsa-both");
    profile.Rules[0].Recipients = {TestPki::Get().Identity("rsa-twin-1").subject};
    // One name, two certificates of that subject.
    const auto certificates = Certificates(ContextOf("rsa-both"), {"rsa-twin-1"});
    ASSERT_EQ(certificates.size(), 2u);

    ASSERT_EQ(Encrypt({"a.txt"}, profile, certificates), 0u);

    const fs::path output = Out() / "a.txt.p7e";
    EXPECT_EQ(OperationsLog(),
              "<time> | Profile: alpha | Success | Rule 1 ('ops'). CS profile : 'Ops rsa-both' | "
              "Encrypt file " +
                  (In() / "a.txt").string() + " (size: 5) into '" + output.string() +
                  "' (size: " + std::to_string(fs::file_size(output)) +
                  ") (number of recipients - 1, certificates  - 2)\r\n");
    EXPECT_EQ(ErrorsLog(), "");
    // Both holders of the subject can read it.
    EXPECT_EQ(LibraryDecrypt(output, dir_ / "p1", "rsa-twin-1"), "hello");
    EXPECT_EQ(LibraryDecrypt(output, dir_ / "p2", "rsa-twin-2"), "hello");
}

TEST_F(EncryptionOpsTest, StreamModeRecordsInBothEditions) {
    struct Case {
        platform::Edition edition;
        int zipFile;
        std::string message;
    };
    const Case cases[] = {
        {platform::Edition::English, 1,
         "Rule 1 ('ops'). CS profile : 'Ops gost-both' | Archive and encrypt in stream mode "
         "file %in (size: 3) into '%out' (size: %size) (number of recipients - 0, "
         "certificates  - 1)"},
        {platform::Edition::Russian, 0,
         "Правило 1 ('ops'). Профиль справочника : 'Ops gost-both' | Шифрование в потоковом "
         "режиме файла '%in' (размер: 3) в '%out' (размер: %size) (количество получателей - 0, "
         "сертификатов - 1)"},
    };
    for (const auto& c : cases) {
        platform::SetEdition(c.edition);
        fs::remove_all(Logs());
        fs::create_directories(Logs());
        fs::remove_all(Out());
        fs::create_directories(Out());
        WriteBytes(In() / "b.txt", "abc");
        const ProfileSettings profile = Profile("LENC", c.zipFile, "gost-both");
        const auto certificates = Certificates(ContextOf("gost-both"), {"gost-both"});
        ASSERT_EQ(Encrypt({"b.txt"}, profile, certificates, 1), 0u);
        const fs::path output = Out() / (c.zipFile ? "b.txt.zip.p7e" : "b.txt.p7e");
        std::string expected = c.message;
        expected.replace(expected.find("%in"), 3, (In() / "b.txt").string());
        expected.replace(expected.find("%out"), 4, output.string());
        expected.replace(expected.find("%size"), 5, std::to_string(fs::file_size(output)));
        const std::string label = c.edition == platform::Edition::Russian
                                      ? "<time> | Профиль: alpha | Успех | "
                                      : "<time> | Profile: alpha | Success | ";
        EXPECT_EQ(OperationsLog(), label + expected + "\r\n");
    }
}

// A file the library refuses goes to the error folder whole, with the library's code and
// stack, and nothing is left in the output or the temporary folder.
TEST_F(EncryptionOpsTest, RefusedRecipientsMoveTheInputToTheErrorFolder) {
    struct Case {
        std::string what;
        std::vector<std::string> ids;
        int zipFile;
    };
    const Case cases[] = {
        {"no certificate", {}, 0},
        {"expired", {"rsa-expired"}, 1},
        {"revoked", {"rsa-revoked"}, 2},
        {"signing only", {"rsa-sign"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Logs());
        fs::create_directories(Logs());
        fs::remove_all(Err());
        fs::create_directories(Err());
        const std::string content = Pattern(1000);
        WriteBytes(In() / "c.txt", content);
        const ProfileSettings profile = Profile("ENCR", c.zipFile, "rsa-both");
        const auto certificates = Certificates(ContextOf("rsa-both"), c.ids, true);

        ASSERT_EQ(Encrypt({"c.txt"}, profile, certificates), 0u);

        EXPECT_TRUE(Names(Out()).empty());
        EXPECT_TRUE(Names(In()).empty());
        EXPECT_EQ(ReadBytes(Err() / "c.txt"), content);
        EXPECT_TRUE(TemporaryFiles().empty());
        const std::string log = OperationsLog();
        const std::string format = c.zipFile ? "Archive and encrypt file " : "Encrypt file ";
        const std::string head =
            "<time> | Profile: alpha | Error | Rule 1 ('ops'). CS profile : 'Ops rsa-both' | " +
            format + (In() / "c.txt").string() + " (size: 1000) into '" +
            (Out() / (c.zipFile ? "c.txt.zip.p7e" : "c.txt.p7e")).string() +
            "' (size: 0) (number of recipients - 0, certificates  - 0). File moved to error "
            "directory with name " +
            (Err() / "c.txt").string() + "\r\n";
        EXPECT_EQ(log, head);
        EXPECT_TRUE(std::regex_match(ErrorsLog(),
                                     std::regex("<time> \\| QCERT error 0xE070[0-9A-F]{4} - .+\\. "
                                                "Rule 1 \\('ops'\\)\\. \r\nQCERT stek[\\s\\S]+")))
            << ErrorsLog();
    }
}

TEST_F(EncryptionOpsTest, GzipPackingOfAnEmptyFileFailsAndLeavesNoTemporaryArchive) {
    WriteBytes(In() / "empty.txt", "");
    const ProfileSettings profile = Profile("ENCR", 2, "rsa-both");
    const auto certificates = Certificates(ContextOf("rsa-both"), {"rsa-both"});

    ASSERT_EQ(Encrypt({"empty.txt"}, profile, certificates, 0, "gz"), 0u);

    EXPECT_TRUE(Names(Out()).empty());
    EXPECT_EQ(Names(Err()), std::vector<std::string>{"empty.txt"});
    EXPECT_TRUE(TemporaryFiles().empty());
    const std::string log = ErrorsLog();
    EXPECT_NE(log.find("<time> | Error 0x4001F - "), std::string::npos) << log;
    EXPECT_NE(log.find(". Rule 1 ('ops'). Archiving file '" + (In() / "empty.txt").string() +
                       "' (size: 0)\r\n"),
              std::string::npos)
        << log;
}

// Packing into ZIP stores the file's name as the entry's: a name that a reader could take
// for a path, that holds a control character or is not UTF-8, is packed neither into ZIP
// nor as a GZIP file's name: the file goes to the error folder with the packing's code and
// the reason. Without packing it is encrypted.
TEST_F(EncryptionOpsTest, NamesThatAreNoEntryNamesAreNotPacked) {
    const auto certificates = Certificates(ContextOf("rsa-both"), {"rsa-both"});
    for (const std::string name :
         {"..\\..\\evil.txt", "line\nfeed.txt", "cp1251 \xCF\xF0\xE8.txt"}) {
        SCOPED_TRACE(platform::EscapeControls(name));
        for (const int zipFile : {1, 2, 0}) {
            for (const auto& folder : {In(), Out(), Err(), Logs()}) {
                fs::remove_all(folder);
                fs::create_directories(folder);
            }
            WriteBytes(In() / name, "secret");
            ASSERT_EQ(Encrypt({name}, Profile("ENCR", zipFile, "rsa-both"), certificates, 0,
                              zipFile == 2 ? "gz" : "zip"),
                      0u);
            EXPECT_TRUE(Names(In()).empty());
            EXPECT_TRUE(TemporaryFiles().empty());
            if (zipFile != 0) {
                EXPECT_TRUE(Names(Out()).empty());
                EXPECT_EQ(ReadBytes(Err() / name), "secret");
                const std::string code = zipFile == 1
                                             ? "Error 0x10000 - Caller: faulty arguments"
                                             : "Error 0x40024 - Archived data writing to file "
                                               "failure";
                EXPECT_NE(
                    ErrorsLog().find("<time> | " + code + ". Rule 1 ('ops'). Archiving file '" +
                                     platform::EscapeControls((In() / name).string()) +
                                     "' (size: 6): entry '" + platform::EscapeControls(name) +
                                     "': the name may not be stored in an archive: it holds "
                                     "a separator, a control character or bytes that are not "
                                     "UTF-8\r\n"),
                    std::string::npos)
                    << ErrorsLog();
            } else {
                EXPECT_EQ(Names(Out()).size(), 1u) << ErrorsLog();
                EXPECT_TRUE(Names(Err()).empty());
            }
        }
    }
}

TEST_F(EncryptionOpsTest, EmptyFileWithoutPackingIsEncrypted) {
    WriteBytes(In() / "empty.txt", "");
    const ProfileSettings profile = Profile("ENCR", 0, "rsa-both");
    const auto certificates = Certificates(ContextOf("rsa-both"), {"rsa-both"});
    ASSERT_EQ(Encrypt({"empty.txt"}, profile, certificates), 0u);
    EXPECT_EQ(LibraryDecrypt(Out() / "empty.txt.p7e", dir_ / "plain", "rsa-both"), "");
}

TEST_F(EncryptionOpsTest, OccupiedOutputNameWithAndWithoutConflictRenaming) {
    const auto certificates = Certificates(ContextOf("rsa-both"), {"rsa-both"});
    WriteBytes(Out() / "d.txt.zip.p7e", "someone else's");

    WriteBytes(In() / "d.txt", "first");
    ASSERT_EQ(Encrypt({"d.txt"}, Profile("ENCR", 1, "rsa-both", 0), certificates), 0u);
    EXPECT_EQ(Names(Out()), std::vector<std::string>{"d.txt.zip.p7e"});
    EXPECT_EQ(ReadBytes(Out() / "d.txt.zip.p7e"), "someone else's");
    EXPECT_EQ(ReadBytes(Err() / "d.txt"), "first");
    EXPECT_NE(ErrorsLog().find("<time> | Error 0x50 - "), std::string::npos) << ErrorsLog();
    EXPECT_NE(ErrorsLog().find(". Rule 1 ('ops'). Create file " +
                               (Out() / "d.txt.zip.p7e").string() + "\r\n"),
              std::string::npos);

    WriteBytes(In() / "d.txt", "second");
    ASSERT_EQ(Encrypt({"d.txt"}, Profile("ENCR", 1, "rsa-both", 1), certificates), 0u);
    const auto names = Names(Out());
    ASSERT_EQ(names.size(), 2u);
    const std::string renamed = names[0] == "d.txt.zip.p7e" ? names[1] : names[0];
    EXPECT_TRUE(std::regex_match(renamed, std::regex("d~[0-9a-f]{1,8}\\.txt\\.zip\\.p7e")))
        << renamed;
    EXPECT_EQ(ReadBytes(Out() / "d.txt.zip.p7e"), "someone else's");
    EXPECT_NE(OperationsLog().find("into '" + (Out() / renamed).string() + "'"), std::string::npos);
}

// Packing with a small memory file system about: the runtime folder no longer holds the
// temporary archive, and a temporary folder that fills up says the disk is full (112).
struct SmallFolderCase {
    const char* label;
    const char* variable;  // the one that points at a 256 KiB tmpfs
    bool succeeds;
};

class SmallTemporaryFolderTest : public EncryptionOpsTest,
                                 public ::testing::WithParamInterface<SmallFolderCase> {};

TEST_P(SmallTemporaryFolderTest, PackingOfALargeFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    const SmallFolderCase& c = GetParam();
    const std::string content = Pattern(2 << 20);
    WriteBytes(In() / "big.bin", content);
    const ProfileSettings profile = Profile("ENCR", 1, "rsa-both");
    const auto certificates = Certificates(ContextOf("rsa-both"), {"rsa-both"});
    const fs::path small = dir_ / "small";
    fs::create_directories(small);

    // In a mount namespace of its own, so the file system goes with the child.
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
            _exit(100);
        }
        ::setenv(c.variable, small.c_str(), 1);
        _exit(Encrypt({"big.bin"}, profile, certificates) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) {
        GTEST_SKIP() << "no mount namespace here";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    if (c.succeeds) {
        EXPECT_EQ(Names(Out()), std::vector<std::string>{"big.bin.zip.p7e"}) << ErrorsLog();
        EXPECT_EQ(ErrorsLog(), "");
    } else {
        EXPECT_TRUE(Names(Out()).empty());
        EXPECT_EQ(ReadBytes(Err() / "big.bin"), content);
        EXPECT_NE(ErrorsLog().find("| Error 0x70 - There is not enough space on the disk. "),
                  std::string::npos)
            << ErrorsLog();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallTemporaryFolderTest,
    ::testing::Values(SmallFolderCase{"SmallRuntimeFolder", "XDG_RUNTIME_DIR", true},
                      SmallFolderCase{"FullTemporaryFolder", "XDG_CACHE_HOME", false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace daskel::handler::testing
