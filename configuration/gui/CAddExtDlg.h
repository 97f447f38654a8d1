// Asks for one further file name extension.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

namespace Ui {
class CAddExtDlg;
}

namespace daskel::configuration::gui {

class CAddExtDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAddExtDlg(QWidget* parent);
    ~CAddExtDlg() override;

    // The extension entered, without blanks around it and in lower case.
    std::string Extension() const { return extension_; }

  public slots:
    void accept() override;

  private:
    std::unique_ptr<Ui::CAddExtDlg> ui_;
    std::string extension_;
};

}  // namespace daskel::configuration::gui
