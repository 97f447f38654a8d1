// The monitor's windows under test: boxes recorded and answered from a script, alerts
// counted, and the window over a log folder with a worker that scans when told to.
#pragma once

#include <QTest>
#include <deque>
#include <memory>

#include "monitor/app/Alerts.h"
#include "monitor/app/MonitorBoxes.h"
#include "monitor/app/MonitorWindow.h"
#include "monitor/app/RecordsDialog.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace daskel::monitor::testing {

class CountingAlerts : public Alerts {
  public:
    void Alert(QWidget* window) override {
        ++count;
        lastWindow = window;
    }
    int count = 0;
    QWidget* lastWindow = nullptr;
};

// Generous: the machine may be busy.
inline constexpr int kWaitMs = 60000;

class MonitorAppTest : public MonitorTest {
  protected:
    void SetUp() override {
        MonitorTest::SetUp();
        SetReportSink(&boxReports_);
        SetBoxHandler([this](const BoxRequest& request) {
            boxes.push_back(request);
            if (answers.empty()) {
                return request.defaultButton;
            }
            const auto answer = answers.front();
            answers.pop_front();
            return answer;
        });
    }
    void TearDown() override {
        windows_.clear();
        SetBoxHandler({});
        MonitorTest::TearDown();
    }

    // A started and shown window over Logs(); nullptr when the start failed.
    MonitorWindow* OpenWindow(Alerts& alerts) {
        auto window = std::make_unique<MonitorWindow>(Logs(), alerts);
        boxReports_.SetWindow(window.get());
        if (!window->Start()) {
            return nullptr;
        }
        window->show();
        windows_.push_back(std::move(window));
        return windows_.back().get();
    }
    // Exit as the user does it, and waits until the window has closed.
    static bool Exit(MonitorWindow* window) {
        window->OnExit();
        return QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs);
    }
    // The rows of a list, once they are there.
    static bool WaitForRows(RecordsDialog* page, int rows) {
        return QTest::qWaitFor([&] { return page->Model().rowCount() >= rows; }, kWaitMs);
    }

    std::vector<QString> BoxTexts() const {
        std::vector<QString> texts;
        for (const auto& box : boxes) {
            texts.push_back(box.text);
        }
        return texts;
    }

    std::vector<BoxRequest> boxes;
    std::deque<QMessageBox::StandardButton> answers;

  private:
    BoxReportSink boxReports_;
    std::vector<std::unique_ptr<MonitorWindow>> windows_;
};

}  // namespace daskel::monitor::testing
