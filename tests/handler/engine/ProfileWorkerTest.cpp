/*
 * Runs the profile worker with a fake crypto library, replaced operations and a window that
 * records its notices, then checks logs, folders and the kind of stop. WorkerTest fills the state
 * and the dispatch table, and its tests write a profile into the registry before RunProfileWorker
 * reads it. The worker runs in cycles until a stop is requested or a failure ends it, so a test
 * that calls it on its own thread must arrange one of these first. FolderCheckTest calls
 * CheckRuleFolders directly; the rule and the log names live on between its calls, as they carry
 * the state of the hourly report.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "WorkerTestSupport.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/engine/ProfileWorker.h"
#include "platform/Files.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeCrypto;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using testing::RecordingWindow;
using testing::RuleSpec;
using testing::WriteProfile;

// Moves each file into the output folder through the whole protocol; can ask for a stop
// after its first file, as the window's Exit would.
class MoveTask : public RuleFileTask {
  public:
    MoveTask(DispatchCall& call, platform::StopSignal* stopAfterFirst)
        : RuleFileTask(call.logFolder, call.profileName, call.profile, call.ruleIndex),
          stop_(stopAfterFirst) {}

  protected:
    // Follows the protocol of RuleFileTask: name the output, prepare, do the work on
    // job.temporary, then report through Succeed or Fail.
    uint32_t HandleFile(FileJob& job) override {
        job.SetOutput(Rule().PathOut, job.name, "");
        job.message = Prefix() + "Move " + Quoted(job.input);
        // When Prepare refuses the file, the job already holds the result to return.
        if (!Prepare(job)) {
            return job.result;
        }
        // Moves the prepared temporary file, not job.input, so this must come after Prepare. An
        // output that already exists is an error and is not overwritten.
        if (uint32_t rc = platform::MoveNoReplace(job.temporary, job.output)) {
            return Fail(job, rc, {}, Prefix());
        }
        // Requested after the move but before the record, so the first file is still finished and
        // logged; the stop takes effect before the next file.
        if (stop_) {
            stop_->Request();
        }
        return Succeed(job, job.message);
    }

  private:
    // Borrowed from the test; null means that all files are moved without a stop.
    platform::StopSignal* stop_;
};

class WorkerTest : public testing::RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        in = Dir() / "in";
        out = Dir() / "out";
        err = Dir() / "err";
        logs = Dir() / "log";
        for (const auto& folder : {in, out, err, logs}) {
            fs::create_directories(folder);
        }
        // The state keeps a pointer to the fixture's window, which outlives each run.
        state.MainWindow = &window;
        state.LogFolder = logs.string();
        state.ProfileList = {"p", "q"};
        state.CurrentProfile = "p";
        // Notes the list of files it was given before it moves them, so calls shows what the
        // worker offered, not what was done. stopAfterFirst is read through this at the time of
        // the call, so a test may set it after SetUp.
        table.Replace("B64E", [this](DispatchCall& call) {
            calls.push_back(call.files);
            return MoveTask(call, stopAfterFirst).Run(call.files);
        });
    }

    // A rule on the fixture's folders. Rules built here share one input folder, so a test that
    // needs them apart changes the paths itself.
    RuleSpec Rule(const std::string& operation, const std::string& csProfile = {}) const {
        RuleSpec r;
        r.operation = operation;
        r.in = in.string();
        r.out = out.string();
        r.err = err.string();
        r.csProfile = csProfile;
        return r;
    }
    // Blocks until the worker ends; tests that act while it waits run it on a WorkerThread.
    void Run() { RunProfileWorker(state, library, table); }
    static void Touch(const fs::path& path) { std::ofstream(path) << path.filename().string(); }
    // Binary mode keeps the \r\n of the records, which the tests compare. A missing file reads as
    // an empty string.
    static std::string Read(const fs::path& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The date in the name comes from the fixture's fixed clock, and p is the current profile.
    std::string OperationsLog() const { return Read(logs / "2024.03.05 p.txt"); }
    std::string ErrorsLog() const { return Read(logs / "2024.03.05 p - errors.txt"); }

    fs::path in, out, err, logs;
    RecordingWindow window;
    HandlerState state;
    FakeCrypto library;
    DispatchTable table;
    std::vector<std::vector<std::string>> calls;
    platform::StopSignal* stopAfterFirst = nullptr;
};

// A stop that is set before the start does not skip the start itself: the records of both
// initialization and uninitialization are written, and the worker ends normally with code 0.
TEST_F(WorkerTest, StopBeforeTheFirstRuleTouchesNoFile) {
    WriteProfile("p", {Rule("B64E")});
    Touch(in / "a.txt");
    // In spite of its name ProfileMutex is the stop signal; once requested it stays set until the
    // worker tests it.
    state.ProfileMutex.Request();
    Run();
    EXPECT_THAT(window.Stops(), ElementsAre(Pair(0u, StopKind::Normal)));
    EXPECT_EQ(window.hides, 0);
    EXPECT_EQ(state.WorkerInitialized, 1);
    EXPECT_EQ(state.WorkerIdle, 1);
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_TRUE(fs::exists(in / "a.txt"));
    const std::string log = OperationsLog();
    EXPECT_THAT(log, HasSubstr("| Success | Ostrel AC Daskel Initialization\r\n"));
    EXPECT_THAT(log, HasSubstr("| Success | Ostrel AC Daskel Uninitialization\r\n"));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Ostrel AC Daskel Uninitialization"));
}

TEST_F(WorkerTest, StopBetweenFilesLeavesTheRestForTheNextRun) {
    state.ProfileList = {"p"};
    // Both rules read the same folder, so a second rule that ran would find 2.txt and 3.txt and
    // add another entry to calls.
    WriteProfile("p", {Rule("B64E"), Rule("B64E")});
    for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
        Touch(in / name);
    }
    stopAfterFirst = &state.ProfileMutex;
    Run();
    EXPECT_EQ(window.hides, 1);
    EXPECT_THAT(window.Stops(), ElementsAre(Pair(0u, StopKind::Normal)));
    ASSERT_EQ(calls.size(), 1u);  // the second rule's stop test ended the run
    // The first rule was offered all three files at once, yet just 1.txt was moved: the stop is
    // tested between the files inside the task as well as between rules.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"1.txt", "2.txt", "3.txt"}));
    EXPECT_TRUE(fs::exists(out / "1.txt"));
    EXPECT_TRUE(fs::exists(in / "2.txt"));
    EXPECT_TRUE(fs::exists(in / "3.txt"));
}

TEST_F(WorkerTest, StopDuringTheWaitEndsItAtOnce) {
    // The long period makes the test meaningful: if the stop did not break the wait, the worker
    // would not end in any reasonable time.
    WriteProfile("p", {Rule("B64E")}, {}, 3600);
    {
        testing::WorkerThread worker([this] { Run(); });
        // WorkerIdle tells that the cycle is over and the wait has begun; a stop requested earlier
        // would test another path.
        ASSERT_TRUE(testing::Eventually([this] { return state.WorkerIdle == 1; }));
        state.ProfileMutex.Request();
    }
    EXPECT_THAT(window.Stops(), ElementsAre(Pair(0u, StopKind::Normal)));
    EXPECT_THAT(OperationsLog(), HasSubstr("Ostrel AC Daskel Uninitialization"));
}

TEST_F(WorkerTest, ContextsOpenOncePerCsProfileWithTheProfilesFlags) {
    // CS profile B is named nowhere but as the RESG rule's resignProfile, and must be opened for
    // that alone. A is used by all three rules and must be opened once.
    RuleSpec resign = Rule("RESG", "A");
    resign.resignProfile = "B";
    // In each list the first value belongs to A and the second to B. The expected flags add up to
    // 0x447 for A and 0x61 for B.
    WriteProfile("p", {Rule("SIGN", "A"), Rule("CHCK", "A"), resign}, {"A", "B"}, 15,
                 {{"NotUseLDAP", {"1", "0"}},
                  {"NotCopyToLocal", {"0", "1"}},
                  {"UseAIA", {"1", "0"}},
                  {"NotLoadCrl", {"1", "0"}},
                  {"CrlUpdatePeriod", {"1", "0"}}});
    // The contexts are opened and the lists seen to before the first stop test, so a stop set in
    // advance leaves just this start-up work to check.
    state.ProfileMutex.Request();
    Run();
    // A CS profile that never refreshes its lists fetches none while chains are checked, and
    // reads its folder again at the start (command 4 downloads nothing for it); one without a
    // period refreshes nothing and is asked at the start which lists it cannot use.
    EXPECT_THAT(library.initialized,
                ElementsAre(Pair("A", 0x41u | 0x02u | 0x04u | 0x400u), Pair("B", 0x41u | 0x20u)));
    EXPECT_EQ(library.uninitialized.size(), 2u);
    // The fake library numbers its contexts from 1 in the order of opening: 1 is A and 2 is B.
    EXPECT_THAT(library.refreshed, ElementsAre(reinterpret_cast<LibraryContextHandle>(1)));
    EXPECT_THAT(library.askedForUnusable, ElementsAre(reinterpret_cast<LibraryContextHandle>(2)));
    EXPECT_THAT(OperationsLog(),
                HasSubstr("| Success | CS profile : 'B' | Cryptocontext initialization\r\n"));
}

TEST_F(WorkerTest, FileRulesOpenNoContextAndRefreshNoRevocationList) {
    // A refresh would be due for A, but neither rule needs a key. Contexts are opened for the CS
    // profiles that crypto rules use, not for all that are configured.
    WriteProfile("p", {Rule("B64E"), Rule("MOVE")}, {"A"}, 15,
                 {{"NotLoadCrl", {"0"}}, {"CrlUpdatePeriod", {"1"}}});
    state.ProfileMutex.Request();
    Run();
    EXPECT_THAT(library.initialized, IsEmpty());
    EXPECT_THAT(library.refreshed, IsEmpty());
}

TEST_F(WorkerTest, FailingContextReleasesTheOpenedOnesAndEndsWithKind3) {
    library.initializeResults["B"] = QCERT_E_PROFILE_NOT_FOUND;
    // A context that failed to open has no handle, so its error stack is set up, and looked up,
    // under the null handle.
    crypto.stacks[nullptr].push_back({"CS profile not found", "Context.cpp", 7, "B"});
    WriteProfile("p", {Rule("SIGN", "A"), Rule("SIGN", "B")}, {"A", "B"});
    // No stop is requested here; the failure itself must end the run.
    Run();
    EXPECT_THAT(window.Stops(),
                ElementsAre(Pair(QCERT_E_PROFILE_NOT_FOUND, StopKind::CryptoContext)));
    ASSERT_EQ(library.uninitialized.size(), 1u);
    // Handle 1 is A, opened before B failed. It has to be released although no rule was run.
    EXPECT_EQ(library.uninitialized[0], reinterpret_cast<LibraryContextHandle>(1));
    EXPECT_THAT(OperationsLog(),
                HasSubstr("| Error | CS profile : 'B' | Cryptocontext initialization"));
    EXPECT_THAT(ErrorsLog(),
                HasSubstr("QCERT stek, error number 1\r\nError: CS profile not found"));
}

TEST_F(WorkerTest, OperationFailureEndsWithKind2AndReleasesContexts) {
    // A nonzero result from an operation ends the whole worker, and is passed on as the code of
    // the notice. The notice's kind is LogWrite: operations report a file's own failure in the
    // logs and return 0 for it.
    table.Replace("SIGN", [](DispatchCall&) { return 1234u; });
    WriteProfile("p", {Rule("SIGN", "A")}, {"A"}, 15, {{"NotLoadCrl", {"1"}}});
    // Gives the rule something to work on, so that the operation is called.
    Touch(in / "a.txt");
    Run();
    EXPECT_THAT(window.Stops(), ElementsAre(Pair(1234u, StopKind::LogWrite)));
    EXPECT_EQ(library.uninitialized.size(), 1u);
}

TEST_F(WorkerTest, UnwritableLogEndsWithKind2BeforeAnyContext) {
    WriteProfile("p", {Rule("SIGN", "A")}, {"A"});
    fs::remove_all(logs);
    // Puts a plain file where the log folder should be, so no log can be created below it.
    Touch(logs);
    Run();
    ASSERT_EQ(window.Stops().size(), 1u);
    EXPECT_EQ(window.Stops()[0].second, StopKind::LogWrite);
    EXPECT_NE(window.Stops()[0].first, 0u);
    // The log is tried before the contexts: the worker gives up without being marked as
    // initialized and without opening A.
    EXPECT_EQ(state.WorkerInitialized, 0);
    EXPECT_THAT(library.initialized, IsEmpty());
}

TEST_F(WorkerTest, MissingProfileKeyEndsWithKind1) {
    // A profile that has no key in the registry. The root key and the log folder are in order, so
    // the failure can still be written, to a log named after that profile.
    state.CurrentProfile = "gone";
    Run();
    ASSERT_EQ(window.Stops().size(), 1u);
    EXPECT_EQ(window.Stops()[0].second, StopKind::ProfileKey);
    EXPECT_NE(window.Stops()[0].first, 0u);
    EXPECT_THAT(Read(logs / "2024.03.05 gone.txt"),
                HasSubstr("| Error | Create (open) register key "
                          "HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\gone"));
}

TEST_F(WorkerTest, MissingRootKeyIsReportedInABoxAndEndsWithKind1) {
    // Closes the key held open by the fixture, then deletes the tree from its parent; the worker
    // has to open the root anew and finds it gone. With no settings to go by, the error is shown
    // in a box.
    CloseConfigKey();
    platform::RegistryKey software;
    ASSERT_EQ(platform::RegistryKey::Open("SOFTWARE", software), 0u);
    ASSERT_EQ(software.DeleteSubKeyTree("KORRIND"), 0u);
    Run();
    ASSERT_EQ(window.Stops().size(), 1u);
    EXPECT_EQ(window.Stops()[0].second, StopKind::ProfileKey);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_THAT(
        boxes.Boxes()[0].text,
        HasSubstr("Create (open) register key HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray"));
    EXPECT_EQ(state.WorkerInitialized, 0);
}

TEST_F(WorkerTest, DisabledRuleIsNeverTested) {
    RuleSpec off = Rule("B64E");
    // The folder does not exist, so a test of this rule would leave a "Checking" record.
    off.in = (Dir() / "missing").string();
    off.isOn = 0;
    WriteProfile("p", {off});
    testing::WorkerThread worker([this] { Run(); });
    // Waits for a full cycle. With a stop requested before the start no rule would be looked at,
    // and the missing record would prove nothing.
    ASSERT_TRUE(testing::Eventually([this] { return state.WorkerIdle == 1; }));
    state.ProfileMutex.Request();
    worker.Join();
    EXPECT_THAT(OperationsLog(), Not(HasSubstr("Checking")));
}

TEST_F(WorkerTest, CodesAreComparedCaseSensitively) {
    // Neither code is in the table: "b64e" differs from B64E in case and the other is empty. If
    // they matched, the fixture's replacement would move a.txt away.
    WriteProfile("p", {Rule("b64e"), Rule("")});
    Touch(in / "a.txt");
    testing::WorkerThread worker([this] { Run(); });
    ASSERT_TRUE(testing::Eventually([this] { return state.WorkerIdle == 1; }));
    state.ProfileMutex.Request();
    worker.Join();
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_TRUE(fs::exists(in / "a.txt"));
}

TEST_F(WorkerTest, CryptoRuleWithoutCsProfileIsRefusedAndItsFilesLeftAlone) {
    bool called = false;
    table.Replace("SIGN", [&called](DispatchCall&) {
        called = true;
        return 0u;
    });
    // The empty CS profile leaves no context to work with. The rule is refused with a record
    // before its operation is called, so the file stays where it was.
    WriteProfile("p", {Rule("SIGN", "")});
    Touch(in / "a.txt");
    testing::WorkerThread worker([this] { Run(); });
    ASSERT_TRUE(testing::Eventually([this] { return state.WorkerIdle == 1; }));
    state.ProfileMutex.Request();
    worker.Join();
    EXPECT_FALSE(called);
    EXPECT_TRUE(fs::exists(in / "a.txt"));
    EXPECT_THAT(OperationsLog(), HasSubstr("| Error | Rule 1. Checking CS profile ''"));
}

TEST_F(WorkerTest, PackRuleWithoutFilesHasItsLastPackTimeReset) {
    // The PACK rule needs its own input folder, because keep.txt keeps the other one filled.
    const fs::path packIn = Dir() / "pack-in";
    fs::create_directories(packIn);
    Touch(packIn / "first.txt");
    RuleSpec pack = Rule("PACK");
    pack.in = packIn.string();
    // Three cycles are needed, so the period is as short as 1.
    WriteProfile("p", {pack, Rule("B64E")}, {}, 1);
    std::vector<uint64_t> seen;
    table.Replace("PACK", [&](DispatchCall& call) {
        // A reference into the profile, so that the 123 stored below is what the worker finds in
        // the next cycle.
        uint64_t& last = call.profile.Rules[call.ruleIndex].LastPackTime;
        seen.push_back(last);
        last = 123;
        for (const auto& f : call.files) {
            fs::remove(packIn / f);
        }
        // Ends the run at the second PACK call, which comes in the third cycle; B64E is then not
        // called a third time.
        if (seen.size() == 2) {
            state.ProfileMutex.Request();
        }
        return 0u;
    });
    int b64Calls = 0;
    table.Replace("B64E", [&](DispatchCall&) {
        // The second cycle found the pack folder empty; give the third cycle a file again.
        if (++b64Calls == 2) {
            Touch(packIn / "second.txt");
        }
        return 0u;
    });
    // Not removed by the replaced B64E, so that rule has a file, and is called, in each of the
    // first two cycles.
    Touch(in / "keep.txt");
    Run();
    // The first call stored 123 and the second still sees 0: the empty folder in the second cycle
    // reset the time in between.
    EXPECT_THAT(seen, ElementsAre(0u, 0u));
    EXPECT_EQ(b64Calls, 2);
}

TEST_F(WorkerTest, DueRevocationListsAreRefreshedAndRecorded) {
    // A has no stored refresh time yet, so with a period of 24 hours its lists are due at once.
    WriteProfile("p", {Rule("SIGN", "A")}, {"A"}, 15,
                 {{"NotLoadCrl", {"0"}}, {"CrlUpdatePeriod", {"24"}}});
    state.ProfileMutex.Request();
    Run();
    EXPECT_EQ(library.refreshed.size(), 1u);
    EXPECT_THAT(
        OperationsLog(),
        HasSubstr("| Success | CS profile : 'A' | Update CRL's from CRL distribution point"));
    std::vector<std::string> entries;
    ASSERT_EQ(OpenConfigKey("SOFTWARE\\KORRIND\\zorptray"), 0u);
    ReadRegStringArray("LastCrlUpdate", entries);
    // The entry holds the CS profile's name, two semicolons and the fixed clock's time in seconds.
    EXPECT_THAT(entries, ElementsAre("A;;1709629507"));
}

// The hourly report of a missing folder, with the clock in the test's hand.
class FolderCheckTest : public testing::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        for (const char* f : {"in", "out", "err", "log"}) {
            fs::create_directories(Dir() / f);
        }
        rule.PathIn = (Dir() / "in").string();
        rule.PathOut = (Dir() / "out").string();
        rule.PathError = (Dir() / "err").string();
    }
    // Checks at a local time; returns whether it was skipped and how many records exist.
    bool CheckAt(int hour, int minute, int second) {
        // The hour is a local one, as the report goes by local clock hours and the log's name by
        // the local date.
        clock.Set(testing::LocalMoment(2024, 3, 5, hour, minute, second));
        bool skip = false;
        // The result says whether the check could be recorded; a missing folder is told through
        // skip alone, so 0 is expected either way.
        EXPECT_EQ(CheckRuleFolders(Dir() / "log", names, "p", rule, 3, skip), 0u);
        return skip;
    }
    size_t Records() const {
        std::ifstream f(Dir() / "log" / "2024.03.05 p.txt");
        std::string all((std::istreambuf_iterator<char>(f)), {});
        size_t n = 0;
        // Counts the word "Checking", of which each record of a bad folder holds one. With no log
        // file the count is 0.
        for (size_t at = all.find("Checking"); at != std::string::npos;
             at = all.find("Checking", at + 1)) {
            ++n;
        }
        return n;
    }

    // Kept from call to call: FolderErrorReported in it remembers that the missing folder was
    // already told.
    RuleSettings rule;
    LogFileNames names;
};

TEST_F(FolderCheckTest, MissingFolderIsToldOncePerClockHour) {
    fs::remove(Dir() / "in");
    // The hour of the clock counts, not sixty minutes since the last record: 10:59:30 adds
    // nothing, while 11:00:00 does, one minute after the first record.
    EXPECT_TRUE(CheckAt(10, 59, 0));
    EXPECT_EQ(Records(), 1u);
    EXPECT_TRUE(CheckAt(10, 59, 30));
    EXPECT_EQ(Records(), 1u);
    EXPECT_TRUE(CheckAt(11, 0, 0));
    EXPECT_EQ(Records(), 2u);
    fs::create_directories(Dir() / "in");
    EXPECT_FALSE(CheckAt(11, 0, 5));
    // A check that finds all folders clears the mark. The folder lost again at 11:00:10 is
    // therefore told at once, although 11 o'clock already has its record.
    EXPECT_EQ(rule.FolderErrorReported, 0);
    fs::remove(Dir() / "in");
    EXPECT_TRUE(CheckAt(11, 0, 10));
    EXPECT_EQ(Records(), 3u);
}

TEST_F(FolderCheckTest, FirstMissingFolderIsNamedWithItsCode) {
    struct Case {
        const char* breakWhat;
        const char* text;
        const char* code;
    };
    const RuleSettings base = rule;
    // A plain file in a folder's place gives 0x10B, a path that is missing or empty gives 0x3.
    for (const Case& c : {Case{"in-file", "Rule 3. Checking Input Path '", "Error 0x10B - "},
                          Case{"out", "Rule 3. Checking Output Path '", "Error 0x3 - "},
                          Case{"err-file", "Rule 3. Checking Error Path '", "Error 0x10B - "},
                          Case{"err-empty", "Rule 3. Checking Error Path ''", "Error 0x3 - "}}) {
        SCOPED_TRACE(c.breakWhat);
        RuleSettings fresh = base;
        const std::string what = c.breakWhat;
        if (what == "in-file") {
            std::ofstream(Dir() / "in-file") << "x";
            fresh.PathIn = (Dir() / "in-file").string();
        } else if (what == "out") {
            fresh.PathOut = (Dir() / "no-out").string();
            // Output and error folder are both missing here; the check goes through them in order
            // and names the first.
            fresh.PathError = (Dir() / "no-err").string();  // later: not named
        } else if (what == "err-file") {
            std::ofstream(Dir() / "plain") << "x";
            fresh.PathError = (Dir() / "plain").string();
        } else {
            fresh.PathError.clear();
        }
        // Starting from a fresh copy also drops the mark of the case before. All cases run at
        // 9:00:00, so with the mark kept the later ones would be silent.
        rule = fresh;
        EXPECT_TRUE(CheckAt(9, 0, 0));
        std::ifstream f(Dir() / "log" / "2024.03.05 p - errors.txt");
        std::string errors((std::istreambuf_iterator<char>(f)), {});
        EXPECT_THAT(errors, HasSubstr(c.code));
        EXPECT_THAT(errors, HasSubstr(c.text));
        fs::remove(Dir() / "log" / "2024.03.05 p - errors.txt");
        // The errors log was just deleted, so the remembered names are reset with it and the next
        // case starts a new file.
        names = {};
    }
}

// An operation that writes outputs refuses empty and relative folders: it would otherwise
// write (decrypted plaintext included) into the handler's working folder.
TEST_F(FolderCheckTest, OperationsThatWriteRefuseEmptyAndRelativeFolders) {
    struct Case {
        const char* operation;
        const char* field;
        const char* value;
        // Also decides the expected result: with an empty text the check must pass and the errors
        // log must stay empty.
        const char* text;  // empty: not refused
        const char* code;
    };
    const RuleSettings base = rule;
    // An empty folder counts as missing (0x3), a relative one, "." included, as an invalid path
    // (0xA1). DELE, EXEC and NONE are let through with an empty output folder.
    for (const Case& c : {
             Case{"DECR", "out", "", "Rule 3. Checking Output Path ''", "Error 0x3 - "},
             Case{"ENCR", "out", "sent", "Rule 3. Checking Output Path 'sent'",
                  "Error 0xA1 - The specified path is invalid. "},
             Case{"B64E", "in", ".", "Rule 3. Checking Input Path '.'", "Error 0xA1 - "},
             Case{"LDEC", "err", "err", "Rule 3. Checking Error Path 'err'", "Error 0xA1 - "},
             Case{"MOVE", "out2", "copies", "Rule 3. Checking Second Output Path 'copies'",
                  "Error 0xA1 - "},
             Case{"ARCH", "out", "", "Rule 3. Checking Output Path ''", "Error 0x3 - "},
             Case{"DELE", "out", "", "", ""},
             Case{"EXEC", "out", "", "", ""},
             Case{"NONE", "out", "", "", ""},
         }) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.field + " '" + c.value + "'");
        rule = base;
        rule.Operation = c.operation;
        // The conditional expression yields the chosen member itself, so the assignment changes
        // one path and leaves the others valid. A field that is not out, in or err means the
        // second output folder.
        const std::string field = c.field;
        (field == "out"   ? rule.PathOut
         : field == "in"  ? rule.PathIn
         : field == "err" ? rule.PathError
                          : rule.PathOut2) = c.value;
        EXPECT_EQ(CheckAt(9, 0, 0), *c.text != '\0');
        std::ifstream f(Dir() / "log" / "2024.03.05 p - errors.txt");
        std::string errors((std::istreambuf_iterator<char>(f)), {});
        if (*c.text != '\0') {
            EXPECT_THAT(errors, HasSubstr(c.code));
            EXPECT_THAT(errors, HasSubstr(c.text));
        } else {
            // No record is expected, so the file need not exist; reading a missing one gives an
            // empty string as well.
            EXPECT_EQ(errors, "");
        }
        fs::remove(Dir() / "log" / "2024.03.05 p - errors.txt");
        names = {};
    }
}

TEST_F(FolderCheckTest, EmptyOutputFoldersAreNotTested) {
    // The rule has no operation set here, so the stricter test for operations that write does not
    // apply, and empty output folders pass without a record.
    rule.PathOut.clear();
    rule.PathOut2.clear();
    EXPECT_FALSE(CheckAt(9, 0, 0));
    EXPECT_EQ(Records(), 0u);
}

}  // namespace
}  // namespace daskel::handler
