// The tray menu, the Exit protocol and the worker's end messages, with a worker the test
// holds in the middle of a task.
#include <QAction>
#include <QMenu>

#include "AppTestSupport.h"
#include "platform/Locks.h"
#include "tests/qt/QueuedCalls.h"

namespace daskel::handler::app::testing {
namespace {

using Phase = HandlerDialog::Phase;

// Holds a worker inside a task with a gate, so that a test decides when the task ends and the
// worker posts its end message. StartBusy brings the dialog to Running; the test then exits
// through OnExit or OnStopSignal and compares the phase, the recorded boxes, the tray icon and the
// end code before and after the gate opens. An answer to the question has to be queued before
// OnExit, which takes it during the call. WorkerEndTest runs the same fixture over the kinds of
// end a worker can report.
class ExitProtocolTest : public HandlerAppTest {
  protected:
    // A worker that is initialised and busy until the gate opens; then it stops normally
    // (whoever obtains the stop signal stops) or with the given end.
    HandlerDialog& StartBusy(uint32_t endCode = 0, StopKind endKind = StopKind::Normal) {
        MakeRoot();
        MakeProfile("alpha");
        HandlerOptions options = Options();
        // Short, so that the time-out path runs quickly. YesWaitsForTheCurrentTask has to open the
        // gate within these 300 ms, or the time-out box would join the question it counts.
        options.workerWait = std::chrono::milliseconds(300);
        options.worker = [this, endCode, endKind](HandlerState& state) {
            state.MainWindow->PostHideDialog();
            // Marked busy before initialised, so that the worker does not look ready and idle at
            // the same time.
            state.WorkerIdle = 0;
            state.WorkerInitialized = 1;
            gate_.Wait();
            state.MainWindow->PostHandlerStopped(endCode, endKind);
        };
        HandlerDialog& dialog = MakeDialog(std::move(options));
        dialog.Start();
        EXPECT_EQ(dialog.CurrentPhase(), Phase::Running);
        return dialog;
    }

    void TearDown() override {
        // The Cancel and No tests never open the gate themselves; without this their worker would
        // still be blocked while the base class tears down.
        gate_.Open();
        HandlerAppTest::TearDown();
    }

    Gate gate_;
};

TEST_F(ExitProtocolTest, TrayMenuOpensOnlyOnceTheWorkerIsInitialised) {
    MakeRoot();
    MakeProfile("alpha");
    Gate started;
    HandlerOptions options = Options();
    options.worker = [&](HandlerState& state) {
        started.Wait();
        state.WorkerInitialized = 1;
        state.WorkerIdle = 1;
        // ProfileMutex serves as the stop signal here: Exit raises it and ends the wait. The five
        // minutes are just an upper bound.
        state.ProfileMutex.WaitFor(std::chrono::minutes(5));
        state.MainWindow->PostHandlerStopped(0, StopKind::Normal);
    };
    HandlerDialog& dialog = MakeDialog(std::move(options));
    dialog.Start();

    // The worker is still held at the gate, so WorkerInitialized cannot be set yet and the click
    // must open no menu.
    tray_->RightClick();
    EXPECT_EQ(dialog.TrayMenu(), nullptr);

    started.Open();
    ASSERT_TRUE(WaitUntil([&] { return dialog.State().WorkerInitialized == 1; }));
    tray_->RightClick();
    ASSERT_NE(dialog.TrayMenu(), nullptr);
    const auto actions = dialog.TrayMenu()->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0]->text(), "Exit");
    EXPECT_TRUE(actions[0]->isEnabled());

