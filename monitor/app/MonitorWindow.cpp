/*
 * Builds the tabs from the log files found, runs the poller in a thread of its own and turns the
 * batches handed back into rows, lights and alerts. Start sets things up in order: profiles, pages
 * with their stored ranges, placement, and the worker last, so that a batch finds its pages ready.
 * Leaving goes through OnExit, which asks the worker to stop and lets a timer watch for its end;
 * Finish then stores the placement, closes and emits Ended. MonitorShared carries the stop request
 * and the worker's idle and ended flags between the two threads.
 */
#include "monitor/app/MonitorWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPointer>
#include <QShortcut>
#include <QStyle>
#include <system_error>

#include "monitor/app/AboutDialog.h"
#include "monitor/app/Alerts.h"
#include "monitor/app/ConfigDialog.h"
#include "monitor/app/LightsDialog.h"
#include "monitor/app/MonitorBoxes.h"
#include "monitor/app/MonitorIcons.h"
#include "monitor/app/QtText.h"
#include "monitor/app/ReadOperationDialog.h"
#include "monitor/app/RecordsDialog.h"
#include "monitor/core/LogFiles.h"
#include "monitor/core/MonitorRegistry.h"
#include "monitor/core/MonitorTexts.h"
#include "platform/Text.h"
#include "platform/qt/MenuKeys.h"
#include "ui_MonitorWindow.h"

