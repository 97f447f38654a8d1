// A number field that takes what is typed and clamps it to its range: a number beyond the
// maximum, or below zero, shows the nearest bound at once; a smaller positive number (which
// may still grow into an allowed one as the user types on) becomes the minimum when the field
// is left or its dialog confirmed. The spin box of Qt refuses such keys instead, leaving the
// former value in place without a word. A field emptied by the user stays empty until its
// value is taken, and is then refused with a message: it keeps its former value.
#pragma once

#include <QSpinBox>

namespace daskel::configuration::gui {

class NumberBox : public QSpinBox {
    Q_OBJECT
  public:
    explicit NumberBox(QWidget* parent = nullptr);

    // Takes what the field shows into value, below-minimum typing brought up to the minimum.
    // A field without a number is refused: a message says so, the field shows its former
    // value again and takes the focus, value is left alone and false is returned.
    bool Take(int& value);

  protected:
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    int valueFromText(const QString& text) const override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    bool HoldsNumber() const;
};

}  // namespace daskel::configuration::gui
