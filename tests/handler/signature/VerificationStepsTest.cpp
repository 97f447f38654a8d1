// The steps every verifying operation shares, on results made by hand: the time-stamp
// failure lines, the signature details, the signer lists, the count check and the report
// byte for byte in both editions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "handler/common/types/SystemCodes.h"
#include "handler/log/ErrorReport.h"
#include "handler/ops/signature/SignatureTexts.h"
#include "handler/ops/signature/SigningSteps.h"
#include "handler/ops/signature/VerificationSteps.h"
#include "platform/OutputFile.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;

// 3 February 2021 14:05:09 UTC.
constexpr int64_t kFebruary3 = 1612361109;

// Local time is UTC for the whole program.
class Utc : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new Utc);

class VerificationStepsTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::SetEdition(platform::Edition::English); }
    void TearDown() override { platform::SetEdition(platform::Edition::English); }

    // A signer's certificate with the given texts (nullptr leaves one out).
    SignerCertInfo& Certificate(const char* subject, const char* serial, const char* issuer,
                                std::vector<char*> oids = {}) {
        certificates_.push_back(std::make_unique<SignerCertInfo>());
        SignerCertInfo& c = *certificates_.back();
        c = SignerCertInfo{};
        c.Subject = const_cast<char*>(subject);
        c.SerialNumber = const_cast<char*>(serial);
        c.Issuer = const_cast<char*>(issuer);
        oidLists_.push_back(std::move(oids));
        c.OidCount = static_cast<uint32_t>(oidLists_.back().size());
        c.Oids = oidLists_.back().empty() ? nullptr : oidLists_.back().data();
        return c;
    }

    VerifyResult Result(std::vector<VerifyEntry> entries) {
        entries_ = std::move(entries);
        VerifyResult result{};
        result.Count = static_cast<uint32_t>(entries_.size());
        result.Entries = entries_.data();
        return result;
    }

    std::vector<std::unique_ptr<SignerCertInfo>> certificates_;
    std::vector<std::vector<char*>> oidLists_;
    std::vector<VerifyEntry> entries_;
};

TEST_F(VerificationStepsTest, ReportTimeIsLocalAndTellsAnUnconvertibleOne) {
    EXPECT_EQ(FormatReportTime(kFebruary3), "14.05.09 03/02/2021");
    EXPECT_EQ(FormatReportTime(0), "00.00.00 01/01/1970");
    EXPECT_EQ(FormatReportTime(INT64_MAX), "-1.-1.-1 00/00/0");
}

TEST_F(VerificationStepsTest, TimestampFailuresListOnlyTheFailedSignatures) {
    const std::vector<TspCheckRecord> records = {
        {0, QCERT_E_TSP_SIGNATURE, kFebruary3, "CN=TSA,C=RU", "0A"},
        {1, 0, kFebruary3, "CN=TSA,C=RU", "0B"},  // passed: not listed
        {2, QCERT_E_NO_TIMESTAMP, 0, "", ""},     // no certificate and no time: no such lines
    };
    EXPECT_EQ(FormatTimestampFailures(records),
              "Sign №: 1\r\n"
              "QCERT error 0xE0700105 - " +
                  ErrorCodeText(QCERT_E_TSP_SIGNATURE) +
                  "\r\n"
                  "TSP server certificate:\r\nIssuer: CN=TSA,C=RU\r\n"
                  "Certificate serial number: 0A\r\nTimestamp time: 14.05.09 03/02/2021\r\n"
                  "Sign №: 3\r\nQCERT error 0xE0700106 - " +
                  ErrorCodeText(QCERT_E_NO_TIMESTAMP) + "\r\n");
    // The decrypting verification lists every record, the passed ones with the text of 0.
    EXPECT_NE(FormatTimestampList(records).find("Sign №: 2\r\nError 0x0 - "), std::string::npos);
}

