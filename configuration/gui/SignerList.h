// The signer lists editor: the signer lists of one rule with their numbers of signers. Add
// and Edit open the rule's CS profile's crypto context and run the chooser for one list in
// it. It works on a copy: OK hands the lists back, Cancel drops every change.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "configuration/core/ConfigModel.h"

namespace Ui {
class SignerList;
}

namespace daskel::configuration::gui {

class SignerList : public QDialog {
    Q_OBJECT
  public:
    SignerList(QWidget* parent, const std::vector<SignerListSettings>& lists,
               const ProfileSettings& profile, size_t csProfileIndex);
    ~SignerList() override;

    const std::vector<SignerListSettings>& Lists() const { return lists_; }

  public slots:
    void OnAdd();
    void OnEdit();
    void OnDelete();
    void OnDetails(const QPoint& position);  // a right click in the list

  private:
    void FillList();
    // Runs the chooser for one list inside a context of the rule's CS profile; true on OK
    // with the name and the signers.
    bool ChooseSigners(const SignerListSettings* edited, SignerListSettings& chosen);

    std::unique_ptr<Ui::SignerList> ui_;
    std::vector<SignerListSettings> lists_;
    ProfileSettings profileCopy_;
    size_t csProfileIndex_ = 0;
};

}  // namespace daskel::configuration::gui
