// Time stamps in the signature operations, against the test time-stamp authority on
// 127.0.0.1: the stamp goes on the new signature, the verifying operations check every
// signature's stamp, and a server that is down or misbehaves leaves no output behind.
#include <regex>

#include "SignatureTestSupport.h"
#include "TestTsa.h"

namespace daskel::handler::testing {
namespace {

// The library's answer for the time stamp of signature `index` (0: stamped and valid).
uint32_t StampOf(const fs::path& file, uint32_t index) {
    TspVerifyRequest request{};
    request.SignatureIndex = index;
    request.Checks = QCERT_TSP_VERIFY_CHECKS;
    TspVerifyResult result{};
    const uint32_t rc =
        QCERT_TspVerifyPkcs7File(ContextOf("rsa-both"), &request, file.c_str(), &result);
    QCERT_TspFreeVerifyResult(ContextOf("rsa-both"), &result);
    return rc;
}

class TimeStampOpsTest : public SignatureOpsTest {
  protected:
    ProfileSettings Stamping(const std::string& code, const std::string& id,
                             const std::string& server) {
        ProfileSettings profile = Profile(code, 0, id);
        profile.AutoUseTSP = {1};
        profile.ServerTSP = {server};
        return profile;
    }
    ProfileSettings Checking(const std::string& code, int noTspIsError) {
        ProfileSettings profile = Profile(code, 0, "rsa-both");
        profile.AutoVerifyTSP = {1};
        profile.NoTSPisError = {noTspIsError};
        return profile;
    }