TEST_F(VerificationStepsTest, SignatureDetailsOfTheFailedSignaturesWithTheirStamps) {
    const SignerCertInfo& alice =
        Certificate("CN=Alice\x07,C=RU", "01", "CN=CA,C=RU", {const_cast<char*>("1.2.3%s%d")});
    const VerifyResult result = Result({
        {0, kFebruary3, const_cast<SignerCertInfo*>(&alice)},  // passed
        {QCERT_E_CHAIN_UNTRUSTED, kFebruary3, const_cast<SignerCertInfo*>(&alice)},
        {QCERT_E_SIGNER_NOT_FOUND, 0, nullptr},  // no certificate: only its stamp lines
    });
    const std::vector<TspCheckRecord> records = {{2, 0, kFebruary3, "CN=TSA", "7F"}};
    const std::string details = FormatSignatureDetails(result, records);
    const std::string expectedStart =
        "Sign №: 2\r\nQCERT error 0xE0700023 - " + ErrorCodeText(QCERT_E_CHAIN_UNTRUSTED) +
        "\r\nSubject: CN=Alice\\x07,C=RU\r\nCertificate serial number: 01\r\n"
        "Issuer: CN=CA,C=RU\r\nSign time: 14.05.09 03/02/2021\r\nVerification time: ";
    ASSERT_EQ(details.substr(0, expectedStart.size()), expectedStart) << details;
    const std::string expectedEnd =
        "\r\nOID list:\r\n1.2.3%s%d\r\nTSP server certificate:\r\nIssuer: CN=TSA\r\n"
        "Certificate serial number: 7F\r\nTimestamp time: 14.05.09 03/02/2021\r\n";
    EXPECT_EQ(details.substr(details.size() - expectedEnd.size()), expectedEnd) << details;

    // Nothing failed individually: the detail is the head alone.
    const VerifyResult passed = Result({{0, 0, const_cast<SignerCertInfo*>(&alice)}});
    const StepFailure failure =
        SignatureFailure(QCERT_E_SIGNATURE_INVALID, passed, {}, "Rule 3. ", nullptr);
    EXPECT_EQ(failure.detail, "Rule 3. ");
    EXPECT_EQ(failure.code, QCERT_E_SIGNATURE_INVALID);
}

TEST_F(VerificationStepsTest, SignerListsMatchWholeSubjectsCaseSensitively) {
    const SignerCertInfo& alice = Certificate("CN=Alice,C=RU", "01", "CN=CA");
    const SignerCertInfo& bob = Certificate("CN=Bob,C=RU", "02", "CN=CA");
    const VerifyResult result = Result(
        {{0, 0, const_cast<SignerCertInfo*>(&alice)}, {0, 0, const_cast<SignerCertInfo*>(&bob)}});
    struct Case {
        std::vector<SignerListSettings> lists;
        std::vector<std::string> failed;
    };
    const Case cases[] = {
        {{}, {}},
        {{{"both", {"CN=Nobody", "CN=Bob,C=RU"}}}, {}},
        {{{"a", {"cn=alice,c=ru"}}, {"b", {}}, {"c", {"CN=Alice,C=RU"}}}, {"a", "b"}},
        {{{"partial", {"CN=Alice"}}}, {"partial"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckSignerLists(c.lists, result), c.failed);
    }
    EXPECT_EQ(CheckSignerLists({{"x", {"CN=Alice,C=RU"}}}, Result({})),
              std::vector<std::string>{"x"});

    const auto failure =
        SignerListFailure({{"a", {"x"}}, {"b", {"y"}}}, Result({}), "Rule 1. ", "/in/f", "12");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, kSignersNotFound);
    EXPECT_EQ(failure->description,
              "Could not find signers in signature from following signers lists: 'a', 'b'");
    EXPECT_EQ(failure->detail, "Rule 1. Check signers of signature");
    platform::SetEdition(platform::Edition::Russian);
    EXPECT_EQ(SignerListFailure({{"a", {"x"}}}, Result({}), "П. ", "/in/f", "12")->detail,
              "П. Проверка подписантов ЭП файла '/in/f' (размер: 12)");
}

