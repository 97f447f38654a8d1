// Shows what a rules file would add to the open profile (operations, folders, command
// lines, and the records that are refused) and lets the user import it or not.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

namespace Ui {
class ImportRulesDlg;
}

namespace daskel::configuration::gui {

class ImportRulesDlg : public QDialog {
    Q_OBJECT
  public:
    // canImport false: nothing can be added; only the way out is offered.
    ImportRulesDlg(QWidget* parent, const std::string& summary, bool canImport);
    ~ImportRulesDlg() override;

    QString Summary() const;

  private:
    std::unique_ptr<Ui::ImportRulesDlg> ui_;
};

}  // namespace daskel::configuration::gui
