// RESG as the worker calls it, verifying with one CS profile and signing with another: the
// four modes with their names, the chunked detached re-sign over sizes around its chunk,
// and refusals that leave no output behind.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "SignatureTestSupport.h"
#include "TestTsa.h"
#include "tests/handler/support/ScriptedRandom.h"

namespace daskel::handler::testing {
namespace {

class ResignTest : public SignatureOpsTest {
  protected:
    // Verifies with "Ops rsa-both" (entry 0) and signs with "Ops gost-both" (entry 1).
    ProfileSettings Resigning(bool inDetached, bool outDetached, int report = 1) {
        ProfileSettings profile = Profile("RESG", 0, "rsa-both");
        RuleSettings& rule = profile.Rules[0];
        rule.ResignContextIndex = AddContext(profile, "gost-both");
        rule.ResignProfile = "Ops gost-both";
        rule.InFormatDet = inDetached ? 1 : 0;
        rule.OutFormatDet = outDetached ? 1 : 0;
        profile.VerifyResignFile = report;
        return profile;
    }

    uint32_t Resign(const std::vector<std::string>& files, const ProfileSettings& profile,
                    uint32_t chunkSize = 100000000) {
        return ResignRuleFilesInChunks(files, contexts_, 0, profile, Logs(), "alpha", "p7s", "p7d",
                                       "vrf", chunkSize);
    }

    // a.txt signed by rsa-sign and gost-sign: attached as a.txt.p7s, or a.txt with its
    // detached signature a.txt.p7d (by rsa-sign alone).
    void Input(bool detached, const std::string& content) {
        if (detached) {
            WriteBytes(In() / "a.txt", content);
            DetachedSignature(In() / "a.txt.p7d", In() / "a.txt", "rsa-sign");
        } else {
            SignedFile(In() / "a.txt.p7s", content, "rsa-sign", {"gost-sign"});
        }
    }
};

// Every mode: the old signatures verified with the first CS profile, one new signature of
// the second in their place, stamped by the second's server, and the report of the old ones.
TEST_F(ResignTest, FourModesWithTwoCsProfiles) {
    struct Case {
        bool inDetached;
        bool outDetached;
        std::string selected;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {false, false, "a.txt.p7s", {"a.txt.p7s", "a.txt.vrf"}},
        {false, true, "a.txt.p7s", {"a.txt", "a.txt.p7d", "a.txt.vrf"}},
        {true, false, "a.txt", {"a.txt.p7s", "a.txt.vrf"}},
        {true, true, "a.txt.p7d", {"a.txt", "a.txt.p7d", "a.txt.vrf"}},
    };
    zorp1test::TestTsa tsa;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inDetached) + std::to_string(c.outDetached));
        Clean();
        const std::string content = Pattern(20000, 5);
        Input(c.inDetached, content);
        ProfileSettings profile = Resigning(c.inDetached, c.outDetached);
        // Only the signing CS profile stamps.
        profile.AutoUseTSP = {0, 1};
        profile.ServerTSP = {"http://127.0.0.1:9/", tsa.Url()};

        ASSERT_EQ(Resign({c.selected}, profile), 0u);

        ASSERT_EQ(Names(Out()), c.outputs) << ErrorsLog();
        EXPECT_TRUE(Names(In()).empty());
        EXPECT_TRUE(Names(Err()).empty());
        const std::vector<std::string> gost{SubjectOf("gost-both")};
        fs::path newSignature;
        if (c.outDetached) {
            newSignature = Out() / "a.txt.p7d";
            EXPECT_EQ(ReadBytes(Out() / "a.txt"), content);
            EXPECT_EQ(VerifiedSigners(newSignature, Out() / "a.txt"), gost);
        } else {
            newSignature = Out() / "a.txt.p7s";
            EXPECT_EQ(VerifiedSigners(newSignature), gost);
            EXPECT_EQ(SignedContent(newSignature, dir_), content);
        }
        TspVerifyRequest request{};
        request.Checks = QCERT_TSP_VERIFY_CHECKS;
        TspVerifyResult stamp{};
        EXPECT_EQ(
            QCERT_TspVerifyPkcs7File(ContextOf("rsa-both"), &request, newSignature.c_str(), &stamp),
            0u);
        QCERT_TspFreeVerifyResult(ContextOf("rsa-both"), &stamp);
        const std::string report = ReadBytes(Out() / "a.txt.vrf");
        const size_t signatures = c.inDetached ? 1 : 2;
        EXPECT_EQ(report.rfind("Number of signs: " + std::to_string(signatures) +
                                   "\r\nSign №: 1\r\nSubject: " + SubjectOf("rsa-sign") + "\r\n",
                               0),
                  0u)
            << report;
        EXPECT_NE(OperationsLog().find("| Success | Rule 1 ('ops'). CS profile : 'Ops rsa-both' | "
                                       "Resign with verifying "),
                  std::string::npos);
        EXPECT_NE(OperationsLog().find(", deliting signatures (" + std::to_string(signatures) +
                                       ") and writing outcome into file "),
                  std::string::npos)
            << OperationsLog();
        EXPECT_NE(OperationsLog().find(" (new signature CS profile 'Ops gost-both')\r\n"),
                  std::string::npos);
    }
    EXPECT_EQ(tsa.Requests(), 4);
}

