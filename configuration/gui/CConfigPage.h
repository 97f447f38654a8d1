// The extension settings: the eight extensions of the set and the further extensions that
// decryption and decoding strip. Edits count only once applied.
#pragma once

#include <QDialog>
#include <memory>

#include "configuration/core/ConfigModel.h"

class QLineEdit;

namespace Ui {
class CConfigPage;
}

namespace daskel::configuration::gui {

class CConfigPage : public QDialog {
    Q_OBJECT
  public:
    CConfigPage(QWidget* parent, const ExtensionSet& extensions);
    ~CConfigPage() override;

    // The applied values: those of the last completed Apply, else the initial ones.
    const ExtensionSet& Extensions() const { return applied_; }
    bool HasUnappliedChanges() const { return unapplied_; }

  public slots:
    void OnBnClickedApply();
    void AddExtension();
    void DeleteExtension();
    void accept() override;  // OK: asks before dropping unapplied edits

  private:
    void OnEnChangeExtension() { unapplied_ = true; }
    std::vector<QLineEdit*> Edits() const;

    std::unique_ptr<Ui::CConfigPage> ui_;
    ExtensionSet applied_;
    bool unapplied_ = false;
};

}  // namespace daskel::configuration::gui
