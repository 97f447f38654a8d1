// DSIG and DCHK as the worker calls them: a data file and its detached signature handled as
// one pair, waiting for a missing partner, and moved together whatever happens.
#include <sys/stat.h>

#include <regex>

#include "SignatureTestSupport.h"

namespace daskel::handler::testing {
namespace {

TEST_F(SignatureOpsTest, PairsAreFoundFromEitherNameAndAMissingPartnerWaits) {
    const std::string content = Pattern(30000, 5);
    struct Case {
        std::string code;
        std::vector<std::string> present;
        std::vector<std::string> selected;
        size_t records;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {"DSIG", {"r.txt", "r.txt.p7d"}, {"r.txt"}, 1, {"r.txt", "r.txt.p7d"}},
        {"DSIG", {"r.txt", "r.txt.p7d"}, {"r.txt.p7d"}, 1, {"r.txt", "r.txt.p7d"}},
        // Both selected: the second name is gone by its turn; DSIG says so, DCHK does not.
        {"DSIG", {"r.txt", "r.txt.p7d"}, {"r.txt", "r.txt.p7d"}, 2, {"r.txt", "r.txt.p7d"}},
        {"DCHK", {"r.txt", "r.txt.p7d"}, {"r.txt", "r.txt.p7d"}, 1, {"r.txt", "r.txt.p7d"}},
        {"DSIG", {"r.txt"}, {"r.txt"}, 0, {}},
        {"DSIG", {"r.txt.p7d"}, {"r.txt.p7d"}, 0, {}},
        {"DCHK", {"r.txt.p7d"}, {"r.txt.p7d"}, 0, {}},
        // Another extension's case is another name: a data file whose signature is missing.
        {"DCHK", {"r.txt", "r.txt.P7D"}, {"r.txt.P7D"}, 0, {}},
        {"DCHK", {".p7d"}, {".p7d"}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + c.selected[0] + " of " + std::to_string(c.present.size()));
        Clean();
        WriteBytes(In() / "r.txt", content);
        DetachedSignature(In() / "r.txt.p7d", In() / "r.txt", "gost-sign");
        std::vector<std::string> absent = {"r.txt", "r.txt.p7d"};
        for (const auto& name : c.present) {
            std::erase(absent, name);
        }
        for (const auto& name : absent) {
            fs::remove(In() / name);
        }
        if (c.present[0] != "r.txt" || c.present.size() > 1) {
            for (const auto& name : c.present) {
                if (!fs::exists(In() / name)) {
                    WriteBytes(In() / name, "other");
                }
            }
        }
        const std::vector<std::string> before = Names(In());
        const ProfileSettings profile = Profile(c.code, 0, "rsa-both");
        ASSERT_EQ(c.code == "DSIG" ? Sign(c.selected, profile, "DSIG")
                                   : VerifyDetached(c.selected, profile),
                  0u);
        EXPECT_EQ(Names(Out()), c.outputs) << OperationsLog() << ErrorsLog();
        if (c.outputs.empty()) {
            EXPECT_EQ(Names(In()), before);
        } else {
            EXPECT_TRUE(Names(In()).empty());
            EXPECT_EQ(ReadBytes(Out() / "r.txt"), content);
            const auto signers = VerifiedSigners(Out() / "r.txt.p7d", Out() / "r.txt");
            EXPECT_EQ(signers.size(), c.code == "DSIG" ? 2u : 1u);
            EXPECT_EQ(signers.back(), SubjectOf(c.code == "DSIG" ? "rsa-both" : "gost-sign"));
        }
        const std::string log = OperationsLog();
        size_t records = 0;
        for (size_t at = log.find("<time> |"); at != std::string::npos;
             at = log.find("<time> |", at + 1)) {
            ++records;
        }
        EXPECT_EQ(records, c.records) << log;
        if (c.records == 2) {
            EXPECT_NE(ErrorsLog().find("QCERT error 0xE171800B - File '" +
                                       (In() / "r.txt.p7d").string() +
                                       "' was selected for handling but was not found"),
                      std::string::npos)
                << ErrorsLog();
        }
    }
}

TEST_F(SignatureOpsTest, DetachedVerificationRecordAndReport) {
    WriteBytes(In() / "d.txt", "detached data");
    DetachedSignature(In() / "d.txt.p7d", In() / "d.txt", "rsa-sign");
    const std::string signatureSize = std::to_string(fs::file_size(In() / "d.txt.p7d"));
    ProfileSettings profile = Profile("DCHK", 0, "rsa-both");
    profile.VerifyDetFile = 1;
    profile.Rules[0].SignerLists = {{"signers", {SubjectOf("rsa-sign")}}};

    ASSERT_EQ(VerifyDetached({"d.txt"}, profile), 0u);

    EXPECT_EQ(Names(Out()), (std::vector<std::string>{"d.txt", "d.txt.p7d", "d.txt.vrf"}));
    EXPECT_EQ(OperationsLog(),
              "<time> | Profile: alpha | Success | Rule 1 ('ops'). CS profile : 'Ops rsa-both' | "
              "Verify detached signature '" +
                  (In() / "d.txt.p7d").string() + "' (size: " + signatureSize + ") of file " +
                  (In() / "d.txt").string() + " (size: 13)\r\n");
    const std::string report = ReadBytes(Out() / "d.txt.vrf");
    EXPECT_EQ(report.rfind("Number of signs: 1\r\nSign №: 1\r\nSubject: " + SubjectOf("rsa-sign") +
                               "\r\nCertificate serial number: " +
                               TestPki::Get().Identity("rsa-sign").serial + "\r\n",
                           0),
              0u)
        << report;
}

TEST_F(SignatureOpsTest, PairFailuresMoveBothFiles) {
    struct Case {
        std::string what;
        std::string code;    // DSIG or DCHK
        std::string record;  // regex of the errors record's code, description and detail
    };
    const Case cases[] = {
        {"data changed", "DCHK", "QCERT error 0xE0700022 - [^\r]+\\. Rule 1 \\('ops'\\)\\. \r\n"},
        {"data changed", "DSIG",
         "QCERT error 0xE0700022 - [^\r]+\\. Rule 1 \\('ops'\\)\\. CS profile : 'Ops rsa-both'\\. "
         "Verify detached signature '%sig' \\(size: \\d+\\) of file %data \\(size: \\d+\\)\r\n"},
        {"attached", "DCHK",
         "QCERT error 0xE1718002 - Bad signature type\\. Rule 1 \\('ops'\\)\\. Get signed "
         "information of file %sig \\(size: \\d+\\)\\. File %sig \\(size: \\d+\\) contains "
         "attached signature instead of detached\r\n"},
        {"attached", "DSIG",
         "QCERT error 0xE1718002 - Bad signature type\\. Rule 1 \\('ops'\\)\\. Get signed "
         "information of file %sig \\(size: \\d+\\)\\. File %sig \\(size: \\d+\\) contains "
         "attached signature instead of detached\r\n"},
        {"unsigned", "DCHK",
         "QCERT error 0xE070001A - Bad signature type\\. Rule 1 \\('ops'\\)\\. Get signed "
         "information of file %sig \\(size: 9\\)\r\n"},
        {"signers", "DCHK",
         "QCERT error 0xE1718001 - Could not find signers in signature from following signers "
         "lists: 'x'\\. Rule 1 \\('ops'\\)\\. Check signers of signature\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + c.what);
        Clean();
        WriteBytes(In() / "p.txt", "pair data");
        if (c.what == "attached") {
            SignedFile(In() / "p.txt.p7d", "pair data", "rsa-sign");
        } else if (c.what == "unsigned") {
            WriteBytes(In() / "p.txt.p7d", "not a sig");
        } else {
            DetachedSignature(In() / "p.txt.p7d", In() / "p.txt", "rsa-sign");
        }
        if (c.what == "data changed") {
            WriteBytes(In() / "p.txt", "pair dat4");
        }
        const std::string data = ReadBytes(In() / "p.txt");
        const std::string signature = ReadBytes(In() / "p.txt.p7d");
        ProfileSettings profile = Profile(c.code, 0, "rsa-both");
        if (c.what == "signers") {
            profile.Rules[0].SignerLists = {{"x", {"CN=Nobody"}}};
        }
        ASSERT_EQ(c.code == "DSIG" ? Sign({"p.txt.p7d"}, profile, "DSIG")
                                   : VerifyDetached({"p.txt.p7d"}, profile),
                  0u);
        EXPECT_TRUE(Names(Out()).empty());
        EXPECT_TRUE(Names(In()).empty());
        EXPECT_EQ(ReadBytes(Err() / "p.txt"), data);
        EXPECT_EQ(ReadBytes(Err() / "p.txt.p7d"), signature);
        std::string pattern = c.record;
        for (size_t at; (at = pattern.find("%sig")) != std::string::npos;) {
            pattern.replace(at, 4, (In() / "p.txt.p7d").string());
        }
        for (size_t at; (at = pattern.find("%data")) != std::string::npos;) {
            pattern.replace(at, 5, (In() / "p.txt").string());
        }
        EXPECT_TRUE(std::regex_search(ErrorsLog(), std::regex(pattern)))
            << pattern << "\n"
            << ErrorsLog();
        EXPECT_NE(OperationsLog().find(". Files moved to error directory with names " +
                                       (Err() / "p.txt.p7d").string() + " ; " +
                                       (Err() / "p.txt").string() + "\r\n"),
                  std::string::npos)
            << OperationsLog();
    }
}

// When the partner cannot take its temporary name, the selected file gets its own back.
TEST_F(SignatureOpsTest, SecondRenamingFailsAndTheFirstFileGetsItsNameBack) {
    WriteBytes(In() / "q.txt", "data");
    DetachedSignature(In() / "q.txt.p7d", In() / "q.txt", "rsa-both");
    WriteBytes(In() / "q.txt.xtp", "a file in the way");
    ASSERT_EQ(VerifyDetached({"q.txt.p7d"}, Profile("DCHK", 0, "rsa-both")), 0u);
    EXPECT_EQ(Names(In()), (std::vector<std::string>{"q.txt", "q.txt.p7d", "q.txt.xtp"}));
    EXPECT_TRUE(Names(Out()).empty());
    EXPECT_EQ(OperationsLog(), "<time> | Profile: alpha | Error | Rule 1 ('ops'). Rename file '" +
                                   (In() / "q.txt").string() +
                                   "' (size: 4) to temporate format '" +
                                   (In() / "q.txt.xtp").string() + "'\r\n");
}

// Renaming of the outputs on a conflict: one new base for the data, signature and report.
TEST_F(SignatureOpsTest, DetachedOutputsTakeOneConflictFreeBase) {
    WriteBytes(In() / "c.txt", "data");
    DetachedSignature(In() / "c.txt.p7d", In() / "c.txt", "rsa-both");
    WriteBytes(Out() / "c.txt.vrf", "taken");
    ProfileSettings profile = Profile("DCHK", 0, "rsa-both", 1);
    profile.VerifyDetFile = 1;
    ASSERT_EQ(VerifyDetached({"c.txt"}, profile), 0u);
    const std::vector<std::string> names = Names(Out());
    ASSERT_EQ(names.size(), 4u) << OperationsLog();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(names[1], match, std::regex("c~([0-9a-f]+)\\.txt")));
    const std::string base = "c~" + match[1].str() + ".txt";
    EXPECT_EQ(names, (std::vector<std::string>{"c.txt.vrf", base, base + ".p7d", base + ".vrf"}));
}

}  // namespace
}  // namespace daskel::handler::testing