TEST_F(VerificationStepsTest, CountCheckFailsOnlyWhenMoreWereVerifiedThanReported) {
    const SignerCertInfo& alice = Certificate("CN=Alice", "01", "CN=CA");
    auto* a = const_cast<SignerCertInfo*>(&alice);
    const VerifyResult three = Result({{0, 0, a}, {0, 0, a}, {0, 0, a}});
    EXPECT_FALSE(CountFailure(3, three, "R. ", "f", "1"));
    EXPECT_FALSE(CountFailure(4, three, "R. ", "f", "1"));
    const auto failure = CountFailure(2, three, "Rule 1. ", "/in/f.p7s", "99");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, kTooManySignatures);
    EXPECT_EQ(failure->description, "Bad signature type");
    EXPECT_EQ(failure->detail,
              "Rule 1. Filling information of signature file /in/f.p7s (size: 99)  (3 - 2)");
}

TEST_F(VerificationStepsTest, ReportByteForByteInBothEditions) {
    const SignerCertInfo& alice = Certificate("CN=Alice,C=RU", "01AB", "CN=CA,C=RU",
                                              {const_cast<char*>("1.3.6.1.5.5.7.3.4")});
    const SignerCertInfo& bob = Certificate("CN=Bob,C=RU", "02", "CN=CA,C=RU");
    const VerifyResult result = Result({{0, kFebruary3, const_cast<SignerCertInfo*>(&alice)},
                                        {0, kFebruary3, const_cast<SignerCertInfo*>(&bob)}});
    const std::vector<TspCheckRecord> records = {{1, 0, kFebruary3, "CN=TSA,C=RU", "05"}};
    std::string dir = ::testing::TempDir() + "daskel-report-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);

    struct Case {
        platform::Edition edition;
        std::string expected;  // "<now>" stands for the verification time
    };
    const Case cases[] = {
        {platform::Edition::English,
         "Number of signs: 2\r\n"
         "Sign №: 1\r\nSubject: CN=Alice,C=RU\r\nCertificate serial number: 01AB\r\n"
         "Issuer: CN=CA,C=RU\r\nSign time: 14.05.09 03/02/2021\r\nVerification time: <now>\r\n"
         "OID list:\r\n1.3.6.1.5.5.7.3.4\r\n"
         "Sign №: 2\r\nSubject: CN=Bob,C=RU\r\nCertificate serial number: 02\r\n"
         "Issuer: CN=CA,C=RU\r\nSign time: 14.05.09 03/02/2021\r\nVerification time: <now>\r\n"
         "TSP server certificate:\r\nIssuer: CN=TSA,C=RU\r\nCertificate serial number: 05\r\n"
         "Timestamp time: 14.05.09 03/02/2021\r\n"},
        {platform::Edition::Russian,
         "Количество ЭП: 2\r\n"
         "ЭП №: 1\r\nВладелец: CN=Alice,C=RU\r\nСерийный номер сертификата: 01AB\r\n"
         "Издатель: CN=CA,C=RU\r\nВремя подписи: 14.05.09 03/02/2021\r\n"
         "Время проверки: <now>\r\nOID список:\r\n1.3.6.1.5.5.7.3.4\r\n"
         "ЭП №: 2\r\nВладелец: CN=Bob,C=RU\r\nСерийный номер сертификата: 02\r\n"
         "Издатель: CN=CA,C=RU\r\nВремя подписи: 14.05.09 03/02/2021\r\n"
         "Время проверки: <now>\r\nСертификат TSP сервера:\r\nИздатель: CN=TSA,C=RU\r\n"
         "Серийный номер сертификата: 05\r\n"
         "Время простановки штампа времени: 14.05.09 03/02/2021\r\n"},
    };
    for (const auto& c : cases) {
        platform::SetEdition(c.edition);
        const fs::path path =
            fs::path(dir) / (c.edition == platform::Edition::English ? "en.vrf" : "ru.vrf");
        ReportStep step = ReportStep::Write;
        platform::OutputFile report;
        ASSERT_EQ(WriteVerificationReport(path, result, records, step, report), 0u);
        ASSERT_EQ(report.Commit(), 0u);
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string text = bytes.str();
        // Both verification times are "now": mask them.
        static const std::regex now("(Verification time|Время проверки): [^\r]*");
        text = std::regex_replace(text, now, "$1: <now>");
        EXPECT_EQ(text, c.expected);

        // An existing report is never replaced.
        platform::OutputFile again;
        ASSERT_EQ(WriteVerificationReport(path, result, records, step, again), 0u);
        EXPECT_EQ(again.Commit(), 80u);
    }
    platform::SetEdition(platform::Edition::English);
    platform::OutputFile report;
    const auto failure =
        ReportFailure(fs::path(dir) / "missing" / "r.vrf", result, records, "R. ", report);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 3u);
    EXPECT_EQ(failure->detail, "R. Open file " + dir + "/missing/r.vrf (size: 0)");
    fs::remove_all(dir);
}

