// The handler under the conditions an operator's machine brings: a file-size limit, a
// misconfigured folder, a kill or a closed terminal in the middle of a file, a key file
// others can read. Nothing may be lost, and what went wrong must be said.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "HandlerSandbox.h"
#include "PkiFixture.h"
#include "platform/BusyProof.h"

namespace daskel::e2e {
namespace {

using zorp1test::TestPki;

std::string Subject(const std::string& id) {
    return TestPki::Get().Identity(id).subject;
}

// The names in folder and everything below it that a crash must not leave behind.
std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".xtp") || name.ends_with(".daskel-part")) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

RuleFolders EncryptRule(HandlerSandbox& box, const std::string& operation = "ENCR") {
    box.AddCsProfile("E2E RSA", "rsa-both");
    return box.AddRule(
        {.operation = operation, .csProfile = "E2E RSA", .recipients = {Subject("rsa-both")}});
}

// Under a file-size limit the write past it fails and is told; the handler goes on.
TEST(HardeningEndToEnd, AFileSizeLimitFailsTheWriteInsteadOfKillingTheHandler) {
    HandlerSandbox box;
    const RuleFolders rule = EncryptRule(box);
    const std::string content = Pattern(1 << 20, 3);
    WriteBytes(rule.in / "big.bin", content);
    box.SetFileSizeLimit(256 * 1024);
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(1)) << box.HandlerStderr();
    EXPECT_EQ(box.Stop(), 0) << box.HandlerStderr();
    EXPECT_EQ(ReadBytes(rule.error / "big.bin"), content);
    EXPECT_TRUE(Names(rule.out).empty());
    EXPECT_NE(box.ErrorsLog().find("File too large"), std::string::npos) << box.ErrorsLog();
}

// Under a file-size limit a log record that does not fit is taken back whole, and the
// handler's last message gives the system's text of the error, not another system's.
TEST(HardeningEndToEnd, ALogRecordPastAFileSizeLimitIsTakenBackWhole) {
    HandlerSandbox box;
    const RuleFolders rule = box.AddRule({.operation = "B64E"});
    WriteBytes(rule.in / "a.txt", "some bytes");
    // Today's operations log, already large: the start records (the start, and how files of
    // other accounts are proved free) fit below the limit, the rule's record does not.
    const std::string started =
        std::string("<time> | Profile: e2e | Success | Ostrel AC Daskel Initialization\r\n") +
        "<time> | Profile: e2e | Success | Files of other accounts are proved free by " +
        (platform::ProofForOtherAccounts() == platform::OtherAccountsProof::Lease
             ? "a lease (CAP_LEASE)"
             : "the watch of the input folders: a file whose writer pauses 2 s or more with it "
               "open may be taken unfinished; grant CAP_LEASE to prove every file by a lease") +
        "\r\n";
    const size_t timeWidth =
        std::string("HH:MM:SS DD/MM/YYYY").size() - std::string("<time>").size();
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "%Y.%m.%d", std::localtime(&now));
    const fs::path log = box.Logs() / (std::string(day) + " " + box.Profile() + ".txt");
    fs::create_directories(box.Logs());
    WriteBytes(log, "");
    const uintmax_t large = 1 << 20;
    fs::resize_file(log, large);
    box.SetFileSizeLimit(large + started.size() + 2 * timeWidth + 20);
    box.Start();
    int status = 0;
    ASSERT_TRUE(box.WaitForExit(std::chrono::seconds(60), &status)) << box.OperationsLog();
    EXPECT_NE(status, 0);
    const std::string added = ReadBytes(log).substr(large);
    EXPECT_EQ(MaskTimes(added), started);
    const std::string said = box.HandlerStderr();
    EXPECT_NE(said.find("Critical error: write to log. Handler shut down.\r\nError 0x1F - File "
                        "too large."),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("A device attached"), std::string::npos) << said;
    EXPECT_EQ(ReadBytes(rule.out / "a.txt.b64"), "c29tZSBieXRlcw==");
}

