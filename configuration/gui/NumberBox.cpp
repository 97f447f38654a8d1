#include "configuration/gui/NumberBox.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <algorithm>
#include <climits>

#include "configuration/gui/GuiSupport.h"

namespace daskel::configuration::gui {

namespace {

// A sign and digits, nothing else; the number saturates at the limits of 64 bits.
bool ParseNumber(const QString& text, qlonglong& value) {
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    if (!number.match(text).hasMatch()) {
        return false;
    }
    bool ok = false;
    value = text.toLongLong(&ok);
    if (!ok) {
        value = text.startsWith(QLatin1Char('-')) ? LLONG_MIN : LLONG_MAX;
    }
    return true;
}

}  // namespace

NumberBox::NumberBox(QWidget* parent) : QSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

bool NumberBox::HoldsNumber() const {
    qlonglong number = 0;
    return ParseNumber(text().trimmed(), number);
}

bool NumberBox::Take(int& value) {
    if (!HoldsNumber()) {
        // The value the field held before it was emptied is still the spin box's own.
        lineEdit()->setText(textFromValue(this->value()));
        ShowMessage(this, Text(TextId::NotAnInteger), handler::MB_ICONWARNING);
        setFocus();
        selectAll();
        return false;
    }
    interpretText();
    value = this->value();
    return true;
}

void NumberBox::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !HoldsNumber()) {
        event->ignore();  // the dialog's OK takes the value and refuses it
        return;
    }
    QSpinBox::keyPressEvent(event);
}

void NumberBox::focusOutEvent(QFocusEvent* event) {
    if (HoldsNumber()) {
        QSpinBox::focusOutEvent(event);
        return;
    }
    // Left empty: no silent bound and no silent former value; taking the value refuses it.
    lineEdit()->event(event);
    QWidget::focusOutEvent(event);
}

QValidator::State NumberBox::validate(QString& input, int& pos) const {
    const QString text = input.trimmed();
    if (text.isEmpty() || text == QLatin1String("-") || text == QLatin1String("+")) {
        return QValidator::Intermediate;
    }
    qlonglong value = 0;
    if (!ParseNumber(text, value)) {
        return QValidator::Invalid;
    }
    // Beyond a bound that typing on cannot come back from: the bound, shown at once.
    const bool aboveMaximum = value > maximum();
    const bool belowForGood = value < minimum() && (value < 0 || text.startsWith(QLatin1Char('-')));
    if (aboveMaximum || belowForGood) {
        input = QString::number(aboveMaximum ? maximum() : minimum());
        pos = static_cast<int>(input.size());
        return QValidator::Acceptable;
    }
    return value < minimum() ? QValidator::Intermediate : QValidator::Acceptable;
}

void NumberBox::fixup(QString& input) const {
    qlonglong number = 0;
    if (!ParseNumber(input.trimmed(), number)) {
        return;  // no number: no bound stands in for one
    }
    int pos = 0;
    QString copy = input;
    if (validate(copy, pos) != QValidator::Acceptable) {
        input = QString::number(minimum());
    }
}

int NumberBox::valueFromText(const QString& text) const {
    qlonglong value = 0;
    if (!ParseNumber(text.trimmed(), value)) {
        return minimum();
    }
    return static_cast<int>(std::clamp<qlonglong>(value, minimum(), maximum()));
}

}  // namespace daskel::configuration::gui
