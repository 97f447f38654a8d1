// Picks one of the crypto library's CS profiles to add to a profile.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

namespace Ui {
class CAddCSProfDlg;
}

namespace daskel::configuration::gui {

class CAddCSProfDlg : public QDialog {
    Q_OBJECT
  public:
    CAddCSProfDlg(QWidget* parent, const std::vector<std::string>& csProfileNames);
    ~CAddCSProfDlg() override;

    // The name at the chosen position; empty when nothing is chosen.
    const std::string& ChosenCsProfile() const { return chosen_; }

  public slots:
    void accept() override;

  private:
    std::unique_ptr<Ui::CAddCSProfDlg> ui_;
    std::vector<std::string> names_;
    std::string chosen_;
};

}  // namespace daskel::configuration::gui
