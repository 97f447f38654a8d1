// The monitor's main window: the "Monitor" page of lights and a pair of pages (operations,
// errors) per profile found in the log folder. It starts the polling worker, turns its
// batches into list rows, raises the alert for new failures, keeps the acknowledgements and
// its own placement, and stops the worker on Exit without ever blocking its own thread.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/core/MonitorWorker.h"

class QTabWidget;

namespace Ui {
class MonitorWindow;
}

namespace daskel::monitor {

class Alerts;
class LightsDialog;
class RecordsDialog;

class MonitorWindow : public QMainWindow {
    Q_OBJECT
  public:
    MonitorWindow(std::filesystem::path logFolder, Alerts& alerts, QWidget* parent = nullptr);
    ~MonitorWindow() override;

    // Finds the profiles, builds the pages, restores the acknowledgements and the placement
    // and starts the worker. False after a reported failure: the program ends.
    bool Start();

    const std::vector<std::string>& Profiles() const { return profiles_; }
    QTabWidget* Tabs() const;
    LightsDialog* Lights() const { return lights_; }
    RecordsDialog* OperationsPage(size_t profile) const { return operations_[profile]; }
    RecordsDialog* ErrorsPage(size_t profile) const { return errors_[profile]; }
    MonitorShared& Shared() { return *shared_; }
    bool WorkerEnded() const { return !shared_ || shared_->WorkerEnded; }

    // Turns a batch of the worker into rows (on this window's thread).
    void HandleBatch(RecordBatch& batch);

    // Exit: the button, the menu command, Esc and the close box.
    void OnExit();
    void OnConfig();
    void OnAbout();
    void OnAcknowledgeProfile(int profile);
    void OnSelectProfileTab(int row, int column);
    void OnShowRecord(size_t profile, LogKind kind);
    void OnJumpToError(size_t profile, int operationRow);

  signals:
    void Ended();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    class WorkerLink;

    void ShowPage(int tab);
    void RequestStop();
    void WaitForWorker(bool closeWhenTimeIsOut);
    void OnWaitTick();
    void Finish();
    void StorePlacement();

    std::unique_ptr<Ui::MonitorWindow> ui_;
    std::filesystem::path folder_;
    Alerts& alerts_;
    std::vector<std::string> profiles_;
    LightsDialog* lights_ = nullptr;
    std::vector<RecordsDialog*> operations_;
    std::vector<RecordsDialog*> errors_;

    std::shared_ptr<MonitorShared> shared_;
    std::shared_ptr<WorkerLink> link_;
    std::thread worker_;
    bool placementRestored_ = false;  // start-up got that far: the placement is ours to store
    bool stopRequested_ = false;
    bool finishing_ = false;

    QTimer waitTimer_;
    std::chrono::steady_clock::time_point waitUntil_;
    bool closeWhenTimeIsOut_ = false;
};

}  // namespace daskel::monitor
