// CHCK, CHKX and DELS as the worker calls them: the output and report names, the checks of
// kind, signature, count and signer lists, and what every failure leaves behind.
#include <regex>

#include "SignatureTestSupport.h"

namespace daskel::handler::testing {
namespace {

TEST_F(SignatureOpsTest, VerifiedOutputAndReportNames) {
    struct Case {
        bool strip;
        std::string input;
        std::vector<std::string> outputs;  // with the report switch on
    };
    const Case cases[] = {
        {false, "a.txt.p7s", {"a.txt.p7s", "a.txt.p7s.vrf"}},
        {true, "a.txt.p7s", {"a.txt", "a.txt.p7s.vrf"}},
        {true, "a.txt.P7S", {"a.txt.P7S", "a.txt.P7S.vrf"}},
        {true, "a.sig", {"a.sig", "a.sig.vrf"}},
        {true, "noextension", {"noextension", "noextension.vrf"}},
    };
    const std::string content = Pattern(20000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + (c.strip ? " CHKX" : " CHCK"));
        Clean();
        SignedFile(In() / c.input, content, "rsa-both", {"gost-sign"});
        const std::string signedBytes = ReadBytes(In() / c.input);
        ASSERT_EQ(
            Verify({c.input}, Profile(c.strip ? "CHKX" : "CHCK", 0, "rsa-both"), c.strip, true),
            0u);
        EXPECT_EQ(Names(Out()), c.outputs) << OperationsLog() << ErrorsLog();
        EXPECT_TRUE(Names(In()).empty());
        EXPECT_EQ(ReadBytes(Out() / c.outputs[0]), c.strip ? content : signedBytes);
        const std::string report = ReadBytes(Out() / c.outputs[1]);
        EXPECT_EQ(
            report.rfind(
                "Number of signs: 2\r\nSign №: 1\r\nSubject: " + SubjectOf("rsa-both") + "\r\n", 0),
            0u)
            << report;
        EXPECT_NE(report.find("Sign №: 2\r\nSubject: " + SubjectOf("gost-sign") + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(SignatureOpsTest, StripRecordCountsTheRemovedSignatures) {
    SignedFile(In() / "b.txt.p7s", "abc", "rsa-both", {"gost-sign"});
    const std::string size = std::to_string(fs::file_size(In() / "b.txt.p7s"));
    ASSERT_EQ(Verify({"b.txt.p7s"}, Profile("CHKX", 0, "rsa-both"), true, false), 0u);
    EXPECT_EQ(OperationsLog(),
              "<time> | Profile: alpha | Success | Rule 1 ('ops'). CS profile : 'Ops rsa-both' | "
              "Verify signature of file " +
                  (In() / "b.txt.p7s").string() + " (size: " + size +
                  "), deleting signatures (2) and writing outcome into file " +
                  (Out() / "b.txt").string() + " (size: 3)\r\n");
}

// A report name counts as taken only while the switch is on; after a renaming the report is
// named after the new output name.
TEST_F(SignatureOpsTest, ReportNameConflicts) {
    struct Case {
        bool report;
        int rename;
        std::string outputPattern;  // "" : the file goes to the error folder
        std::string reportPattern;
    };
    const Case cases[] = {
        {false, 0, "c\\.txt", ""},
        {true, 0, "", ""},
        {true, 1, "c~([0-9a-f]+)\\.txt", "c~\\1\\.txt\\.vrf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.report) + std::to_string(c.rename));
        Clean();
        SignedFile(In() / "c.txt.p7s", "data", "rsa-both");
        WriteBytes(Out() / "c.txt.p7s.vrf", "someone's");
        ASSERT_EQ(Verify({"c.txt.p7s"}, Profile("CHKX", 0, "rsa-both", c.rename), true, c.report),
                  0u);
        EXPECT_EQ(ReadBytes(Out() / "c.txt.p7s.vrf"), "someone's");
        std::vector<std::string> ours;
        for (const auto& name : Names(Out())) {
            if (name != "c.txt.p7s.vrf") {
                ours.push_back(name);
            }
        }
        if (c.outputPattern.empty()) {
            EXPECT_TRUE(ours.empty());
            EXPECT_EQ(Names(Err()), std::vector<std::string>{"c.txt.p7s"});
            EXPECT_NE(ErrorsLog().find("Create file " + (Out() / "c.txt").string() + "\r\n"),
                      std::string::npos)
                << ErrorsLog();
            continue;
        }
        ASSERT_EQ(ours.size(), c.reportPattern.empty() ? 1u : 2u) << OperationsLog();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(ours[0], match, std::regex(c.outputPattern))) << ours[0];
        if (!c.reportPattern.empty()) {
            std::string pattern = c.reportPattern;
            pattern.replace(pattern.find("\\1"), 2, match.size() > 1 ? match[1].str() : "");
            EXPECT_TRUE(std::regex_match(ours[1], std::regex(pattern))) << ours[1];
        }
    }
}

TEST_F(SignatureOpsTest, VerificationFailuresAndTheirRecords) {
    struct Case {
        std::string what;
        bool strip;
        std::string code;        // of the record, as the errors log shows it
        std::string detail;      // regex of the detail after the rule prefix
        bool trailer;            // the library's stack follows
        std::string signerList;  // a signer the rule requires
    };
    const Case cases[] = {
        {"unsigned", false, "QCERT error 0xE070001A",
         "Getting signature information of file %in \\(size: %size\\)", true, ""},
        {"detached", false, "QCERT error 0xE1718002 - Bad signature type",
         "Get signed information of file %in \\(size: %size\\)\\. File %in \\(size: %size\\) "
         "contains detached signature instead of attached\r\n",
         false, ""},
        {"tampered", true, "QCERT error 0xE0700022",
         "\r\nSign №: 1\r\nQCERT error 0xE0700022 - [^\r]+\r\nSubject: " + SubjectOf("rsa-both") +
             "\r\n",
         true, ""},
        {"expired", true, "QCERT error 0xE0700024", "\r\nSign №: 1\r\nQCERT error 0xE0700024", true,
         ""},
        {"signers", true,
         "QCERT error 0xE1718001 - Could not find signers in signature from following signers "
         "lists: 'auditors'",
         "Check signers of signature\r\n", false, "CN=Somebody Else"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clean();
        const std::string name = "f.txt.p7s";
        if (c.what == "unsigned") {
            WriteBytes(In() / name, "no signature at all");
        } else if (c.what == "detached") {
            WriteBytes(dir_ / "data", "data");
            DetachedSignature(In() / name, dir_ / "data", "rsa-both");
        } else if (c.what == "expired") {
            OpensslSignedFile(In() / name, "data", "rsa-expired");
        } else {
            SignedFile(In() / name, "the data", "rsa-both");
        }
        if (c.what == "tampered") {
            std::string bytes = ReadBytes(In() / name);
            bytes[bytes.find("the data")] = 'T';
            WriteBytes(In() / name, bytes);
        }
        const std::string bytes = ReadBytes(In() / name);
        ProfileSettings profile = Profile(c.strip ? "CHKX" : "CHCK", 0, "rsa-both");
        if (!c.signerList.empty()) {
            profile.Rules[0].SignerLists = {{"auditors", {c.signerList}}};
        }

        ASSERT_EQ(Verify({name}, profile, c.strip, true), 0u);

        EXPECT_TRUE(Names(Out()).empty()) << OperationsLog();  // no output, no report
        EXPECT_EQ(ReadBytes(Err() / name), bytes);
        const std::string pattern =
            FailureRecordPattern(c.code, c.detail, In() / name, bytes.size(), c.trailer);
        EXPECT_TRUE(std::regex_search(ErrorsLog(), std::regex(pattern))) << pattern << "\n"
                                                                         << ErrorsLog();
        EXPECT_NE(OperationsLog().find(". File moved to error directory with name " +
                                       (Err() / name).string() + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(SignatureOpsTest, SignerListsPassWhenEveryListHasOneOfTheSigners) {
    SignedFile(In() / "s.txt.p7s", "data", "rsa-both", {"gost-sign"});
    ProfileSettings profile = Profile("CHCK", 0, "rsa-both");
    profile.Rules[0].SignerLists = {{"ours", {"CN=Nobody", SubjectOf("rsa-both")}},
                                    {"theirs", {SubjectOf("gost-sign")}}};
    ASSERT_EQ(Verify({"s.txt.p7s"}, profile, false, false), 0u);
    EXPECT_EQ(Names(Out()), std::vector<std::string>{"s.txt.p7s"}) << ErrorsLog();
}

TEST_F(SignatureOpsTest, DeleteSignaturesNamesAndRefusals) {
    struct Case {
        std::string input;
        bool isSigned;
        std::string output;  // "" : error folder
    };
    const Case cases[] = {
        {"report.txt.p7s", true, "report.txt"},
        {"report.p7s.p7s", true, "report.p7s"},
        {"report.txt.P7S", true, "report.txt.P7S"},
        {"report.txt", true, "report.txt"},
        {"plain.txt.p7s", false, ""},
    };
    const std::string content = Pattern(10000, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Clean();
        if (c.isSigned) {
            SignedFile(In() / c.input, content, "gost-sign", {"rsa-sign"});
        } else {
            WriteBytes(In() / c.input, content);
        }
        ASSERT_EQ(DeleteSignatures({c.input}, Profile("DELS", 0, "rsa-both")), 0u);
        EXPECT_TRUE(TemporaryFiles().empty());
        EXPECT_TRUE(Names(In()).empty());
        if (c.output.empty()) {
            EXPECT_TRUE(Names(Out()).empty());
            EXPECT_EQ(ReadBytes(Err() / c.input), content);
            EXPECT_TRUE(std::regex_search(ErrorsLog(),
                                          std::regex("QCERT error 0xE070[0-9A-F]{4} - [^\r]+\\. "
                                                     "Rule 1 \\('ops'\\)\\. \r\nQCERT stek")))
                << ErrorsLog();
        } else {
            EXPECT_EQ(Names(Out()), std::vector<std::string>{c.output});
            EXPECT_EQ(ReadBytes(Out() / c.output), content);
        }
    }
}

// A name made of the extension alone has no output name: the output folder itself is taken.
TEST_F(SignatureOpsTest, DeleteSignaturesOfANameWithoutBase) {
    for (int rename : {0, 1}) {
        Clean();
        SignedFile(In() / ".p7s", "x", "rsa-both");
        ASSERT_EQ(DeleteSignatures({".p7s"}, Profile("DELS", 0, "rsa-both", rename)), 0u);
        if (rename == 0) {
            EXPECT_EQ(Names(Err()), std::vector<std::string>{".p7s"});
            EXPECT_NE(ErrorsLog().find("Error 0x50"), std::string::npos);
        } else {
            ASSERT_EQ(Names(Out()).size(), 1u);
            EXPECT_TRUE(std::regex_match(Names(Out())[0], std::regex("~[0-9a-f]+")));
        }
    }
}

}  // namespace
}  // namespace daskel::handler::testing
