// A number field that takes what is typed and clamps it to its range: a number beyond the
// maximum, or below zero, shows the nearest bound at once; a smaller positive number (which
// may still grow into an allowed one as the user types on) becomes the minimum when the field
// is left or its dialog confirmed. The spin box of Qt refuses such keys instead, leaving the
// former value in place without a word.
#pragma once

#include <QSpinBox>

namespace daskel::configuration::gui {

class NumberBox : public QSpinBox {
    Q_OBJECT
  public:
    explicit NumberBox(QWidget* parent = nullptr);

    // The value of what the field shows now, below-minimum typing brought up to the minimum.
    int Value();

  protected:
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    int valueFromText(const QString& text) const override;
};

}  // namespace daskel::configuration::gui
