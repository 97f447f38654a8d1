// The monitor's About box: maker, product and version.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class AboutDialog;
}

namespace daskel::monitor {

class AboutDialog : public QDialog {
    Q_OBJECT
  public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

    QString Product() const;
    QString Version() const;

  private:
    std::unique_ptr<Ui::AboutDialog> ui_;
};

}  // namespace daskel::monitor
