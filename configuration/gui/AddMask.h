// The file-mask dialog of the rule editor: an editable list of suggested masks.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

namespace Ui {
class AddMask;
}

namespace daskel::configuration::gui {

class AddMask : public QDialog {
    Q_OBJECT
  public:
    // maskText: the mask being edited, empty for a new one.
    AddMask(QWidget* parent, const std::vector<std::string>& suggestions,
            const std::string& maskText);
    ~AddMask() override;

    const std::string& ChosenMask() const { return chosenMask_; }

  public slots:
    void accept() override;

  private:
    std::unique_ptr<Ui::AddMask> ui_;
    std::string chosenMask_;
};

}  // namespace daskel::configuration::gui
