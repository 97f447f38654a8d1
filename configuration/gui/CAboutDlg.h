// The About box: maker, product and version.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "platform/Text.h"

namespace Ui {
class CAboutDlg;
}

namespace daskel::configuration::gui {

// "daskel-configuration (x64) Version 1.0.0453.0" in the edition.
std::string VersionText(platform::Edition edition);

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    QString Maker() const;
    QString Product() const;
    QString Version() const;

  private:
    std::unique_ptr<Ui::CAboutDlg> ui_;
};

}  // namespace daskel::configuration::gui
