// The monitor's message boxes, captioned with its title and always plain text (names and
// paths come from outside). Without a display they go to standard error and take their
// default answer; tests put a handler of their own in their place.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <functional>

#include "monitor/core/Reports.h"

namespace daskel::monitor {

struct BoxRequest {
    QWidget* owner = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::Ok;
    bool systemModal = false;
};
using BoxHandler = std::function<QMessageBox::StandardButton(const BoxRequest&)>;

// Replaces how boxes are shown (an empty handler restores the standard way).
void SetBoxHandler(BoxHandler handler);
// Shows a box on the window thread and returns the answer.
QMessageBox::StandardButton ShowBox(const BoxRequest& request);
QMessageBox::StandardButton ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::Ok);

// Opens a box on the window thread and returns at once: the window stays usable, and done
// gets the answer once the box is closed (at once for a handler's box or standard error).
void OpenBox(const BoxRequest& request, std::function<void(QMessageBox::StandardButton)> done);

// False on the offscreen and minimal platforms: nobody can answer a box there.
bool HasDisplay();
// Tests: boxes are windows even without a display, to be found and clicked.
void ShowBoxesOffscreen(bool show);

// Reports as error boxes. A report from another thread (the worker's) holds that thread
// until its box is closed, never the window's.
class BoxReportSink : public QObject, public ReportSink {
    Q_OBJECT
  public:
    explicit BoxReportSink(QObject* parent = nullptr);
    // The main window: the owner of the worker's boxes while it exists, so that they go with
    // it when it closes.
    void SetWindow(QWidget* window) { window_ = window; }
    void ShowError(Owner owner, const std::string& text, bool systemModal) override;

  private:
    QPointer<QWidget> window_;
};

}  // namespace daskel::monitor