// An occupied name renames the base; the new signed file of an attached output is then
// X.SigExt whatever the input's own extension, its report X.vrf, in both input modes.
TEST_F(ResignTest, ConflictFreeNamesOfAnAttachedOutput) {
    struct Case {
        bool inDetached;
        std::string selected;
        std::string occupied;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {false, "doc.sig", "doc.sig", {"doc.sig", "doc~abc.p7s", "doc~abc.vrf"}},
        {false, "doc.sig", "doc.vrf", {"doc.vrf", "doc~abc.p7s", "doc~abc.vrf"}},
        {true, "a.txt", "a.txt.p7s", {"a.txt.p7s", "a~abc.txt.p7s", "a~abc.txt.vrf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected + " beside " + c.occupied);
        Clean();
        const std::string content = Pattern(3000, 9);
        if (c.inDetached) {
            Input(true, content);
        } else {
            SignedFile(In() / c.selected, content, "rsa-sign");
        }
        WriteBytes(Out() / c.occupied, "occupied");
        ProfileSettings profile = Resigning(c.inDetached, false);
        profile.RenameConfFiles = 1;
        ScopedRandom random({0xabc});

        ASSERT_EQ(Resign({c.selected}, profile), 0u);

        EXPECT_EQ(Names(Out()), c.outputs) << ErrorsLog();
        EXPECT_EQ(ReadBytes(Out() / c.occupied), "occupied");
        EXPECT_EQ(SignedContent(Out() / c.outputs[1], dir_), content);
        EXPECT_TRUE(Names(In()).empty());
    }
}

// The success record of the detached-to-detached mode word for word.
TEST_F(ResignTest, DetachedToDetachedRecord) {
    Input(true, "twelve bytes");
    const std::string signatureSize = std::to_string(fs::file_size(In() / "a.txt.p7d"));

    ASSERT_EQ(Resign({"a.txt"}, Resigning(true, true, 0)), 0u);

    EXPECT_EQ(OperationsLog(),
              "<time> | Profile: alpha | Success | Rule 1 ('ops'). CS profile : 'Ops rsa-both' | "
              "Resign with verifying detached signature '" +
                  (In() / "a.txt.p7d").string() + "' (size: " + signatureSize + ") of file '" +
                  (In() / "a.txt").string() +
                  "' (size: 12), deliting signatures (1) and writing outcome into file '" +
                  (Out() / "a.txt").string() +
                  "' (size: 12) with cteation of detached signature "
                  "file '" +
                  (Out() / "a.txt.p7d").string() +
                  "' (size: " + std::to_string(fs::file_size(Out() / "a.txt.p7d")) +
                  ") (new signature CS profile 'Ops gost-both')\r\n");
}

// The data is read in chunks of the injected size: none, one, exactly one, one and one byte,
// two and a half. The copy is the data and the new signature verifies over it.
TEST_F(ResignTest, ChunkedReSignOverSizesAroundTheChunk) {
    const uint32_t chunk = 4096;
    for (const size_t size :
         {size_t{0}, size_t{1}, size_t{chunk}, size_t{chunk + 1}, size_t{chunk * 5 / 2}}) {
        SCOPED_TRACE(size);
        Clean();
        const std::string content = Pattern(size, 9);
        Input(true, content);

        ASSERT_EQ(Resign({"a.txt"}, Resigning(true, true, 0), chunk), 0u);

        ASSERT_EQ(Names(Out()), (std::vector<std::string>{"a.txt", "a.txt.p7d"})) << ErrorsLog();
        EXPECT_EQ(ReadBytes(Out() / "a.txt"), content);
        EXPECT_EQ(VerifiedSigners(Out() / "a.txt.p7d", Out() / "a.txt"),
                  std::vector<std::string>{SubjectOf("gost-both")});
        EXPECT_TRUE(Names(In()).empty());
    }
}

// The data copy of a detached-to-detached re-sign is written while the data is read, a file of
// the handler's own: a writer's file open to everyone, with another name elsewhere, gives a
// copy of the handler's owner and mode with an inode of its own, which a write through that
// other name leaves as it was. On another file system alike. The new signature verifies over it.
TEST_F(ResignTest, ChunkedReSignWritesTheDataCopyAsItsOwnFile) {
    const std::string content = Pattern(3 * 4096 + 17, 4);
    Input(true, content);
    fs::create_hard_link(In() / "a.txt", dir_ / "writer-side.txt");
    ASSERT_EQ(::chmod((In() / "a.txt").c_str(), 0666), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(::chown((In() / "a.txt").c_str(), 4242, 4242), 0);
    }

    ASSERT_EQ(Resign({"a.txt"}, Resigning(true, true, 0), 4096), 0u);

    ASSERT_EQ(Names(Out()), (std::vector<std::string>{"a.txt", "a.txt.p7d"})) << ErrorsLog();
    EXPECT_TRUE(Names(In()).empty());
    struct stat copy {};
    ASSERT_EQ(::stat((Out() / "a.txt").c_str(), &copy), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(copy.st_uid, geteuid());
    EXPECT_EQ(copy.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(copy.st_nlink, 1u);
    WriteBytes(dir_ / "writer-side.txt", "written after publication");
    EXPECT_EQ(ReadBytes(Out() / "a.txt"), content);
    EXPECT_EQ(VerifiedSigners(Out() / "a.txt.p7d", Out() / "a.txt"),
              std::vector<std::string>{SubjectOf("gost-both")});

    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a second file system";
    }
    Clean();
    Input(true, content);
    // In a mount namespace of its own, so the file system goes with the child.
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", Out().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            _exit(100);
        }
        if (Resign({"a.txt"}, Resigning(true, true, 0), 4096) != 0 ||
            Names(Out()) != std::vector<std::string>{"a.txt", "a.txt.p7d"} ||
            ReadBytes(Out() / "a.txt") != content ||
            VerifiedSigners(Out() / "a.txt.p7d", Out() / "a.txt") !=
                std::vector<std::string>{SubjectOf("gost-both")}) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << ErrorsLog();
    EXPECT_TRUE(Names(In()).empty());
}

// Refusals: the input (a pair: both files) in the error folder, nothing in the output folder,
// neither a new signature nor a data copy nor a report.
TEST_F(ResignTest, RefusalsLeaveNoOutput) {
    struct Case {
        std::string what;
        bool inDetached;
        bool outDetached;
        std::string code;
        std::string detail;  // %in: the file holding the signatures
        bool trailer;
    };
    const Case cases[] = {
        {"signers", false, false,
         "QCERT error 0xE1718001 - Could not find signers in signature from following signers "
         "lists: 'auditors'",
         "Check signers of signature\r\n", false},
        {"signers", true, true, "QCERT error 0xE1718001", "Check signers of signature\r\n", false},
        {"changed data", true, true, "QCERT error 0xE0700022",
         "CS profile : 'Ops rsa-both'\\. Finalizing stream operation of verification detached "
         "signature '%in' \\(size: %size\\) of file [^ ]+/a\\.txt \\(size: 20000\\)",
         true},
        {"changed data", true, false, "QCERT error 0xE0700022",
         "CS profile : 'Ops rsa-both'\\. Verify detached signature '%in' \\(size: %size\\) of "
         "file [^ ]+/a\\.txt \\(size: 20000\\)\r\nSign №: 1\r\n",
         true},
        {"attached for detached", true, true, "QCERT error 0xE1718002 - Bad signature type",
         "Get signed information of file %in \\(size: %size\\)\\. File %in \\(size: %size\\) "
         "contains attached signature instead of detached",
         false},
        {"detached for attached", false, true, "QCERT error 0xE1718002 - Bad signature type",
         "Get signed information of file %in \\(size: %size\\)\\. File %in \\(size: %size\\) "
         "contains detached signature instead of attached",
         false},
        {"unsigned", false, false, "QCERT error 0xE070001A",
         "Get signed information of file %in \\(size: %size\\)", true},
        {"server down", false, true, "QCERT error 0xE07001",
         "Setting TSP from server http://127\\.0\\.0\\.1:[0-9]+/tsa/ to the last signature of "
         "file %in \\(size: %size\\) result is written into file [^ ]+/a\\.txt\\.p7d \\(size: "
         "0\\)",
         true},
    };
    zorp1test::TestTsa tsa;
    tsa.SetMode(zorp1test::TestTsa::Mode::HttpError);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + " " + std::to_string(c.inDetached) + std::to_string(c.outDetached));
        Clean();
        const std::string content = Pattern(20000, 3);
        if (c.what == "attached for detached") {
            WriteBytes(In() / "a.txt", content);
            SignedFile(In() / "a.txt.p7d", content, "rsa-sign");
        } else if (c.what == "detached for attached") {
            WriteBytes(dir_ / "data", content);
            DetachedSignature(In() / "a.txt.p7s", dir_ / "data", "rsa-sign");
        } else if (c.what == "unsigned") {
            WriteBytes(In() / "a.txt.p7s", content);
        } else {
            Input(c.inDetached, content);
        }
        if (c.what == "changed data") {
            WriteBytes(In() / "a.txt", Pattern(20000, 4));
        }
        ProfileSettings profile = Resigning(c.inDetached, c.outDetached);
        if (c.what == "signers") {
            profile.Rules[0].SignerLists = {{"auditors", {"CN=Somebody Else"}}};
        }
        if (c.what == "server down") {
            profile.AutoUseTSP = {0, 1};
            profile.ServerTSP = {"", tsa.Url()};
        }
        const std::string held = c.inDetached ? "a.txt.p7d" : "a.txt.p7s";
        const std::string bytes = ReadBytes(In() / held);
        std::vector<std::string> inputs{held};
        if (c.inDetached) {
            inputs = {"a.txt", "a.txt.p7d"};
        }

        ASSERT_EQ(Resign({c.inDetached ? "a.txt" : held}, profile, 4096), 0u);

        EXPECT_TRUE(Names(Out()).empty()) << OperationsLog();
        EXPECT_TRUE(Names(In()).empty());
        EXPECT_EQ(Names(Err()), inputs);
        EXPECT_EQ(ReadBytes(Err() / held), bytes);
        const std::string pattern =
            FailureRecordPattern(c.code, c.detail, In() / held, bytes.size(), c.trailer);
        EXPECT_TRUE(std::regex_search(ErrorsLog(), std::regex(pattern))) << pattern << "\n"
                                                                         << ErrorsLog();
        const std::string moved =
            c.inDetached ? ". Files moved to error directory with names " +
                               (Err() / "a.txt.p7d").string() + " ; " + (Err() / "a.txt").string()
                         : ". File moved to error directory with name " + (Err() / held).string();
        EXPECT_NE(OperationsLog().find("deliting signatures (0)"), std::string::npos);
        EXPECT_NE(OperationsLog().find(moved + "\r\n"), std::string::npos) << OperationsLog();
    }
}

// A pair waits for its partner without a record; a signature met after its data file took it
// is passed over silently.
TEST_F(ResignTest, PairsWaitForTheirPartner) {
    WriteBytes(In() / "lonely.txt", "data");
    Input(true, "paired");

    ASSERT_EQ(Resign({"a.txt", "a.txt.p7d", "lonely.txt"}, Resigning(true, false, 0)), 0u);

    EXPECT_EQ(Names(In()), std::vector<std::string>{"lonely.txt"});
    EXPECT_EQ(Names(Out()), std::vector<std::string>{"a.txt.p7s"});
    EXPECT_EQ(ErrorsLog(), "");
    EXPECT_EQ(OperationsLog().find("| Success |"), OperationsLog().rfind("| Success |"));
}

}  // namespace
}  // namespace daskel::handler::testing
