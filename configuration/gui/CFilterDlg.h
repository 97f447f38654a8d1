// The directory search's filter: a subject field (or the whole name) and a pattern in which
// "*" stands for any text.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

namespace Ui {
class CFilterDlg;
}

namespace daskel::configuration::gui {

class CFilterDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CFilterDlg(QWidget* parent);
    ~CFilterDlg() override;

    // After OK: 0 to 15 a field of the table, 16 the whole name; the pattern trimmed.
    int SearchField() const { return searchField_; }
    const std::string& Pattern() const { return pattern_; }

  public slots:
    void accept() override;

  private:
    void UpdateOk();

    std::unique_ptr<Ui::CFilterDlg> ui_;
    int searchField_ = -1;
    std::string pattern_;
};

}  // namespace daskel::configuration::gui
