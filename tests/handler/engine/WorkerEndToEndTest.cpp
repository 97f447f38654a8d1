// The worker on the real crypto library and the test PKI: contexts, revocation lists and
// the recipient search as the library answers them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "PkiFixture.h"
#include "WorkerTestSupport.h"
#include "handler/engine/ProfileWorker.h"
#include "handler/log/CryptoErrorSource.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using testing::RecordingWindow;
using testing::RuleSpec;
using testing::WriteProfile;

// Runs the profile worker against the real crypto library and the test PKI, with the ENCR handler
// replaced by a recorder, to check how contexts and recipients resolve. SetUp prepares the
// folders, the state and one input file; a test then writes its profile configuration, calls Run
// once and reads what the window, the recorder and the logs hold. The worker thread shares state,
// window and received with the test; Run joins it before returning, so the expectations can read
// them without a lock.
class WorkerEndToEndTest : public testing::RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SetCryptoErrorSource(nullptr);  // the library's own texts and stacks
        pki = &zorp1test::TestPki::Get();
        zorp1test::RegisterProfile("A", pki->Spec("A", "rsa-both"));
        for (const char* f : {"in", "out", "err", "log"}) {
            fs::create_directories(Dir() / f);
        }
        state.MainWindow = &window;
        state.LogFolder = (Dir() / "log").string();
        state.ProfileList = {"p"};
        state.CurrentProfile = "p";
        // The recorder copies the subjects into strings, so received does not depend on the
        // library's entries after the call. It then requests ProfileMutex, which ends the run
        // after the first dispatch.
        table.Replace("ENCR", [this](DispatchCall& call) {
            for (uint32_t i = 0; i < call.certificateCount; ++i) {
                received.emplace_back(call.certificates[i].Subject);
            }
            state.ProfileMutex.Request();
            return 0u;
        });
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a worker can look for it.
        std::ofstream(Dir() / "in" / "a.txt") << "secret";
    }
    RuleSpec Encrypt(const std::string& csProfile, std::vector<std::string> recipients) const {
        RuleSpec r;
        r.operation = "ENCR";
        r.in = (Dir() / "in").string();
        r.out = (Dir() / "out").string();
        r.err = (Dir() / "err").string();
        r.csProfile = csProfile;
        r.recipients = std::move(recipients);
        return r;
    }
    // WorkerThread joins in its destructor when this method ends, so the request has to come
    // first: without it an idling worker would keep the join waiting. The wait also ends on a
    // posted stop, because a worker that gives up at its start need not become idle.
    void Run() {
        testing::WorkerThread worker(
            [this] { RunProfileWorker(state, Zorp1CryptoLibrary(), table); });
        // A run that does not stop by itself is stopped after its first cycle.
        testing::Eventually([this] { return state.WorkerIdle == 1 || !window.Stops().empty(); });
        state.ProfileMutex.Request();
    }
    // Binary mode keeps the carriage returns that some expectations spell out. A log that does not
    // exist reads as an empty string.
    std::string Read(const std::string& name) const {
        std::ifstream f(Dir() / "log" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    const zorp1test::TestPki* pki = nullptr;
    RecordingWindow window;
    HandlerState state;
    DispatchTable table;
    std::vector<std::string> received;
};

TEST_F(WorkerEndToEndTest, RecipientsResolveThroughTheLibraryInOrder) {
    const std::string encrypt = pki->Identity("rsa-encrypt").subject;
    const std::string twins = pki->Identity("rsa-twin-1").subject;
    WriteProfile("p", {Encrypt("A", {encrypt, twins})}, {"A"}, 15,
                 {{"NotUseLDAP", {"1"}}, {"NotLoadCrl", {"0"}}, {"CrlUpdatePeriod", {"24"}}});
    Run();
    EXPECT_THAT(window.Stops(), ElementsAre(Pair(0u, StopKind::Normal)));
    // One configured name can match several certificates: the twins' subject yields two, so two
    // recipients become three entries, in the order the rule lists them.
    EXPECT_THAT(received, ElementsAre(encrypt, twins, twins));
    const std::string log = Read("2024.03.05 p.txt");
    EXPECT_THAT(log, HasSubstr("| Success | CS profile : 'A' | Cryptocontext initialization"));
    EXPECT_THAT(
        log, HasSubstr("| Success | CS profile : 'A' | Update CRL's from CRL distribution point"));
}

TEST_F(WorkerEndToEndTest, UnknownRecipientSendsTheFilesToTheErrorFolder) {
    WriteProfile("p", {Encrypt("A", {"CN=Nobody,O=daskel test,C=RU"})}, {"A"}, 15,
                 {{"NotUseLDAP", {"1"}}, {"NotLoadCrl", {"1"}}});
    Run();
    // The recorder is not reached here, so the stop request comes from Run once the worker is
    // idle; a rule that failed for its files still ends the run normally with code 0.
    EXPECT_THAT(window.Stops(), ElementsAre(Pair(0u, StopKind::Normal)));
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(fs::exists(Dir() / "err" / "a.txt"));
    const std::string errors = Read("2024.03.05 p - errors.txt");
    EXPECT_THAT(errors, HasSubstr("QCERT error 0xE0700046 - Certificate not found. Rule 1. "
                                  "Searching for certificate 'CN=Nobody,O=daskel test,C=RU'"));
    EXPECT_THAT(errors, HasSubstr("QCERT stek, error number 1\r\nError: "));
}

// A subject with a line end reaches the library's error stack ("Data:"); the errors log gets
// it escaped, so the configured name cannot forge a record.
TEST_F(WorkerEndToEndTest, ASubjectCannotForgeARecordThroughTheLibrarysStack) {
    const std::string forged = "CN=Nobody\r\n09:00:00 05/03/2024 | Error 0x0 - forged";
    WriteProfile("p", {Encrypt("A", {forged})}, {"A"}, 15,
                 {{"NotUseLDAP", {"1"}}, {"NotLoadCrl", {"1"}}});
    Run();
    const std::string errors = Read("2024.03.05 p - errors.txt");
    EXPECT_THAT(errors, HasSubstr("QCERT stek, error number 1"));
    // The doubled backslashes stand for visible escape text in the log, not for a line break. The
    // check after it looks for a raw line feed before the time, since that is what would start a
    // new record.
    EXPECT_THAT(errors, HasSubstr("CN=Nobody\\x0D\\x0A09:00:00"));
    EXPECT_THAT(errors, Not(HasSubstr("\n09:00:00 05/03/2024 | Error 0x0 - forged")));
}

TEST_F(WorkerEndToEndTest, UnknownCsProfileEndsWithKind3) {
    // NotUseLDAP gets two values, as many as there are CS profiles. The first rule names a known
    // profile, yet the unknown one stops the worker before it touches a file, which is why a.txt
    // is expected to stay in the input folder.
    WriteProfile("p", {Encrypt("A", {}), Encrypt("Nope", {})}, {"A", "Nope"}, 15,
                 {{"NotUseLDAP", {"1", "1"}}});
    Run();
    EXPECT_THAT(window.Stops(),
                ElementsAre(Pair(QCERT_E_PROFILE_NOT_FOUND, StopKind::CryptoContext)));
    EXPECT_THAT(Read("2024.03.05 p.txt"),
                HasSubstr("| Error | CS profile : 'Nope' | Cryptocontext initialization"));
    EXPECT_THAT(Read("2024.03.05 p - errors.txt"), HasSubstr("QCERT stek, error number 1"));
    EXPECT_TRUE(fs::exists(Dir() / "in" / "a.txt"));
}

}  // namespace
}  // namespace daskel::handler