// Names from certificates hold what their issuers put there: line breaks in them stay on
// their line, written as \xNN, so that no name adds a signature of its own to the report.
TEST_F(VerificationStepsTest, ReportNamesWithLineBreaksStayOnTheirLine) {
    const SignerCertInfo& mallory =
        Certificate("CN=Mallory\r\nSign №: 2\r\nSubject: CN=Alice", "01\n02", "CN=CA\x7F",
                    {const_cast<char*>("1.2\r\n3")});
    const VerifyResult result = Result({{0, kFebruary3, const_cast<SignerCertInfo*>(&mallory)}});
    // (The time-stamp records hold the server's names escaped as they are taken.)
    const std::vector<TspCheckRecord> records = {{0, 0, kFebruary3, "CN=TSA", "05"}};
    std::string dir = ::testing::TempDir() + "daskel-report-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const fs::path path = fs::path(dir) / "r.vrf";
    ReportStep step = ReportStep::Write;
    platform::OutputFile report;
    ASSERT_EQ(WriteVerificationReport(path, result, records, step, report), 0u);
    ASSERT_EQ(report.Commit(), 0u);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    fs::remove_all(dir);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 13) << text;
    for (const char* line :
         {"\r\nSubject: CN=Mallory\\x0D\\x0ASign №: 2\\x0D\\x0ASubject: CN=Alice\r\n",
          "\r\nCertificate serial number: 01\\x0A02\r\n", "\r\nIssuer: CN=CA\\x7F\r\n",
          "\r\n1.2\\x0D\\x0A3\r\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(SigningStepsTest, TspAddressAndTheAddressRecordsShow) {
    EXPECT_EQ(TspAddress("http://tsa.example/tsp//\\\\"), "http://tsa.example/tsp/");
    EXPECT_EQ(TspAddress("http://tsa.example"), "http://tsa.example/");
    EXPECT_EQ(TspAddress("0"), "0/");
    EXPECT_EQ(TspAddress(""), "/");
    EXPECT_EQ(LoggedAddress("https://user:secret@tsa.example:8443/tsp"),
              "https://tsa.example:8443/tsp");
    EXPECT_EQ(LoggedAddress("http://tsa.example/a@b"), "http://tsa.example/a@b");
    EXPECT_EQ(LoggedAddress("0"), "0");

    SignSettings settings;
    EXPECT_EQ(MakeSignParams(false, settings).Flags, 9u);
    EXPECT_EQ(MakeSignParams(true, settings).Flags, 11u);
    settings.NotAddCert = 1;
    EXPECT_EQ(MakeSignParams(true, settings).Flags, 3u);
    const TspStampRequest request = MakeStampRequest(2);
    EXPECT_EQ(request.Flags, 6u);
    EXPECT_EQ(request.SignatureIndex, 2u);
    EXPECT_EQ(request.Reserved2, 0u);
}

TEST(SignatureTextsTest, EveryTextHasBothEditions) {
    for (int id = 0; id <= static_cast<int>(kLastSignatureText); ++id) {
        const auto t = static_cast<SignatureText>(id);
        EXPECT_NE(std::string(SignatureTextOf(t, platform::Edition::English)), "") << id;
        EXPECT_NE(std::string(SignatureTextOf(t, platform::Edition::Russian)), "") << id;
    }
}

}  // namespace
}  // namespace daskel::handler
