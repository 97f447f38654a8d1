// The fixed error notice: one line of text beside a picture the caller chooses.
#pragma once

#include <QDialog>
#include <QIcon>
#include <memory>
#include <string>

namespace Ui {
class ErrBox;
}

namespace daskel::configuration::gui {

class ErrBox : public QDialog {
    Q_OBJECT
  public:
    ErrBox(QWidget* parent, const std::string& text, const QIcon& icon);
    ~ErrBox() override;

    QString Text() const;

  private:
    std::unique_ptr<Ui::ErrBox> ui_;
};

}  // namespace daskel::configuration::gui
