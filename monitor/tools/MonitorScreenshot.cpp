// Pictures of the monitor's main window for the README, drawn offscreen over a log folder:
// the "Monitor" page with its lights and the first profile's operations with its failure
// selected. scripts/make-monitor-screenshot runs it over the logs the real handler wrote.
//
//   monitor_screenshot LOG_FOLDER OUTPUT_PREFIX     (writes PREFIX-lights.png, -operations.png)
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTabWidget>
#include <functional>
#include <iostream>

#include "monitor/app/Alerts.h"
#include "monitor/app/MonitorWindow.h"
#include "monitor/app/RecordsDialog.h"

namespace {

using namespace daskel::monitor;

class NoAlerts : public Alerts {
  public:
    void Alert(QWidget*) override {}
};

bool WaitUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool Save(MonitorWindow& window, const std::string& path) {
    QApplication::processEvents();
    if (!window.grab().save(QString::fromStdString(path))) {
        std::cerr << "cannot write " << path << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: monitor_screenshot LOG_FOLDER OUTPUT_PREFIX\n";
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    NoAlerts alerts;
    MonitorWindow window(argv[1], alerts);
    if (!window.Start() || window.Profiles().empty()) {
        return 1;
    }
    window.resize(1040, 400);
    window.show();
    const bool loaded = WaitUntil([&] {
        for (size_t p = 0; p < window.Profiles().size(); ++p) {
            if (window.OperationsPage(p)->Model().rowCount() == 0) {
                return false;
            }
        }
        return window.Shared().WorkerIdle.load();
    });
    if (!loaded) {
        std::cerr << "the logs did not load\n";
        return 1;
    }
    const std::string prefix = argv[2];
    if (!Save(window, prefix + "-lights.png")) {
        return 1;
    }
    RecordsDialog* operations = window.OperationsPage(0);
    window.Tabs()->setCurrentWidget(operations);
    const RecordStore& store = operations->Model().Store();
    for (size_t row = 0; row < store.Count(); ++row) {
        if (!store.At(row).success) {
            operations->SelectRow(static_cast<int>(row));
            break;
        }
    }
    return Save(window, prefix + "-operations.png") ? 0 : 1;
}