    zorp1test::TestTsa tsa_;
};

// Co-signed twice, each new signature stamped: the stamps sit on the second and the third
// signature, never on the signature that was there before.
TEST_F(TimeStampOpsTest, EachNewSignatureOfACoSignedFileIsTheStampedOne) {
    SignedFile(In() / "c.txt.p7s", "co-signed content", "rsa-sign");
    ASSERT_EQ(Sign({"c.txt.p7s"}, Stamping("SIGN", "gost-both", tsa_.Url() + "//"), "SIGN"), 0u);
    ASSERT_EQ(Names(Out()), std::vector<std::string>{"c.txt.p7s"}) << ErrorsLog();
    fs::rename(Out() / "c.txt.p7s", In() / "c.txt.p7s");
    ASSERT_EQ(Sign({"c.txt.p7s"}, Stamping("SIGN", "rsa-both", tsa_.Url()), "SIGN"), 0u);

    const fs::path output = Out() / "c.txt.p7s";
    EXPECT_EQ(VerifiedSigners(output), (std::vector<std::string>{SubjectOf("rsa-sign"),
                                                                 SubjectOf("gost-both"),
                                                                 SubjectOf("rsa-both")}));
    EXPECT_EQ(StampOf(output, 0), QCERT_E_NO_TIMESTAMP);
    EXPECT_EQ(StampOf(output, 1), 0u);
    EXPECT_EQ(StampOf(output, 2), 0u);
    EXPECT_EQ(tsa_.Requests(), 2);
    EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(TimeStampOpsTest, DetachedSignaturesAreStampedToo) {
    WriteBytes(In() / "d.txt", "detached");
    ASSERT_EQ(Sign({"d.txt"}, Stamping("CDSG", "rsa-both", tsa_.Url()), "CDSG"), 0u);
    fs::rename(Out() / "d.txt", In() / "d.txt");
    fs::rename(Out() / "d.txt.p7d", In() / "d.txt.p7d");
    ASSERT_EQ(Sign({"d.txt"}, Stamping("DSIG", "gost-both", tsa_.Url()), "DSIG"), 0u);
    EXPECT_EQ(StampOf(Out() / "d.txt.p7d", 0), 0u);
    EXPECT_EQ(StampOf(Out() / "d.txt.p7d", 1), 0u);
    EXPECT_EQ(VerifiedSigners(Out() / "d.txt.p7d", Out() / "d.txt").size(), 2u);
}

// A missing stamp fails a file only when the profile says so; the failure lists each
// signature without one, and a stamped signature shows its server and time in the report.
TEST_F(TimeStampOpsTest, MissingStampsCountOnlyWithNoTspIsError) {
    SignedFile(In() / "plain.p7s", "never stamped", "rsa-sign");
    ASSERT_EQ(Verify({"plain.p7s"}, Checking("CHCK", 1), false, false), 0u);
    EXPECT_EQ(Names(Err()), std::vector<std::string>{"plain.p7s"});
    const std::string size = std::to_string(fs::file_size(Err() / "plain.p7s"));
    EXPECT_TRUE(std::regex_search(
        ErrorsLog(),
        std::regex("<time> \\| QCERT error 0xE0700106 - [^\r]+\\. Rule 1 \\('ops'\\)\\. TSP "
                   "verification of signatures in file " +
                   (In() / "plain.p7s").string() + " \\(size: " + size +
                   "\\)\r\n\r\nSign №: 1\r\nQCERT error 0xE0700106 - [^\r]+\r\n")))
        << ErrorsLog();

    Clean();
    SignedFile(In() / "plain.p7s", "never stamped", "rsa-sign");
    ASSERT_EQ(Verify({"plain.p7s"}, Checking("CHCK", 0), false, false), 0u);
    EXPECT_EQ(Names(Out()), std::vector<std::string>{"plain.p7s"}) << ErrorsLog();

    Clean();
    WriteBytes(In() / "s.txt", "stamped");
    ASSERT_EQ(Sign({"s.txt"}, Stamping("SIGN", "rsa-both", tsa_.Url()), "SIGN"), 0u);
    fs::rename(Out() / "s.txt.p7s", In() / "s.txt.p7s");
    ASSERT_EQ(Verify({"s.txt.p7s"}, Checking("CHKX", 1), true, true), 0u);
    EXPECT_EQ(Names(Out()), (std::vector<std::string>{"s.txt", "s.txt.p7s.vrf"})) << ErrorsLog();
    const std::string report = ReadBytes(Out() / "s.txt.p7s.vrf");
    EXPECT_NE(report.find("TSP server certificate:\r\nIssuer: " + SubjectOf("rsa-ca") +
                          "\r\nCertificate serial number: " + tsa_.Authority().serial +
                          "\r\nTimestamp time: "),
              std::string::npos)
        << report;
}

// A server that is down, answers wrongly or is not trusted: the file goes to the error
// folder, and neither a signature (stamped or not) nor a temporary file is left.
TEST_F(TimeStampOpsTest, ServerFailuresLeaveNothingBehind) {
    struct Case {
        std::string what;
        zorp1test::TestTsa::Mode mode;
        bool down;
    };
    const Case cases[] = {
        {"down", zorp1test::TestTsa::Mode::Grant, true},
        {"refused", zorp1test::TestTsa::Mode::Reject, false},
        {"wrong nonce", zorp1test::TestTsa::Mode::WrongNonce, false},
        {"untrusted", zorp1test::TestTsa::Mode::UntrustedAuthority, false},
        {"HTTP error", zorp1test::TestTsa::Mode::HttpError, false},
    };
    // A port nobody listens on: one that was just free.
    std::string downUrl;
    {
        zorp1test::HttpTestServer gone;
        downUrl = gone.Url("/tsa");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clean();
        tsa_.SetMode(c.mode);
        WriteBytes(In() / "f.txt", "to be stamped");
        const std::string server = c.down ? downUrl : tsa_.Url();
        ASSERT_EQ(Sign({"f.txt"}, Stamping("SIGN", "rsa-both", server), "SIGN"), 0u);
        EXPECT_TRUE(Names(Out()).empty());
        EXPECT_EQ(ReadBytes(Err() / "f.txt"), "to be stamped");
        EXPECT_TRUE(TemporaryFiles().empty());
        EXPECT_TRUE(std::regex_search(
            ErrorsLog(),
            std::regex("<time> \\| QCERT error 0xE07001[0-9A-F]{2} - [^\r]+\\. Rule 1 \\('ops'\\)\\. "
                       "Setting TSP from server " +
                       server + " to the last signature of file " + (In() / "f.txt").string() +
                       " \\(size: 13\\) result is written into file " +
                       (Out() / "f.txt.p7s").string() + " \\(size: 0\\)\r\nQCERT stek")))
            << ErrorsLog();
    }
}

}  // namespace
}  // namespace daskel::handler::testing
