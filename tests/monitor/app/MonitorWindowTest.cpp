// The main window over logs the real handler wrote: profiles and their pages, lights and
// alerts, acknowledgement kept across a restart, new records as they come, details, the
// jump to an error, exit, and both editions.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include "monitor/app/LightsDialog.h"
#include "monitor/app/ReadOperationDialog.h"
#include "tests/monitor/app/MonitorAppSupport.h"

namespace daskel::monitor {
namespace {

using testing::AppendFile;
using testing::CountingAlerts;
using testing::kWaitMs;

// The fixture's profiles in the window's order and their rows: operations, errors.
constexpr const char* kNightBatch = "night batch";
// Positions in the window's profile order, which also index the two row tables below and the list
// of lights.
constexpr size_t kNight = 0, kV12 = 1, kXErrors = 2, kReport = 3;
// A failure adds one row to each kind of page. "v1.2" has none, so it has 4 and 2 rows where the
// others have 5 and 3.
constexpr int kOperationRows[] = {5, 4, 5, 5};
constexpr int kErrorRows[] = {3, 2, 3, 3};

class MonitorWindowTest : public testing::MonitorAppTest {
  protected:
    // The base SetUp comes first because it creates the folder that CopyFixture fills.
    void SetUp() override {
        MonitorAppTest::SetUp();
        CopyFixture();
    }
    // Every page of the fixture loaded.
    static bool WaitForFixture(MonitorWindow* window) {
        // WaitForRows is content with more rows than asked for, so this also works in tests that
        // add records before the window opens. The first page that times out ends the wait.
        for (size_t p = 0; p < 4; ++p) {
            if (!WaitForRows(window->OperationsPage(p), kOperationRows[p]) ||
                !WaitForRows(window->ErrorsPage(p), kErrorRows[p])) {
                return false;
            }
        }
        return true;
    }
    // One flag per record in row order, so a test can compare the whole page with a literal
    // vector.
    static std::vector<bool> Acknowledged(RecordsDialog* page) {
        std::vector<bool> flags;
        const RecordStore& store = page->Model().Store();
        for (size_t i = 0; i < store.Count(); ++i) {
            flags.push_back(store.At(i).acknowledged);
        }
        return flags;
    }
    // Reads what a Clear stored for the profile in its subkey of the monitor key. A missing subkey
    // gives "<no key>", which cannot be taken for a stored time.
    static std::string StoredValue(const std::string& profile, const char* name) {
        platform::RegistryKey key;
        if (platform::RegistryKey::Open(std::string(kMonitorKeyPath) + "\\" + profile, key) != 0) {
            return "<no key>";
        }
        std::string text;
        ReadRegString(key, name, text, nullptr);
        return text;
    }
};

TEST_F(MonitorWindowTest, ShowsAPairOfPagesPerProfileWithLightsAndAnAlertPerNewFailure) {
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Ostrel AC Daskel: monitor");
    QTabWidget* tabs = window->Tabs();
    // The Monitor tab and two tabs for each of the four profiles: 1 + 2 * 4 = 9. "x - errors y"
    // holds the words that mark an errors log, and must still come out as one profile with one
    // pair.
    ASSERT_EQ(tabs->count(), 9);
    const char* expected[] = {
        "Monitor",       "night batch - operations",  "night batch - errors",  "v1.2 - operations",
        "v1.2 - errors", "x - errors y - operations", "x - errors y - errors", "отчёт - operations",
        "отчёт - errors"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(tabs->tabText(i), QString::fromUtf8(expected[i]));
    }
    // The pages fill while the event loop runs, so rows and lights can be checked only after this
    // wait.
    ASSERT_TRUE(WaitForFixture(window));

    // One alert per profile that failed; v1.2 only succeeded.
    EXPECT_TRUE(QTest::qWaitFor([&] { return alerts.count == 3; }, kWaitMs));
    EXPECT_EQ(alerts.lastWindow, window);
    LightsDialog* lights = window->Lights();
    EXPECT_TRUE(lights->IsRed(kNight));
    EXPECT_FALSE(lights->IsRed(kV12));
    EXPECT_TRUE(lights->IsRed(kXErrors));
    EXPECT_TRUE(lights->IsRed(kReport));

    // The list shows a record's first line; the errors row keeps the library's stack.
    RecordListModel& operations = window->OperationsPage(kNight)->Model();
    EXPECT_EQ(operations.headerData(1, Qt::Horizontal, Qt::DisplayRole), "Date and time:");
    EXPECT_EQ(operations.headerData(3, Qt::Horizontal, Qt::DisplayRole), "Operation:");
    EXPECT_EQ(operations.index(0, 2).data(), "night batch");
    EXPECT_EQ(operations.index(0, 3).data(), "Ostrel AC Daskel Initialization");
    // In this profile's operations, row 2 is the encryption that succeeded and row 3 the
    // decryption that failed.
    EXPECT_TRUE(operations.Store().At(2).success);
    EXPECT_FALSE(operations.Store().At(3).success);
    RecordListModel& errors = window->ErrorsPage(kNight)->Model();
    // Row 0 of the errors page is the start record, so the error itself is in row 1.
    EXPECT_TRUE(errors.index(1, 2).data().toString().startsWith(
        "QCERT error 0xE0700030 - Data is no valid CMS message. Rule 2."));
    EXPECT_TRUE(errors.RecordText(1).contains("\nQCERT stek, error number 1\nError: "));
    // The Russian edition's words are read in this one as well.
    EXPECT_TRUE(window->OperationsPage(kReport)->Model().Store().At(0).success);
    EXPECT_FALSE(window->OperationsPage(kReport)->Model().Store().At(3).success);
    // Reading four complete pairs of logs must not have raised a box.
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(MonitorWindowTest, ClearAcknowledgesAndTheNextStartRaisesNoAlertForWhatWasSeen) {
    {
        CountingAlerts alerts;
        MonitorWindow* window = OpenWindow(alerts);
        // Clear acknowledges the rows that are there, so all of them must have arrived before it
        // is pressed.
        ASSERT_TRUE(window != nullptr && WaitForFixture(window));
        QTreeWidget* list = window->Lights()->List();
        // Two of the three red profiles are selected; the third stays red and shows that Clear
        // keeps to the selection.
        list->topLevelItem(kNight)->setSelected(true);
        list->topLevelItem(kXErrors)->setSelected(true);
        QTest::mouseClick(window->Lights()->findChild<QPushButton*>("buttonClear"), Qt::LeftButton);
        EXPECT_FALSE(window->Lights()->IsRed(kNight));
        EXPECT_FALSE(window->Lights()->IsRed(kXErrors));
        EXPECT_TRUE(window->Lights()->IsRed(kReport));
        EXPECT_EQ(Acknowledged(window->OperationsPage(kNight)), std::vector<bool>(5, true));

        const RecordListModel& operations = window->OperationsPage(kNight)->Model();
        // The stored range runs from the page's first row to its last, rows 0 and 4 of five. The
        // next start tells from it what was already seen.
        EXPECT_EQ(StoredValue(kNightBatch, "first_oper"), operations.TimeText(0).toStdString());
        EXPECT_EQ(StoredValue(kNightBatch, "last_oper"), operations.TimeText(4).toStdString());
        EXPECT_EQ(StoredValue(kNightBatch, "first_error"),
                  window->ErrorsPage(kNight)->Model().TimeText(0).toStdString());
        // No Clear was made for this profile, so nothing was stored for it.
        EXPECT_EQ(StoredValue("v1.2", "first_oper"), "<no key>");
        ASSERT_TRUE(Exit(window));
    }

    // A new failure of "night batch", after the acknowledgement.
    Write(kNightBatch, 5, "Rule 3. Decrypt file late.p7e");
    // A fresh counter, so the alerts of the first window do not count here.
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitForRows(window->OperationsPage(kNight), 6));
    ASSERT_TRUE(WaitForRows(window->ErrorsPage(kReport), kErrorRows[kReport]));
    // The five rows of the stored range come back acknowledged and the sixth does not.
    EXPECT_EQ(Acknowledged(window->OperationsPage(kNight)),
              (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_EQ(Acknowledged(window->ErrorsPage(kNight)),
              (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(Acknowledged(window->OperationsPage(kXErrors)), std::vector<bool>(5, true));
    // Alerts for the new failure and for the profile never cleared, none for what was seen.
    EXPECT_TRUE(QTest::qWaitFor([&] { return alerts.count == 2; }, kWaitMs));
    EXPECT_TRUE(window->Lights()->IsRed(kNight));
    EXPECT_FALSE(window->Lights()->IsRed(kXErrors));

    // A second Clear takes away the rows acknowledged before and keeps the new one.
    window->Lights()->List()->topLevelItem(kNight)->setSelected(true);
    // The five rows already acknowledged go, and the sixth is acknowledged by this click and
    // stays, which leaves one row.
    QTest::mouseClick(window->Lights()->findChild<QPushButton*>("buttonClear"), Qt::LeftButton);
    EXPECT_EQ(window->OperationsPage(kNight)->Model().rowCount(), 1);
    EXPECT_EQ(window->OperationsPage(kNight)->Model().index(0, 3).data(),
              "Rule 3. Decrypt file late.p7e");
    // The range now starts at the remaining row. The clock has not moved since Write(), so its
    // present time is that row's stamp.
    EXPECT_EQ(StoredValue(kNightBatch, "first_oper"),
              handler::LogTimeStamp(platform::LocalTime(clock.Now())));
}

TEST_F(MonitorWindowTest, RecordsOfOneSecondAllAppearAndEveryNewFailureAlertsAgain) {
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_TRUE(window != nullptr && WaitForFixture(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alerts.count == 3; }, kWaitMs));
    RecordsDialog* page = window->OperationsPage(kV12);
    // Waiting inside the loop keeps the three records in separate scans. The page grows from 4
    // rows to 5, 6 and 7, and the middle record is the failure.
    for (int i = 0; i < 3; ++i) {
        // The same second each time, each scanned on its own.
        Write("v1.2", i == 1 ? 5 : 0, "Rule 1. file " + std::to_string(i));
        window->Shared().RequestScan();
        ASSERT_TRUE(WaitForRows(page, kOperationRows[kV12] + i + 1)) << i;
    }
    // The fixture fills rows 0 to 3, so the new records are rows 4, 5 and 6.
    EXPECT_EQ(page->Model().index(4, 3).data(), "Rule 1. file 0");
    EXPECT_EQ(page->Model().index(6, 3).data(), "Rule 1. file 2");
    // Equal stamps are the point of the test: a record may not be passed over because its second
    // was already seen.
    EXPECT_EQ(page->Model().TimeText(4), page->Model().TimeText(6));
    EXPECT_TRUE(window->Lights()->IsRed(kV12));
    // Three from the fixture and one for the failure in the middle; the two successes around it
    // added none.
    EXPECT_EQ(alerts.count, 4);
    // Red already: another failure alerts again.
    Write("v1.2", 5, "Rule 1. file 3");
    window->Shared().RequestScan();
    EXPECT_TRUE(QTest::qWaitFor([&] { return alerts.count == 5; }, kWaitMs));
}

// The handler killed while it wrote a record, and the next run's failure after it on the same
// line: the failure is a red row of its own with its alert.
TEST_F(MonitorWindowTest, AFailureWrittenAfterARecordCutShortIsARedRowWithItsAlert) {
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_TRUE(window != nullptr && WaitForFixture(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alerts.count == 3; }, kWaitMs));
    ASSERT_FALSE(window->Lights()->IsRed(kV12));
    // The record breaks off inside its text and has no line end, so the record that Write() adds
    // next continues the same line. The clock is on the fixture's day, which keeps both in this
    // file.
    AppendFile(Logs() / "2026.12.16 v1.2.txt",
               handler::LogTimeStamp(platform::LocalTime(clock.Now())) +
                   " | Profile: v1.2 | Success | Rule 1. File '/srv/in/a.txt' (si");
    Write("v1.2", 5, "Rule 1. file b");
    window->Shared().RequestScan();
    RecordsDialog* page = window->OperationsPage(kV12);
    // One line of the file has to become two rows: row 4, the broken record with its Success, and
    // row 5, the failure.
    ASSERT_TRUE(WaitForRows(page, kOperationRows[kV12] + 2));
    EXPECT_TRUE(page->Model().Store().At(kOperationRows[kV12]).success);
    EXPECT_FALSE(page->Model().Store().At(kOperationRows[kV12] + 1).success);
    EXPECT_EQ(page->Model().index(kOperationRows[kV12] + 1, 3).data(), "Rule 1. file b");
    EXPECT_TRUE(QTest::qWaitFor([&] { return alerts.count == 4; }, kWaitMs));
    EXPECT_TRUE(window->Lights()->IsRed(kV12));
}

// A look an hour away: a log renamed away (rotated) is looked at when it goes, so what it got
// last is shown at once.
TEST_F(MonitorWindowTest, ALogRenamedAwayIsLookedAtWhenItGoes) {
    // An hour is far longer than the 60 seconds of kWaitMs, so a timed look cannot make the test
    // pass. The key must be there before the window starts.
    MakeMonitorKey(3600);
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_TRUE(window != nullptr && WaitForFixture(window));
    Write("v1.2", 0, "Rule 1. the last into it");
    // No scan is requested after this; the renaming itself has to bring the worker to the log.
    std::filesystem::rename(Logs() / "2026.12.16 v1.2.txt", Logs() / "2026.12.16 v1.2.txt.1");
    RecordsDialog* page = window->OperationsPage(kV12);
    ASSERT_TRUE(WaitForRows(page, kOperationRows[kV12] + 1));
    EXPECT_EQ(page->Model().index(kOperationRows[kV12], 3).data(), "Rule 1. the last into it");
}

TEST_F(MonitorWindowTest, DetailsStepThroughTheListAndAFailedOperationJumpsToItsError) {
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_TRUE(window != nullptr && WaitForFixture(window));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    RecordsDialog* page = window->OperationsPage(kNight);
    // The page has to be the current tab before the list is asked where its rows lie and is
    // clicked there.
    window->Tabs()->setCurrentWidget(page);
    QTreeView* list = page->List();
    // The middle of the row's text column, in the coordinates of the viewport, which is where the
    // clicks are sent.
    auto cell = [&](int row) { return list->visualRect(page->Model().index(row, 3)).center(); };
    // The test library's double click leaves its button down in the application's state;
    // released here, so that the clicks of the tests after this one are clicks.
    auto doubleClick = [&](Qt::MouseButton button, int row) {
        QTest::mouseDClick(list->viewport(), button, {}, cell(row));
        QTest::mouseRelease(list->viewport(), button, {}, cell(row));
    };

    doubleClick(Qt::LeftButton, 3);
    auto* details = window->findChild<ReadOperationDialog*>();
    ASSERT_NE(details, nullptr);
    // The dialog counts from 1 and the model from 0, so model row 3 is shown as 4.
    EXPECT_EQ(details->CurrentRow(), 4);
    EXPECT_EQ(details->DateText(), page->Model().TimeText(3));
    EXPECT_TRUE(
        details->RecordText().startsWith("Rule 2. CS profile : 'Fixture RSA'\nDecrypt file "));
    details->OnDown();
    EXPECT_EQ(details->CurrentRow(), 5);
    // The list's selection follows the dialog: 5 in the dialog is row 4 here.
    EXPECT_EQ(page->SelectedRow(), 4);
    details->OnDown();
    // Already on the last of five records, so another step down changes nothing.
    EXPECT_EQ(details->CurrentRow(), 5);
    // More steps than there are records: from 5 it goes to 4, 3, 2 and 1, and the last two stay at
    // 1.
    for (int i = 0; i < 6; ++i) {
        details->OnUp();
    }
    EXPECT_EQ(details->CurrentRow(), 1);
    EXPECT_EQ(details->RecordText(), "Ostrel AC Daskel Initialization");
    details->close();

    // Right double click on the failure: the errors page of its time, on its row.
    doubleClick(Qt::RightButton, 3);
    RecordsDialog* errors = window->ErrorsPage(kNight);
    EXPECT_EQ(window->Tabs()->currentWidget(), errors);
    // Not the start record of the same second: the error of this operation.
    ASSERT_EQ(errors->SelectedRow(), 1);
    EXPECT_EQ(errors->Model().TimeText(1), page->Model().TimeText(3));
    EXPECT_TRUE(boxes.empty());
    // Confirms that the releases in doubleClick left no button held for the tests that follow.
    EXPECT_EQ(QGuiApplication::mouseButtons(), Qt::NoButton);
}

TEST_F(MonitorWindowTest, ExitStopsTheWorkerAndTheNextStartRestoresThePlacement) {
    {
        CountingAlerts alerts;
        MonitorWindow* window = OpenWindow(alerts);
        ASSERT_TRUE(window != nullptr && WaitForFixture(window));
        // Large enough to lie above the window's minimum size, otherwise the size would be raised
        // and the comparison after the restart would fail.
        window->setGeometry(40, 50, 1000, 640);
        // A busy worker would make Exit ask its question; the idle state is awaited so that the
        // absence of a box means something.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->Shared().WorkerIdle.load(); }, kWaitMs));
        ASSERT_TRUE(Exit(window));
        EXPECT_TRUE(window->WorkerEnded());
        EXPECT_TRUE(boxes.empty());  // idle: no question
    }
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->geometry(), QRect(40, 50, 1000, 640));
}

TEST_F(MonitorWindowTest, ExitWhileTheWorkerIsBusyAsksAndCancelKeepsItRunning) {
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_TRUE(window != nullptr && WaitForFixture(window));
    // A batch the window has not handled yet holds the worker.
    Write("v1.2", 0, "Rule 1. more");
    window->Shared().RequestScan();
    // One deadline for both waiting loops of this test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Sleeps instead of using qWaitFor on purpose: qWaitFor would run the event loop, the window
    // would handle the batch, and the worker would be idle again before the test could see it
    // busy.
    while (window->Shared().WorkerIdle && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(window->Shared().WorkerIdle);

    // Cancel must leave both the window and the worker as they were.
    answers = {QMessageBox::Cancel};
    window->OnExit();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Question);
    EXPECT_TRUE(boxes[0].text.startsWith("Ostrel AC Daskel: monitor is in operation on file"));
    EXPECT_TRUE(window->isVisible());
    // The event loop runs again here, so the held batch is taken in: 4 + 1 = 5 rows, proof that
    // the worker survived the cancelled exit.
    ASSERT_TRUE(WaitForRows(window->OperationsPage(kV12), kOperationRows[kV12] + 1));

    // Brings the worker into the same held state once more, this time to answer Yes.
    Write("v1.2", 0, "Rule 1. still more");
    window->Shared().RequestScan();
    while (window->Shared().WorkerIdle && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // With Yes the worker is stopped while its batch still waits, so the page ends with 5 rows and
    // not 6.
    answers = {QMessageBox::Yes};
    ASSERT_TRUE(Exit(window));
    EXPECT_TRUE(window->WorkerEnded());
    // The batch of the stopped worker was dropped.
    EXPECT_EQ(window->OperationsPage(kV12)->Model().rowCount(), kOperationRows[kV12] + 1);
}

TEST_F(MonitorWindowTest, TheRussianEditionShowsItsOwnTexts) {
    // Set before the window is built, so that the window's texts are made in Russian.
    platform::SetEdition(platform::Edition::Russian);
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_TRUE(window != nullptr && WaitForFixture(window));
    EXPECT_EQ(window->windowTitle(), "АК Ostrel Daskel: монитор");
    EXPECT_EQ(window->Tabs()->tabText(0), "Монитор");
    // The fourth profile's pair follows the Monitor tab and three earlier pairs: 1 + 2 * 3 = 7,
    // then 8.
    EXPECT_EQ(window->Tabs()->tabText(7), "отчёт - операции");
    EXPECT_EQ(window->Tabs()->tabText(8), "отчёт - ошибки");
    // Object names are the same in both editions, which is why the buttons are looked up by name
    // and not by caption.
    EXPECT_EQ(window->findChild<QPushButton*>("buttonExit")->text(), "Выход");
    EXPECT_EQ(window->Lights()->findChild<QPushButton*>("buttonClear")->text(), "Сброс");
    const RecordListModel& errors = window->ErrorsPage(kReport)->Model();
    EXPECT_EQ(errors.headerData(1, Qt::Horizontal, Qt::DisplayRole), "Время и дата:");
    EXPECT_EQ(errors.headerData(2, Qt::Horizontal, Qt::DisplayRole), "Данные:");
    // This text comes from the log, which a Russian handler wrote, and not from the window's
    // edition.
    EXPECT_EQ(errors.index(0, 2).data(), "Запуск АК Ostrel Daskel");
    // Two of the three failing profiles have English logs, so the Russian edition must recognise
    // English failures too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return alerts.count == 3; }, kWaitMs));
}

TEST_F(MonitorWindowTest, AFailureInTheSecondOfTheLastAcknowledgedRowIsNewAfterARestart) {
    {
        CountingAlerts alerts;
        MonitorWindow* window = OpenWindow(alerts);
        ASSERT_TRUE(window != nullptr && WaitForFixture(window));
        window->Lights()->List()->topLevelItem(kNight)->setSelected(true);
        QTest::mouseClick(window->Lights()->findChild<QPushButton*>("buttonClear"), Qt::LeftButton);
        ASSERT_TRUE(Exit(window));
    }
    // Written after the Clear, in the second of the last row it acknowledged.
    const auto last = handler::ParseLogDateTime(StoredValue(kNightBatch, "last_oper"));
    // An unreadable stored time would leave nothing to set the clock by, so the test stops here.
    ASSERT_TRUE(last);
    // Moves the clock back from 23:00 to the second of the last acknowledged row, so the next
    // record gets the very same stamp.
    clock.Set(handler::testing::LocalMoment(last->year, last->month, last->day, last->hour,
                                            last->minute, last->second));
    Write(kNightBatch, 5, "Rule 3. Decrypt file same-second.p7e");

    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitForRows(window->OperationsPage(kNight), 6));
    ASSERT_TRUE(WaitForRows(window->ErrorsPage(kNight), 4));
    RecordListModel& operations = window->OperationsPage(kNight)->Model();
    // The stamps are equal, so the time alone cannot tell the new row from the acknowledged one
    // before it.
    EXPECT_EQ(operations.TimeText(5), operations.TimeText(4));
    // The new row must still count as unseen; taken as acknowledged, the failure would never be
    // noticed.
    EXPECT_EQ(Acknowledged(window->OperationsPage(kNight)),
              (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_EQ(Acknowledged(window->ErrorsPage(kNight)),
              (std::vector<bool>{true, true, true, false}));
    ASSERT_TRUE(WaitForFixture(window));
    EXPECT_TRUE(window->Lights()->IsRed(kNight));
}

TEST_F(MonitorWindowTest, AWorkerBoxLeavesTheWindowUsable) {
    // Real boxes, found and clicked as the user would.
    SetBoxHandler({});
    // Real boxes are used here instead of the scripted handler, as the test has to see whether one
    // blocks the window.
    ShowBoxesOffscreen(true);
    // A destructor puts the setting back even when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { ShowBoxesOffscreen(false); }
    } restore;
    // Looks among the top-level widgets, since the box is opened by the program and the test holds
    // no pointer to it.
    auto openBox = [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                return box;
            }
        }
        // The cast gives both returns of the lambda the same type; a bare nullptr would not
        // compile next to the QMessageBox pointer.
        return static_cast<QMessageBox*>(nullptr);
    };
    // A box that held the window would hold this test too: it is closed after a while.
    bool heldTooLong = false;
    // A timer also fires inside the event loop of a modal box, where the test's own code would be
    // stuck.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (QMessageBox* box = openBox()) {
            heldTooLong = true;
            box->close();
        }
    });

    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_TRUE(window != nullptr && WaitForFixture(window));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // The errors log of v1.2 goes away: the worker reports it and waits for its box.
    std::filesystem::remove(Logs() / "2026.12.16 v1.2 - errors.txt");
    // Started before the scan that brings up the box. Its 10 seconds are well below the 60 of
    // kWaitMs.
    guard.start(10000);
    window->Shared().RequestScan();
    QMessageBox* box = nullptr;
    // The assignment inside the condition keeps the box that ended the wait for the checks and the
    // click below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openBox()) != nullptr; }, kWaitMs));
    EXPECT_TRUE(box->text().startsWith("Search files by template " +
                                       QString::fromStdString(Logs().string())));
    // The worker is waiting for the answer to its box and so is not idle.
    EXPECT_FALSE(window->Shared().WorkerIdle);

    // Meanwhile the window takes the user's clicks: a Clear of the red row.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(window->Lights()->IsRed(kNight));
    window->Lights()->List()->topLevelItem(kNight)->setSelected(true);
    auto* clear = window->Lights()->findChild<QPushButton*>("buttonClear");
    // Sent to the native window at the button's position, not to the button itself, so the click
    // takes the way of a user's click, which a modal box would block. mapTo turns the button's
    // centre into window coordinates.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      clear->mapTo(window, clear->rect().center()));
    EXPECT_FALSE(window->Lights()->IsRed(kNight));
    // The Clear went through without the guard having had to close the box.
    EXPECT_FALSE(heldTooLong);

    // OK lets the worker go on.
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    // Awaited before Exit because a busy worker would bring up a question, and with real boxes
    // nobody would answer it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->Shared().WorkerIdle.load(); }, kWaitMs));
    ASSERT_TRUE(Exit(window));
}

