// The profile editor: the profile's name, its CS profiles with their settings (one shown at
// a time), the handler timeout, the report switches and conflict renaming. It works on a copy
// that the caller takes on OK, with the CS profiles that were removed.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "configuration/core/ConfigModel.h"

namespace Ui {
class CAddProfile;
}

namespace daskel::configuration::gui {

class CAddProfile : public QDialog {
    Q_OBJECT
  public:
    // A profile with an empty name is a new one.
    CAddProfile(QWidget* parent, const ProfileSettings& profile, const ConfigModel& model);
    ~CAddProfile() override;

    const ProfileSettings& ProfileCopy() const { return profileCopy_; }
    const std::vector<std::string>& RemovedCsProfiles() const { return removedCsProfiles_; }

  public slots:
    void OnCsProfileChange(int row);
    void OnAddCsProfile();
    void OnDeleteCsProfile();
    void OnUseTspClick();
    void OnVerifyTspClick();
    void accept() override;  // the OK checks

  private:
    // Moves the shown CS profile's settings from the controls into entry k of the lists.
    void StoreShownCsProfile();
    void ShowCsProfile(int k);
    // The test of switching, adding and OK: a ticked server needs its address and the period
    // a number; false after the message that says which.
    bool ShownCsProfileComplete();
    void SelectRowQuietly(int row);

    std::unique_ptr<Ui::CAddProfile> ui_;
    const ConfigModel& model_;
    ProfileSettings profileCopy_;
    bool isNewProfile_ = false;
    int shownCsProfileIndex_ = -1;
    std::vector<std::string> removedCsProfiles_;
};

}  // namespace daskel::configuration::gui