    // The worker is idle by now, so Exit goes through without the question that a busy one brings
    // up.
    actions[0]->trigger();
    ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
    EXPECT_EQ(endedWith_, 0);
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(ExitProtocolTest, BusyWorkerAsksAndCancelKeepsRunning) {
    HandlerDialog& dialog = StartBusy();
    boxes_.QueueAnswer(IDCANCEL);
    dialog.OnExit();
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    const auto question = boxes_.Boxes()[0];
    EXPECT_EQ(question.text,
              "Ostrel AC Daskel performing operation on file right now.\r\n"
              "Press 'Yes' to wait for handler to end last task.\r\n"
              "Press 'No' to close handler emmidietly (WARNING: possible loss of data!).\r\n");
    EXPECT_EQ(question.type, MB_YESNOCANCEL | MB_ICONQUESTION);
    EXPECT_EQ(dialog.CurrentPhase(), Phase::Running);
    // Cancel must leave the stop signal down; if it were raised, the worker would take it as a
    // request to stop after its task.
    EXPECT_FALSE(dialog.State().ProfileMutex.Test());
    EXPECT_TRUE(tray_->shown);
}

TEST_F(ExitProtocolTest, YesWaitsForTheCurrentTask) {
    HandlerDialog& dialog = StartBusy();
    boxes_.QueueAnswer(IDYES);
    dialog.OnExit();
    // Yes raises the stop signal at once, but the phase stays at ExitWaiting because the gate
    // still holds the task.
    EXPECT_TRUE(dialog.State().ProfileMutex.Test());
    EXPECT_EQ(dialog.CurrentPhase(), Phase::ExitWaiting);
    gate_.Open();
    ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
    EXPECT_EQ(endedWith_, 0);
    EXPECT_EQ(boxes_.Boxes().size(), 1u);  // the question only
    EXPECT_FALSE(tray_->shown);
}

TEST_F(ExitProtocolTest, YesPastTheWaitReportsAndEndsWithTheWorker) {
    HandlerDialog& dialog = StartBusy();
    boxes_.QueueAnswer(IDYES);
    dialog.OnExit();
    // The gate stays closed, so the 300 ms run out and the dialog moves from ExitWaiting to
    // Stopping. Box 0 is the question, box 1 the time-out report.
    ASSERT_TRUE(WaitUntil([&] { return dialog.CurrentPhase() == Phase::Stopping; }));
    ASSERT_EQ(boxes_.Boxes().size(), 2u);
    const auto timeout = boxes_.Boxes()[1];
    EXPECT_EQ(timeout.text,
              "Timeout for handler to close is exceeded.\r\nError 0x0 - "
              "Timeout for handler to close is exceeded.\r\n");
    EXPECT_EQ(timeout.type, MB_ICONERROR | MB_SYSTEMMODAL);
    // Still running: the icon stays until the worker's end message arrives. Nothing else is
    // left to end the program: whatever the time-out queued has run, and no wait is timed.
    ASSERT_TRUE(daskel::testing::WaitForQueuedBefore(&dialog));
    EXPECT_FALSE(dialog.WaitTimed());
    EXPECT_FALSE(Ended());
    EXPECT_TRUE(tray_->shown);

    gate_.Open();
    ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
    EXPECT_EQ(endedWith_, 0);
    EXPECT_FALSE(tray_->shown);
    EXPECT_FALSE(dialog.WorkerRunning());
}

TEST_F(ExitProtocolTest, NoClosesAtOnceWhileTheWorkerRuns) {
    HandlerDialog& dialog = StartBusy();
    boxes_.QueueAnswer(IDNO);
    dialog.OnExit();
    // Checked without waiting: No ends the program inside OnExit, although the gate still holds
    // the worker.
    EXPECT_TRUE(Ended());
    EXPECT_EQ(endedWith_, 0);
    EXPECT_FALSE(tray_->shown);
    EXPECT_TRUE(dialog.WorkerRunning());
    // The profile stays taken while our worker may still touch its files.
    platform::ProfileLock probe;
    // Acquire returns 183 for a profile that is held and 0 for one it could take.
    EXPECT_EQ(probe.Acquire("zorptray - alpha"), 183u);
}

TEST_F(ExitProtocolTest, StopSignalWaitsForTheCurrentTaskWithoutAsking) {
    HandlerDialog& dialog = StartBusy();
    dialog.OnStopSignal();
    EXPECT_TRUE(boxes_.Boxes().empty());
    EXPECT_TRUE(dialog.State().ProfileMutex.Test());
    // With the gate still closed, the dialog reaches Stopping by outlasting the wait, not because
    // the worker has finished.
    ASSERT_TRUE(WaitUntil([&] { return dialog.CurrentPhase() == Phase::Stopping; }));
    gate_.Open();
    ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
    EXPECT_EQ(endedWith_, 0);
}

TEST_F(ExitProtocolTest, AWorkerGoneWithoutItsEndMessageEndsTheProgram) {
    MakeRoot();
    MakeProfile("alpha");
    HandlerOptions options = Options();
    // Returns without PostHandlerStopped, so the dialog has to notice the end of the worker by
    // itself. It then ends with 1, where a normal stop gives 0.
    options.worker = [](HandlerState& state) { state.WorkerInitialized = 1; };
    HandlerDialog& dialog = MakeDialog(std::move(options));
    dialog.Start();
    ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
    EXPECT_EQ(endedWith_, 1);
    EXPECT_FALSE(tray_->shown);
    EXPECT_FALSE(dialog.WorkerRunning());
}

// One way for a worker to end. A null text means no box and end code 0; any other text means one
// error box that begins with it and end code 1.
struct EndCase {
    StopKind kind;
    uint32_t code;
    const char* text;  // the box's beginning; none for a normal stop
};

// Takes WithParamInterface and not TestWithParam, since the fixture already derives from
// ::testing::Test and a second such base would clash.
class WorkerEndTest : public ExitProtocolTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WorkerEndTest, FailuresAreShownThenTheProgramEnds) {
    const EndCase& c = GetParam();
    HandlerDialog& dialog = StartBusy(c.code, c.kind);
    gate_.Open();
    ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
    EXPECT_FALSE(tray_->shown);
    EXPECT_FALSE(dialog.WorkerRunning());
    if (c.text == nullptr) {
        EXPECT_TRUE(boxes_.Boxes().empty());
        EXPECT_EQ(endedWith_, 0);
        return;
    }
    EXPECT_EQ(endedWith_, 1);
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    // rfind with position 0 tests for a beginning. The description after the error code is left
    // out of the comparison.
    EXPECT_EQ(boxes_.Boxes()[0].text.rfind(c.text, 0), 0u) << boxes_.Boxes()[0].text;
    EXPECT_EQ(boxes_.Boxes()[0].type, MB_ICONERROR | MB_SYSTEMMODAL);
}

std::string EndCaseName(const ::testing::TestParamInfo<EndCase>& info) {
    // Indexed by the value of StopKind, so the names must keep the order of its enumerators, and a
    // further kind used in the suite needs its name here. gtest accepts letters, digits and
    // underscores in them.
    static const char* const kNames[] = {"Normal", "ProfileKey", "LogWrite", "CryptoContext"};
    return kNames[static_cast<int>(info.param.kind)];
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WorkerEndTest,
    ::testing::Values(
        EndCase{StopKind::Normal, 0, nullptr},
        EndCase{StopKind::ProfileKey, 2,
                "Critical error: create (open) profile register key. Handler shut down.\r\n"
                "Error 0x2 - "},
        EndCase{StopKind::LogWrite, 5,
                "Critical error: write to log. Handler shut down.\r\nError 0x5 - "},
        EndCase{StopKind::CryptoContext, 0xE0700003,
                "Critical error: cryptocontext initialization. Handler shut down.\r\n"
                "QCERT error 0xE0700003 - "}),
    EndCaseName);

}  // namespace
}  // namespace daskel::handler::app::testing
