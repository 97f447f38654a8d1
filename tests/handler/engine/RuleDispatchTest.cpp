/*
 * Checks how a rule's operation code is looked up, how rules are tied to crypto contexts, and what
 * happens when a rule is dispatched to recipients. The first tests work on plain settings and
 * tables. The later ones share a fixture with a fake crypto library and real folders under a test
 * directory, where the ENCR and LENC operations are replaced by a recorder. Each such test first
 * prepares certificates or files, then dispatches rule 0, then inspects what the recorder
 * received, which results were freed, and what the folders and logs hold.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../support/FileHolder.h"
#include "WorkerTestSupport.h"
#include "handler/common/protocol/StopTest.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/engine/ProfileWorker.h"
#include "handler/engine/RuleDispatch.h"
#include "platform/Locks.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeCrypto;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(DispatchTable, HoldsTheTwentyFourCodesInComparisonOrder) {
    const DispatchTable table;
    std::vector<std::string> codes;
    for (const auto& row : table.Rows()) {
        codes.emplace_back(row.code);
    }
    // The order is part of the check, not just the set of codes: ElementsAre fails if a row is
    // added, dropped or moved.
    EXPECT_THAT(codes, ElementsAre("ENCR", "DECR", "HASH", "B64E", "B64D", "SIGN", "CHCK", "CHKX",
                                   "RESG", "DELE", "LENC", "LDEC", "CDSG", "DSIG", "DCHK", "MOVE",
                                   "DELS", "SGEN", "DCCX", "ARCH", "UNAR", "PACK", "UNPK", "EXEC"));
    // Lookup is case-sensitive, and an unknown or empty code gives a null pointer rather than a
    // default row.
    EXPECT_EQ(table.Find("encr"), nullptr);
    EXPECT_EQ(table.Find(""), nullptr);
    for (const char* code : {"ENCR", "LENC", "SGEN"}) {
        EXPECT_TRUE(table.Find(code)->flags & kNeedsRecipients) << code;
    }
    size_t crypto = 0;
    for (const auto& row : table.Rows()) {
        crypto += (row.flags & kNeedsContext) ? 1 : 0;
    }
    EXPECT_EQ(crypto, 15u);
}

TEST(ContextList, ResignProfileFollowsItsRuleAndIndicesPointAtTheirContexts) {
    ProfileSettings settings;
    auto rule = [](const char* op, const char* cs, const char* resign) {
        RuleSettings r;
        r.Operation = op;
        r.ZCSProfile = cs;
        r.ResignProfile = resign;
        return r;
    };
    // Contexts are collected rule by rule and a repeated name is not added again. Rule 0 adds A,
    // rule 1 names nothing, rule 2 finds A present, rule 3 adds its resign profile B, and rule 4
    // adds C. That gives A, B, C, with B ahead of C because its rule comes first.
    settings.Rules = {rule("SIGN", "A", ""), rule("B64E", "", ""), rule("CHCK", "A", ""),
                      rule("RESG", "A", "B"), rule("DECR", "C", "")};
    const auto contexts = BuildContextList(settings);
    ASSERT_EQ(contexts.size(), 3u);
    EXPECT_EQ(contexts[0].CsProfileName, "A");
    EXPECT_EQ(contexts[1].CsProfileName, "B");
    EXPECT_EQ(contexts[2].CsProfileName, "C");
    EXPECT_EQ(settings.Rules[3].ContextIndex, 0);
    EXPECT_EQ(settings.Rules[3].ResignContextIndex, 1);
    EXPECT_EQ(settings.Rules[4].ContextIndex, 2);
    // A rule that names no profile also ends up with index 0, the same as a rule that uses A. The
    // index alone therefore does not tell whether a rule has a context.
    EXPECT_EQ(settings.Rules[1].ContextIndex, 0);
}

TEST(ContextList, CryptoRuleWithoutItsOwnContextIsNotDispatched) {
    const DispatchTable table;
    std::vector<CsProfileContext> contexts(1, CsProfileContext("A"));
    contexts[0].IsInitialized = 1;
    RuleSettings sign;
    sign.Operation = "SIGN";
    EXPECT_TRUE(MissingContext(table, sign, contexts));  // no CS profile named
    sign.ZCSProfile = "A";
    EXPECT_FALSE(MissingContext(table, sign, contexts));
    RuleSettings resign = sign;
    resign.Operation = "RESG";
    EXPECT_TRUE(MissingContext(table, resign, contexts));  // no resign profile
    // An operation that needs no context passes even with its profile name cleared.
    RuleSettings b64 = sign;
    b64.Operation = "B64E";
    b64.ZCSProfile.clear();
    EXPECT_FALSE(MissingContext(table, b64, contexts));
    // The rule still names A, but an empty list holds no context for it to use.
    EXPECT_TRUE(MissingContext(table, sign, {}));
}

class RecipientTest : public testing::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        logs = Dir() / "log";
        for (const char* f : {"in", "err", "log"}) {
            fs::create_directories(Dir() / f);
        }
        RuleSettings rule;
        rule.PathIn = (Dir() / "in").string();
        rule.PathError = (Dir() / "err").string();
        rule.ZCSProfile = "A";
        profile.Rules.push_back(rule);
        profile.ZCSProfile = {"A"};
        contexts.emplace_back("A");
        contexts[0].IsInitialized = 1;
        // A made-up non-null handle, good only for passing along and comparing; it must not be
        // dereferenced.
        contexts[0].LibraryContext = reinterpret_cast<LibraryContextHandle>(1);
        // Both codes run the recorder below, so a test sees what dispatch hands to an operation
        // without any encryption taking place.
        table.Replace("ENCR", [this](DispatchCall& call) { return Operation(call); });
        table.Replace("LENC", [this](DispatchCall& call) { return Operation(call); });
    }
    uint32_t Operation(DispatchCall& call) {
        ++operationCalls;
        // Takes the count of freed results during the call, so a test can tell a release that came
        // too early from one made after the operation returned.
        freedWhileRunning = library.freed.size();
        for (uint32_t i = 0; i < call.certificateCount; ++i) {
            // The subject is copied into a string because the certificate entries may be released
            // once the operation returns.
            received.emplace_back(call.certificates[i].Subject);
        }
        return 0;
    }
    // Only the operation and the recipients of rule 0 are replaced. Counters, received subjects
    // and the fake library's records carry over when a test dispatches twice.
    uint32_t Dispatch(const std::string& code, const std::vector<std::string>& recipients) {
        profile.Rules[0].Operation = code;
        profile.Rules[0].Recipients = recipients;
        DispatchCall call{files, contexts, 0, profile, logs, profileName, extensions, "zip"};
        return DispatchRule(table, call, library, 0);
    }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also proves that the file exists.
    std::string Read(const fs::path& path) const {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    FakeCrypto library;
    DispatchTable table;
    ProfileSettings profile;
    std::vector<CsProfileContext> contexts;
    std::vector<std::string> files{"a.txt", "b.txt"};
    fs::path logs;  // set in SetUp, once the test folder exists
    std::string profileName = "p";
    ExtensionSet extensions;
    int operationCalls = 0;
    size_t freedWhileRunning = 0;
    std::vector<std::string> received;
};

TEST_F(RecipientTest, CertificatesOfAllNamesAreJoinedInRecipientOrder) {
    library.certificates["CN=X"] = {"X1", "X2"};
    library.certificates["CN=Y"] = {"Y1"};
    ASSERT_EQ(Dispatch("ENCR", {"CN=X", "CN=Y"}), 0u);
    EXPECT_EQ(operationCalls, 1);
    EXPECT_THAT(received, ElementsAre("X1", "X2", "Y1"));
    EXPECT_EQ(freedWhileRunning, 0u);  // the entries stay valid while the operation runs
    // One release per search, not per certificate: three certificates came from two searches.
    EXPECT_EQ(library.freed.size(), 2u);
    ASSERT_EQ(library.requests.size(), 2u);
    const FindCertRequest& request = library.requests[0];
    EXPECT_EQ(request.Flags, QCERT_FIND_USE_LDAP);
    EXPECT_EQ(request.Purpose, 4u);
    EXPECT_EQ(request.Fields, 0x10000u);
    EXPECT_THAT(library.requestedSubjects, ElementsAre("CN=X", "CN=Y"));
}

TEST_F(RecipientTest, NotUseLdapKeepsTheSearchLocal) {
    profile.NotUseLDAP = {1};
    library.certificates["CN=X"] = {"X1"};
    ASSERT_EQ(Dispatch("ENCR", {"CN=X"}), 0u);
    EXPECT_EQ(library.requests.at(0).Flags, 0u);
}

TEST_F(RecipientTest, RuleWithoutRecipientsGetsAnEmptyArray) {
    ASSERT_EQ(Dispatch("ENCR", {}), 0u);
    // Having no recipients is not a failed search: the operation still runs, with a certificate
    // count of zero.
    EXPECT_EQ(operationCalls, 1);
    EXPECT_THAT(received, IsEmpty());
}

TEST_F(RecipientTest, MissingRecipientMovesEverySelectedFileUnderItsOwnName) {
    crypto.stacks[nullptr].push_back({"Certificate not found", "FindCert.cpp", 12, "CN=Y"});
    library.certificates["CN=X"] = {"X1"};
    // Each file contains its own name, so reading it back in the error folder shows that names and
    // contents were not mixed up.
    for (const auto& f : files) {
        std::ofstream(Dir() / "in" / f) << f;
    }
    // The result is 0 although the operation never ran: a missing recipient is dealt with by
    // moving the files and does not count as a failure of the dispatch itself.
    ASSERT_EQ(Dispatch("LENC", {"CN=X", "CN=Y"}), 0u);
    EXPECT_EQ(operationCalls, 0);
    EXPECT_EQ(Read(Dir() / "err" / "a.txt"), "a.txt");
    EXPECT_EQ(Read(Dir() / "err" / "b.txt"), "b.txt");
    EXPECT_TRUE(fs::is_empty(Dir() / "in"));
    // X's result released as well as the failed search's.
    EXPECT_EQ(library.freed.size(), 1u);
    // The record counts rules from 1, so index 0 is written as "Rule 1". LENC yields the wording
    // "stream files", while ENCR yields plain "files".
    const std::string message =
        "Rule 1. Searching for certificate 'CN=Y' for stream files "
        "encryptment in folder '" +
        (Dir() / "in").string() + "'. Moving 2 files from folder '" + (Dir() / "in").string() +
        "' into error folder '" + (Dir() / "err").string() + "'";
    EXPECT_THAT(Read(logs / "2024.03.05 p.txt"), HasSubstr("| Error | " + message + "\r\n"));
    const std::string errors = Read(logs / "2024.03.05 p - errors.txt");
    EXPECT_THAT(errors, HasSubstr("QCERT error 0xE0700046 - "));
    EXPECT_THAT(errors, HasSubstr("QCERT stek, error number 1\r\nError: Certificate not found"));
}

// A file still being written stays for the next cycle, and the record counts only the files
// that really move.
TEST_F(RecipientTest, BusyFileStaysAndIsNotCountedAsMoved) {
    for (const auto& f : files) {
        std::ofstream(Dir() / "in" / f) << f;
    }
    uint32_t rc = 0;
    {
        // The holder keeps b.txt open for writing only inside this block, so the dispatch has to
        // happen here. Of the two selected files just a.txt can move, hence "Moving 1 files"
        // below.
        testing::FileHolder holder(Dir() / "in" / "b.txt", O_WRONLY);
        rc = Dispatch("ENCR", {"CN=Nobody"});
    }
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(Read(Dir() / "err" / "a.txt"), "a.txt");
    EXPECT_EQ(Read(Dir() / "in" / "b.txt"), "b.txt");
    EXPECT_THAT(Read(logs / "2024.03.05 p.txt"), HasSubstr(". Moving 1 files from folder '"));
}

// A search the profile's stop cut short says nothing of the recipient: the files wait for
// the next run, without a record. The same code without a stop is a failure like any other.
TEST_F(RecipientTest, SearchTheStopCutLeavesTheFilesWithoutARecord) {
    library.findFailure = kStoppedOnRequest;
    for (const auto& f : files) {
        std::ofstream(Dir() / "in" / f) << f;
    }
    platform::StopSignal stop;
    SetProfileStopSignal(&stop);
    stop.Request();
    const uint32_t rc = Dispatch("ENCR", {"CN=Far"});
    // The signal is a local object, so its pointer is withdrawn before the first ASSERT, which
    // could leave the test early and keep a dangling pointer registered.
    SetProfileStopSignal(nullptr);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(operationCalls, 0);
    EXPECT_TRUE(fs::is_empty(Dir() / "err"));
    EXPECT_TRUE(fs::is_empty(logs));
    EXPECT_EQ(Read(Dir() / "in" / "a.txt"), "a.txt");

    // The library still fails with the same code, but no stop signal is set now, so the files are
    // moved and the error is logged.
    ASSERT_EQ(Dispatch("ENCR", {"CN=Far"}), 0u);
    EXPECT_EQ(Read(Dir() / "err" / "a.txt"), "a.txt");
    EXPECT_THAT(Read(logs / "2024.03.05 p - errors.txt"), HasSubstr("QCERT error 0xE0700015"));
}

TEST_F(RecipientTest, NameThatFindsNoCertificateCountsAsMissing) {
    // The name is known to the fake library but has an empty certificate list, unlike a name that
    // was never registered.
    library.certificates["CN=Empty"] = {};
    std::ofstream(Dir() / "in" / "a.txt") << "a";
    files = {"a.txt"};
    ASSERT_EQ(Dispatch("ENCR", {"CN=Empty"}), 0u);
    EXPECT_EQ(operationCalls, 0);
    EXPECT_TRUE(fs::exists(Dir() / "err" / "a.txt"));
    EXPECT_THAT(Read(logs / "2024.03.05 p.txt"),
                HasSubstr("Searching for certificate 'CN=Empty' for files encryptment"));
}

TEST_F(RecipientTest, FailedRecordOfTheFailurePathEndsTheWorker) {
    fs::remove_all(logs);
    // A plain file takes the place of the log folder, so no log can be created beneath it.
    std::ofstream(logs) << "not a folder";
    std::ofstream(Dir() / "in" / "a.txt") << "a";
    EXPECT_NE(Dispatch("ENCR", {"CN=Nobody"}), 0u);
    // The file is still in the input folder: when the record cannot be written, the dispatch
    // returns an error and the file is not left moved without a trace.
    EXPECT_TRUE(fs::exists(Dir() / "in" / "a.txt"));
}

}  // namespace
}  // namespace daskel::handler
