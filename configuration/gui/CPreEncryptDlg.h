// The certificate chooser: subjects found in the local store, the directory or a user
// groups file (upper list), ticked and added to the chosen list (lower list). On OK each
// chosen subject is looked up again; only those that still have a certificate are returned.
// It works inside a crypto context its caller opened.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "configuration/core/ConfigModel.h"

namespace Ui {
class CPreEncryptDlg;
}
class QTreeWidget;

namespace daskel::configuration::gui {

class CryptoContextSession;

// Recipients of a rule, or the signers of one signer list of a rule.
struct ChooserMode {
    int ListMode = 0;  // 0 recipients, 1 one signer list
    std::vector<SignerListSettings> RuleSignerLists{};
    std::string EditedListName{};
    std::vector<std::string> ExistingListNames{};
    std::string InitialListName{};  // empty for a new list
};

class CPreEncryptDlg : public QDialog {
    Q_OBJECT
  public:
    CPreEncryptDlg(QWidget* parent, CryptoContextSession& session,
                   const std::vector<std::string>& chosen, ChooserMode mode);
    ~CPreEncryptDlg() override;

    // After OK: the chosen subjects that have a certificate, in the chosen list's order.
    const std::vector<std::string>& Result() const { return foundSubjects_; }
    // List mode, after OK.
    std::string ListNameInput() const;
    const std::vector<std::string>& FoundSubjects() const { return foundSubjects_; }
    const std::vector<std::string>& ChosenSubjects() const { return chosenSubjects_; }

  public slots:
    void OnFromLocalStore();
    void OnFromGroup();
    void OnFromLdap();
    void OnSave();
    void OnDeleteAll();
    void OnAdd();
    void OnRemove();
    void accept() override;  // the OK check

  private:
    void Merge(const std::vector<std::string>& subjects);
    void FillList(QTreeWidget* list, const std::vector<std::string>& subjects, bool filtered);
    void FillFound() { FillList(foundList(), foundSubjects_, true); }
    void FillChosen() { FillList(chosenList(), chosenSubjects_, false); }
    void SetTicks(QTreeWidget* list, bool ticked);
    std::vector<std::string> TickedTexts(QTreeWidget* list) const;
    void ShowDetails(QTreeWidget* list, const std::string& text);
    QTreeWidget* foundList() const;
    QTreeWidget* chosenList() const;

    std::unique_ptr<Ui::CPreEncryptDlg> ui_;
    CryptoContextSession& session_;
    ChooserMode mode_;
    std::string groupFilePath_;
    std::vector<std::string> foundSubjects_;
    std::vector<std::string> chosenSubjects_;
    bool foundAscending_ = false;  // both lists open sorted descending
    bool chosenAscending_ = false;
};

}  // namespace daskel::configuration::gui