// An empty or relative output folder is refused by the folder check: the file stays, and
// nothing is written into the folder the handler was started from.
TEST(HardeningEndToEnd, EmptyOrRelativeOutputFoldersAreRefused) {
    HandlerSandbox box;
    const RuleFolders empty = EncryptRule(box);
    const RuleFolders relative = box.AddRule(
        {.operation = "ENCR", .csProfile = "E2E RSA", .recipients = {Subject("rsa-both")}});
    box.SetRuleString(empty.index, "Path Out", "");
    box.SetRuleString(relative.index, "Path Out", "sent");
    WriteBytes(empty.in / "hardening-a.txt", "secret a");
    WriteBytes(relative.in / "hardening-b.txt", "secret b");
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog();
    EXPECT_EQ(box.Stop(), 0);
    EXPECT_EQ(ReadBytes(empty.in / "hardening-a.txt"), "secret a");
    EXPECT_EQ(ReadBytes(relative.in / "hardening-b.txt"), "secret b");
    EXPECT_FALSE(fs::exists(fs::current_path() / "hardening-a.txt.p7e"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "sent"));
    const std::string errors = box.ErrorsLog();
    EXPECT_NE(errors.find("Error 0x3 - The system cannot find the path specified. Rule 1. "
                          "Checking Output Path ''"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("Error 0xA1 - The specified path is invalid. Rule 2. Checking Output "
                          "Path 'sent'"),
              std::string::npos)
        << errors;
    EXPECT_EQ(box.OperationsLog().find("| Success | Rule"), std::string::npos);
}

// A start takes back only what a run of the handler made (a file a crash left under its
// temporary name comes back: the fault tests kill runs for it): a "….xtp" and a hidden
// "….daskel-part" name that someone else dropped stay as they are, and the rules skip the
// temporary name as they always do.
TEST(HardeningEndToEnd, NamesThatOnlyLookLikeTheHandlersAreLeftAlone) {
    HandlerSandbox box;
    const RuleFolders rule = EncryptRule(box);
    WriteBytes(rule.in / "a.txt.xtp", "a user's own name");
    WriteBytes(rule.out / ".a.txt.p7e.0123456789abcdef.daskel-part", "a user's file");
    WriteBytes(rule.in / "b.txt", "to encrypt");
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog() << box.HandlerStderr();
    EXPECT_EQ(box.Stop(), 0);
    EXPECT_EQ(Names(rule.in), std::vector<std::string>{"a.txt.xtp"});
    EXPECT_EQ(ReadBytes(rule.in / "a.txt.xtp"), "a user's own name");
    EXPECT_EQ(Names(rule.out),
              (std::vector<std::string>{".a.txt.p7e.0123456789abcdef.daskel-part", "b.txt.p7e"}));
    EXPECT_EQ(box.OperationsLog().find("left under its temporary name"), std::string::npos)
        << box.OperationsLog();
    EXPECT_NE(
        box.ErrorsLog().find("QCERT error 0xE171800A - File '" + (rule.in / "a.txt.xtp").string() +
                             "' with temporate extension xtp was skipped"),
        std::string::npos)
        << box.ErrorsLog();
}

// A kill (nothing runs after it) or a closed terminal (the files under way are finished) in
// the middle of a file, then a new start: every file is handled once, nothing is left behind.
class InterruptedRunTest : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedRunTest, EveryFileIsHandledOnceAfterTheNextStart) {
    const int signo = GetParam();
    HandlerSandbox box;
    const RuleFolders rule = EncryptRule(box, "LENC");
    const std::vector<std::string> files = {"f1.bin", "f2.bin", "f3.bin"};
    for (size_t i = 0; i < files.size(); ++i) {
        WriteBytes(rule.in / files[i], Pattern(48u << 20, static_cast<uint32_t>(i)));
    }
    box.Start();
    // Interrupted once a file is under way.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool underWay = false;
    while (!underWay && std::chrono::steady_clock::now() < end) {
        for (const auto& name : Names(rule.in)) {
            underWay = underWay || name.ends_with(".xtp");
        }
        if (!underWay) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(underWay) << box.OperationsLog() << box.HandlerStderr();
    const int status = box.Stop(signo);
    if (signo == SIGHUP) {
        EXPECT_EQ(status, 0) << box.HandlerStderr();
        EXPECT_NE(box.OperationsLog().find("Ostrel AC Daskel Uninitialization"), std::string::npos);
    }

    // The files under way when the first run stopped may all be done: the second run is
    // waited for before it is stopped.
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(2)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_TRUE(box.WaitForRecords(files.size())) << box.OperationsLog() << box.HandlerStderr();
    EXPECT_EQ(box.Stop(), 0) << box.HandlerStderr();
    EXPECT_TRUE(Names(rule.in).empty()) << box.OperationsLog();
    EXPECT_EQ(Names(rule.out),
              (std::vector<std::string>{"f1.bin.p7e", "f2.bin.p7e", "f3.bin.p7e"}));
    EXPECT_TRUE(Names(rule.error).empty());
    EXPECT_TRUE(Leftovers(box.Root()).empty());
    EXPECT_TRUE(box.TemporaryFiles().empty());
    const std::string log = box.OperationsLog();
    for (const auto& name : files) {
        size_t successes = 0;
        for (size_t at = log.find("| Success | Rule 1"); at != std::string::npos;
             at = log.find("| Success | Rule 1", at + 1)) {
            const size_t lineEnd = log.find('\n', at);
            successes +=
                log.substr(at, lineEnd - at).find("/in/" + name + " (size: ") != std::string::npos;
        }
        EXPECT_EQ(successes, 1u) << name << "\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRunTest, ::testing::Values(SIGKILL, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGKILL ? "Kill" : "Hangup");
                         });

// A start that fails says on standard error what the errors log says: here the key file's
// mode and how to mend it.
TEST(HardeningEndToEnd, AStartFailureOnStandardErrorCarriesTheLibrarysDetail) {
    HandlerSandbox box;
    EncryptRule(box);
    auto spec = TestPki::Get().Spec("E2E RSA", "rsa-both");
    const fs::path key = box.Root() / "open.key";
    fs::copy_file(spec.privateKey, key);
    ::chmod(key.c_str(), 0644);
    spec.privateKey = key;
    zorp1test::RegisterProfile("cs0", spec);
    box.Start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (box.HandlerStderr().find("Handler shut down") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    box.Stop();
    const std::string stderrText = box.HandlerStderr();
    EXPECT_NE(stderrText.find("Critical error: cryptocontext initialization. Handler shut down"),
              std::string::npos)
        << stderrText;
    EXPECT_NE(stderrText.find("chmod 600"), std::string::npos) << stderrText;
}

}  // namespace
}  // namespace daskel::e2e
