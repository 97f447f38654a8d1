// The resizable read-only text window with one visible button, "OK": crypto-library error
// details (a warning), rule and signer-list details (information).
#pragma once

#include <QDialog>
#include <memory>
#include <string>

namespace Ui {
class WarningBox;
}

namespace daskel::configuration::gui {

class WarningBox : public QDialog {
    Q_OBJECT
  public:
    // kind 0: plain; otherwise a warning.
    WarningBox(QWidget* parent, int kind);
    ~WarningBox() override;

    void SetText(const std::string& text);
    void SetCaption(const std::string& caption);  // empty: "Warning:"
    void SetInformation(bool information);

    QString Text() const;
    bool IsWarning() const { return kind_ != 0 && !information_; }
    bool IsInformation() const { return information_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void Prepare();

    std::unique_ptr<Ui::WarningBox> ui_;
    int kind_ = 0;
    bool information_ = false;
    std::string caption_;
};

// Shows text in a WarningBox of the kind, captioned (empty: "Warning:"), as information when
// asked, and returns when it is closed.
void ShowWarningBox(QWidget* parent, int kind, const std::string& text,
                    const std::string& caption = {}, bool information = false);

}  // namespace daskel::configuration::gui