namespace daskel::monitor {

namespace {

// Used when the folder could be listed but held no log file, so that ReportError gets a failure
// code and not 0.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr auto kExitWait = std::chrono::seconds(10);

// A tab's text shows '&' as a mnemonic unless it is doubled.
QString TabText(const std::string& profile, TextId suffix) {
    // Only the profile is doubled: "A&B" becomes "A&&B" and shows as A&B. The suffix is appended
    // afterwards, untouched.
    return QString::fromStdString(profile).replace(QLatin1Char('&'), QStringLiteral("&&")) +
           QText(suffix);
}

}  // namespace

// The worker's way to the window: tasks go to the application object, which outlives the
// window, and find the window only while it exists.
class MonitorWindow::WorkerLink : public MonitorWindowLink {
  public:
    explicit WorkerLink(MonitorWindow* window) : window_(window) {}
    void Post(std::function<void()> task) override {
        // Queued, so the caller does not wait: the task runs later, from the event loop of the
        // thread the application object lives in.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    }
    // The QPointer turns null when the window is destroyed, so a batch that arrives later is
    // dropped.
    void HandleBatch(RecordBatch& batch) override {
        if (window_) {
            window_->HandleBatch(batch);
        }
    }
    // The worker's boxes stand alone: the window may be gone by the time one shows.
    Owner ReportOwner() override { return nullptr; }

  private:
    QPointer<MonitorWindow> window_;
};

MonitorWindow::MonitorWindow(std::filesystem::path logFolder, Alerts& alerts, QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::MonitorWindow>()),
      folder_(std::move(logFolder)),
      alerts_(alerts) {
    ui_->setupUi(this);
    setWindowTitle(QText(TextId::MonitorTitle));
    setWindowIcon(IconOf(MonitorIcon::Window));
    ui_->buttonExit->setText(QText(TextId::Exit));
    // Never smaller than eleven Exit buttons across and nineteen down, with the scroll bars.
    const QSize button = ui_->buttonExit->sizeHint();
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    setMinimumSize(11 * button.width() + 2 * scrollBar, 19 * button.height() + 2 * scrollBar);
    ui_->menuFile->setTitle(QText(TextId::FileMenu));
    ui_->actionConfigurations->setText(QText(TextId::Configurations));
    ui_->actionAbout->setText(QText(TextId::AboutProgramm));
    ui_->actionExit->setText(QText(TextId::Exit));
    platform::SetMenuKeys(*this, *ui_->menubar);
    connect(ui_->buttonExit, &QPushButton::clicked, this, &MonitorWindow::OnExit);
    connect(ui_->actionExit, &QAction::triggered, this, &MonitorWindow::OnExit);
    connect(ui_->actionConfigurations, &QAction::triggered, this, &MonitorWindow::OnConfig);
    connect(ui_->actionAbout, &QAction::triggered, this, &MonitorWindow::OnAbout);
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            &MonitorWindow::OnExit);
    waitTimer_.setInterval(20);
    connect(&waitTimer_, &QTimer::timeout, this, &MonitorWindow::OnWaitTick);
}

// Destroying a std::thread that is still joinable terminates the program, so the worker is either
// joined or detached here. A joinable worker_ implies that shared_ is set, because Start makes
// shared_ first.
MonitorWindow::~MonitorWindow() {
    if (!worker_.joinable()) {
        return;
    }
    shared_->RequestStop();
    // A worker held by one of its boxes cannot end without this thread's events: give it a
    // moment, then leave it to the end of the process.
    for (int i = 0; i < 100 && !shared_->WorkerEnded; ++i) {
        // 100 rounds of 20 ms give the worker about two seconds, and this thread handles no events
        // meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (shared_->WorkerEnded) {
        worker_.join();
    } else {
        worker_.detach();
    }
}

QTabWidget* MonitorWindow::Tabs() const {
    return ui_->tabs;
}

// Stops at the first step that fails and returns false. It is meant to run once, since it appends
// to the tabs, operations_ and errors_.
bool MonitorWindow::Start() {
    std::vector<LogFileEntry> entries;
    uint32_t rc = ListLogFiles(folder_, entries);
    if (rc == 0 && entries.empty()) {
        rc = kErrorFileNotFound;
    }
    if (rc != 0) {
        ReportError(this, 0, rc, Text(TextId::SearchLogFilesInFolder, folder_.string()), {},
                    Text(TextId::NoLogFilesFound));
        return false;
    }
    profiles_ = DiscoverProfiles(entries);

    // The order of the addTab calls fixes the tab numbers that OnSelectProfileTab and
    // OnJumpToError compute: the lights at 0, the operations of profile p at 2p + 1 and its errors
    // at 2p + 2.
    lights_ = new LightsDialog(ui_->tabs);
    ui_->tabs->addTab(lights_, QText(TextId::MonitorTab));
    connect(lights_, &LightsDialog::AcknowledgeRequested, this,
            &MonitorWindow::OnAcknowledgeProfile);
    connect(lights_, &LightsDialog::SelectProfileTabRequested, this,
            &MonitorWindow::OnSelectProfileTab);
    for (size_t p = 0; p < profiles_.size(); ++p) {
        const QString name = QString::fromStdString(profiles_[p]);
        auto* operations = new RecordsDialog(LogKind::Operations, p, name, ui_->tabs);
        auto* errors = new RecordsDialog(LogKind::Errors, p, name, ui_->tabs);
        // Both vectors grow in step with p, so one index picks the name, the operations page and
        // the errors page of the same profile.
        operations_.push_back(operations);
        errors_.push_back(errors);
        ui_->tabs->addTab(operations, TabText(profiles_[p], TextId::OperationsTabSuffix));
        ui_->tabs->addTab(errors, TabText(profiles_[p], TextId::ErrorsTabSuffix));
        lights_->AddProfile(name);
        for (RecordsDialog* page : {operations, errors}) {
            connect(page, &RecordsDialog::ShowRecordRequested, this, &MonitorWindow::OnShowRecord);
            connect(page, &RecordsDialog::JumpToErrorRequested, this,
                    &MonitorWindow::OnJumpToError);
        }
        ProfileRanges ranges;
        switch (ReadProfileRanges(profiles_[p], ranges, this)) {
            case RestoreResult::Failed:
                return false;
            case RestoreResult::Restored:
                // The ranges must be in the stores before the first batch is added, which holds
                // because the worker starts only after this loop.
                operations->Model().Restore(ranges.operations);
                errors->Model().Restore(ranges.errors);
                break;
            case RestoreResult::NoSubkey:
                break;
        }
    }

    // Made here when missing: on a fresh account nothing else would ever make it.
    platform::RegistryKey key;
    if (OpenMonitorKey(key, this, true) != platform::kRegOk) {
        return false;
    }
    WindowRect rect;
    ReadWindowRect(key, rect);
    // A rectangle with a zero top or left, or without a positive width and height, is not applied;
    // the window then keeps the geometry it has.
    if (rect.top != 0 && rect.left != 0 && rect.right > rect.left && rect.bottom > rect.top) {
        setGeometry(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    }
    key.Close();
    // Set even when no usable rectangle was read, so that the first regular exit can store one.
    placementRestored_ = true;

    shared_ = std::make_shared<MonitorShared>();
    link_ = std::make_shared<WorkerLink>(this);
    auto poller = std::make_shared<LogPoller>(folder_, profiles_);
    try {
        // The lambda copies the three shared pointers and does not capture the window, so a thread
        // that the destructor detaches still has its state, link and poller.
        worker_ = std::thread([shared = shared_, link = link_, poller] {
            MonitorThreadProc(shared, *poller, *link);
        });
    } catch (const std::system_error& e) {
        // No thread runs that could set these flags. With WorkerEnded set, OnExit goes straight to
        // Finish instead of waiting for nothing.
        shared_->WorkerIdle = true;
        shared_->WorkerEnded = true;
        ReportError(this, 0, platform::WindowsCodeFromErrno(e.code().value()),
                    Text(TextId::StartWorker));
        return false;
    }
    return true;
}

// Batches still queued when the stop was requested are dropped. The light and the alert are raised
// once a batch, however many new failures the store counted in it.
void MonitorWindow::HandleBatch(RecordBatch& batch) {
    if (stopRequested_ || batch.profile >= profiles_.size()) {
        return;
    }
    RecordsDialog* page =
        batch.kind == LogKind::Operations ? operations_[batch.profile] : errors_[batch.profile];
    const RecordStore::Added added = page->Model().Add(std::move(batch));
    if (added.newFailures > 0) {
        lights_->ShowFailure(static_cast<int>(batch.profile));
        alerts_.Alert(this);
    }
}

// Acknowledges both lists of the profile and writes the two resulting ranges under its name, where
// Start reads them back on the next run. An index outside profiles_ is ignored.
void MonitorWindow::OnAcknowledgeProfile(int profile) {
    if (profile < 0 || static_cast<size_t>(profile) >= profiles_.size()) {
        return;
    }
    const auto p = static_cast<size_t>(profile);
    WriteProfileRanges(profiles_[p],
                       {operations_[p]->Model().Acknowledge(), errors_[p]->Model().Acknowledge()},
                       this);
}

// Moves the focus along with the tab, so that keys go to the page now shown.
void MonitorWindow::ShowPage(int tab) {
    ui_->tabs->setCurrentIndex(tab);
    if (QWidget* page = ui_->tabs->currentWidget()) {
        page->setFocus();
    }
}

void MonitorWindow::OnSelectProfileTab(int row, int column) {
    // The 1 skips the lights page: row 2, column 0 gives tab 5, the operations of the third
    // profile, and column 1 gives tab 6, its errors.
    ShowPage(2 * row + column + 1);
}

// Does nothing without a selected row. open() returns while the dialog is still showing, so the
// dialog lives on the heap and WA_DeleteOnClose frees it.
void MonitorWindow::OnShowRecord(size_t profile, LogKind kind) {
    RecordsDialog* page = kind == LogKind::Operations ? operations_[profile] : errors_[profile];
    if (page->SelectedRow() < 0) {
        return;
    }
    auto* dialog = new ReadOperationDialog(QString::fromStdString(profiles_[profile]), page, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

// FindErrorRow looks from the operation's row into the error store of the same profile; a negative
// result leaves the current tab as it is. Otherwise the errors page comes to the front before its
// row is selected: profile 1 means tab 4.
void MonitorWindow::OnJumpToError(size_t profile, int operationRow) {
    const long row =
        FindErrorRow(operations_[profile]->Model().Store(), static_cast<size_t>(operationRow),
                     errors_[profile]->Model().Store());
    if (row < 0) {
        return;
    }
    ShowPage(static_cast<int>(2 * profile + 2));
    errors_[profile]->SelectRow(static_cast<int>(row));
}

void MonitorWindow::OnConfig() {
    auto* dialog = new ConfigDialog(this);
    if (!dialog->Start()) {
        // This dialog was never opened, so no close would trigger WA_DeleteOnClose; it has to be
        // freed by hand.
        delete dialog;
        return;
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void MonitorWindow::OnAbout() {
    auto* dialog = new AboutDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

// Without a running worker the window finishes at once. An idle worker is stopped without a
// question, and the window closes even if the wait runs out. For a busy one the user decides: Yes
// stops it and waits, but keeps the window if the time runs out; No stops it and finishes without
// waiting; Cancel leaves it running.
void MonitorWindow::OnExit() {
    // Another Exit during the wait must not ask again or restart the ten seconds.
    if (finishing_ || waitTimer_.isActive()) {
        return;
    }
    if (!shared_ || shared_->WorkerEnded) {
        Finish();
        return;
    }
    if (!shared_->WorkerIdle) {
        const auto answer =
            ShowBox(this, QMessageBox::Question, QText(TextId::ExitQuestion),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
        if (answer == QMessageBox::Cancel) {
            return;
        }
        RequestStop();
        if (answer == QMessageBox::No) {
            Finish();
            return;
        }
        WaitForWorker(false);
        return;
    }
    RequestStop();
    WaitForWorker(true);
}

// Tells both sides: stopRequested_ makes HandleBatch drop later batches, and shared_ passes the
// request to the worker. shared_ must exist, which OnExit checks before calling this.
void MonitorWindow::RequestStop() {
    stopRequested_ = true;
    shared_->RequestStop();
}

// Returns at once; OnWaitTick then looks every 20 ms. The steady clock keeps the deadline right
// when the system time is changed.
void MonitorWindow::WaitForWorker(bool closeWhenTimeIsOut) {
    closeWhenTimeIsOut_ = closeWhenTimeIsOut;
    waitUntil_ = std::chrono::steady_clock::now() + kExitWait;
    waitTimer_.start();
}

void MonitorWindow::OnWaitTick() {
    if (shared_->WorkerEnded) {
        waitTimer_.stop();
        Finish();
        return;
    }
    if (std::chrono::steady_clock::now() < waitUntil_) {
        return;
    }
    // Stopped before the report, so that no further tick can report the same timeout again. With
    // the timer inactive, OnExit also takes a new attempt if the window stays open.
    waitTimer_.stop();
    const std::string text = Text(TextId::WaitTimeIsOut);
    ReportError(this, kReportSystemModal, 0, text, text);
    if (closeWhenTimeIsOut_) {
        Finish();
    }
}

// A start that failed before the placement was read must not overwrite the stored rectangle with
// the default one, hence the flag.
void MonitorWindow::StorePlacement() {
    if (!placementRestored_) {
        return;
    }
    platform::RegistryKey key;
    if (OpenMonitorKey(key, this, false) != platform::kRegOk) {
        return;
    }
    // A maximized or minimized window stores the rectangle it would return to. Right and bottom
    // are sums because QRect::right() is one less: left 100 and width 800 store 900, and Start
    // gets 900 - 100 = 800 back.
    const QRect g = isMaximized() || isMinimized() ? normalGeometry() : geometry();
    WriteWindowRect(key, {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()}, this);
}

void MonitorWindow::Finish() {
    // Must be set before close(), or closeEvent would refuse the event and call OnExit again.
    finishing_ = true;
    StorePlacement();
    close();
    emit Ended();
}

// Until Finish has set finishing_, a close event is refused and treated as a request to exit, so
// the worker is dealt with first.
void MonitorWindow::closeEvent(QCloseEvent* event) {
    if (finishing_) {
        event->accept();
        return;
    }
    event->ignore();
    OnExit();
}

}  // namespace daskel::monitor
