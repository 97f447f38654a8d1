// The configuration program's main window: the profiles on the left, the open profile's
// rules on the right, and every command of the program. Commands change the model in memory
// and set its changed flag; only Save writes the store.
#pragma once

#include <QDialog>
#include <QSize>
#include <memory>
#include <string>
#include <vector>

#include "configuration/core/ConfigModel.h"

class QAction;
class QMenuBar;
class QMenu;
class QWidget;

namespace Ui {
class CLumbraDlg;
}

namespace daskel::configuration::gui {

class RuleListModel;

// The smallest main window: eleven "Save and exit" buttons of the form (button, in pixels)
// wide and ten high, with room for two scroll bars each way, but never more than the screen
// offers (available).
QSize MinimumWindowSize(QSize button, int scrollBar, QSize available);

// The window's rectangle (without its frame) made to fit the available screen with its frame:
// a size too large for it is cut down, then the window is moved so that its frame lies on it.
QRect FitWindowRect(const QRect& window, const QMargins& frame, const QRect& available);

class CLumbraDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CLumbraDlg(ConfigModel& model, QWidget* parent = nullptr);
    ~CLumbraDlg() override;

    // The window's start-up: loads the configuration and opens the first profile. False when
    // the load failed (it has been reported; the program ends).
    bool OnInitDialog();

    const std::string& OpenProfileName() const { return openProfileName_; }
    // The restored rectangle, as Save stores it.
    WindowRect Placement() const;
    RuleListModel& Rules() const { return *ruleModel_; }

  public slots:
    // Profile commands.
    void OnOpenProfile();
    void OnAddProfile();
    void OnEditProfile();
    void OnDeleteProfile();
    void OnExportRules();
    void OnImportRules();
    // Settings, saving and the ways out.
    void OnSave();
    void OnLogPath();
    void OnConfigurations();
    void OnAbout();
    void OnSaveAndExit();
    void OnExitWithoutSaving();
    // Rule commands: each acts on the rule that the first selected row shows.
    void OnAddRule();
    void OnEditRule();
    void OnCopyRule();
    void OnDeleteRule();
    void OnMakeFirst();
    void OnMoveUp();
    void OnMoveDown();
    void OnMakeLast();
    void OnFilterChange();
    void OnRuleDetails(const QPoint& position);

    void reject() override;  // Escape and the close box: "Exit without saving"

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void BuildMenu();
    void SetTexts();
    void FillProfileList();
    void SetProfileOpen(bool open);
    void ShowCsProfileCount();
    size_t OpenProfileIndex() const;
    // Positions of the rules of the selected rows, in row order.
    std::vector<size_t> SelectedRules() const;
    // Refills the rule list, marks the model changed, selects the rule's row and shows it.
    void RefillAndSelect(size_t position);
    // Runs the rule editor on a rule; true with the edited rule on OK.
    bool RunRuleEditor(const RuleSettings& source, RuleSettings& edited);
    bool AskExitWithoutSaving();
    // Sets the smallest size for the screen the window is on.
    void FitMinimumSize();
    // The same, and brings the window onto its screen: at start, and once the window manager
    // has framed it.
    void FitToScreen();
    // Sizes the rule list's columns to its width; the first call allows for a scroll bar.
    void LayoutColumns(bool resizeOnly);

    ConfigModel& model_;
    std::unique_ptr<Ui::CLumbraDlg> ui_;
    RuleListModel* ruleModel_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    std::vector<QAction*> profileActions_;  // enabled while a profile is open
    std::string openProfileName_;
    bool watchingScreen_ = false;
    bool framed_ = false;  // the window manager's frame has been measured
};

}  // namespace daskel::configuration::gui
