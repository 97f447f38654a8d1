// The "Monitor" page: a row per profile with two lights, green and grey while nothing failed
// since the last acknowledgement, grey and red after a new failure. Clear acknowledges the
// selected profiles; a double click on a light opens the profile's operations or errors.
#pragma once

#include <QWidget>
#include <memory>

class QTreeWidget;

namespace Ui {
class LightsDialog;
}

namespace daskel::monitor {

class LightsDialog : public QWidget {
    Q_OBJECT
  public:
    explicit LightsDialog(QWidget* parent = nullptr);
    ~LightsDialog() override;

    void AddProfile(const QString& name);
    // A new failure of the profile: grey and red.
    void ShowFailure(int row);
    bool IsRed(int row) const;
    QTreeWidget* List() const;

  signals:
    void AcknowledgeRequested(int row);
    void SelectProfileTabRequested(int row, int column);

  private:
    void OnClear();
    void SetLights(int row, bool failed);
    void LayoutColumns();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::unique_ptr<Ui::LightsDialog> ui_;
};

}  // namespace daskel::monitor