TEST_F(MonitorWindowTest, TheWindowIsNeverSmallerThanElevenByNineteenExitButtons) {
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const QSize button = window->findChild<QPushButton*>("buttonExit")->size();
    const int bar = window->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Eleven button widths by nineteen button heights, with two scroll bar widths added each way.
    // A button of 80 by 24 and a bar of 16 would give 11 * 80 + 32 = 912 by 19 * 24 + 32 = 488.
    const QSize least(11 * button.width() + 2 * bar, 19 * button.height() + 2 * bar);
    EXPECT_EQ(window->minimumSize(), least);
    // Both sides are below the minimum, so the window must stop at the minimum on both.
    window->resize(100, 100);
    EXPECT_EQ(window->size(), least);
}

TEST_F(MonitorWindowTest, LogsNamedInAnotherCodePageAreLeftOutAndTheRestIsWatched) {
    // A pair of logs of the other platform, their names in cp1251.
    AppendFile(Logs() / "2026.12.16 \xCF\xF0\xEE\xF4.txt", "x");
    // These bytes are not valid UTF-8, so no profile name can be read from them.
    AppendFile(Logs() / "2026.12.16 \xCF\xF0\xEE\xF4 - errors.txt", "x");
    CountingAlerts alerts;
    MonitorWindow* window = OpenWindow(alerts);
    ASSERT_NE(window, nullptr);
    // Still the Monitor tab and the four fixture pairs: the unreadable pair got no pages.
    EXPECT_EQ(window->Tabs()->count(), 9);
    EXPECT_TRUE(WaitForFixture(window));
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(MonitorWindowTest, AFolderWithoutLogsEndsTheStartWithItsReport) {
    // SetUp has already copied the fixture here, so the folder is removed and made anew.
    std::filesystem::remove_all(Logs());
    std::filesystem::create_directories(Logs());
    // The folder is not empty, yet no name in it is that of a log, which must count as no logs.
    AppendFile(Logs() / "notes.txt", "not a log");
    CountingAlerts alerts;
    // OpenWindow gives nullptr when Start() fails, so the recorded box is what remains to be
    // checked.
    EXPECT_EQ(OpenWindow(alerts), nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(),
              "Search log files in folder " + Logs().string() +
                  ".\nError 0x2 - The system cannot find the file specified.\nNo log files found "
                  "in selected folder. Start handler module to create log or verify selected log "
                  "path in configuration module.");
}

}  // namespace
}  // namespace daskel::monitor
