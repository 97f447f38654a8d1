// The monitor's message boxes, captioned with its title and always plain text (names and
// paths come from outside). Without a display they go to standard error and take their
// default answer; tests put a handler of their own in their place.
#pragma once

#include <QMessageBox>
#include <QObject>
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

// False on the offscreen and minimal platforms: nobody can answer a box there.
bool HasDisplay();

// Reports as error boxes; a report from another thread is shown on the window thread and
// holds that thread until the box is closed.
class BoxReportSink : public QObject, public ReportSink {
    Q_OBJECT
  public:
    explicit BoxReportSink(QObject* parent = nullptr);
    void ShowError(Owner owner, const std::string& text, bool systemModal) override;
};

}  // namespace daskel::monitor
