// The rule editor: one rule of the open profile, its operation chosen from the list of 24,
// with exactly the fields that operation has. OK checks the entries in a fixed order and
// stays open on the first problem, so that a rule it accepts is one the handler can run.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/core/ConfigModel.h"
#include "configuration/core/ConfigTexts.h"

namespace Ui {
class CAddRule;
}
class QLineEdit;

namespace daskel::configuration::gui {

class CAddRule : public QDialog {
    Q_OBJECT
  public:
    // A rule with an empty operation is a new one. The profile must hold a CS profile.
    CAddRule(QWidget* parent, const ProfileSettings& profile,
             const std::vector<std::string>& maskSuggestions, const RuleSettings& rule);
    ~CAddRule() override;

    // The finished rule, after OK.
    const RuleSettings& EditedRule() const { return editedRule_; }

  public slots:
    void OnOperationChange(int index);
    void OnCsProfileChange(int index);
    void OnChooseCertificates();
    void OnAddMask();
    void OnEditMask();
    void OnDeleteMasks();
    void OnMaskDetails(const QPoint& position);
    void accept() override;  // the OK checks

  private:
    std::string_view OperationCode() const;
    // Shows, hides and relabels the fields for the operation at `index`.
    void ShowOperationControls(int index);
    void FillArchiveChoice(std::string_view code);
    void FillMaskList();
    void ChooseFolder(QLineEdit* edit);
    int SignerListCount() const { return static_cast<int>(editedRule_.SignerLists.size()); }
    void SetCountOrPath(const std::string& text);
    std::string CountOrPath() const;
    // The folder checks of OK: 0 when the folder can be used, else reported.
    bool FolderUsable(const std::string& path, TextId bad);

    std::unique_ptr<Ui::CAddRule> ui_;
    ProfileSettings profileCopy_;
    RuleSettings editedRule_;  // masks and signer lists while open; the result after OK
    RuleSettings sourceRule_;
    std::vector<std::string> maskSuggestions_;
    std::vector<std::string> recipientNames_;
    bool isNewRule_ = false;
    int operationIndex_ = 0;  // the operation shown before the last change
    int previousCsProfileIndex_ = 0;
    int archiveChoice_ = 0;  // 0 none, 1 ZIP, 2 GZIP
};

}  // namespace daskel::configuration::gui
