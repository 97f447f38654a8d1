#include "configuration/gui/NumberBox.h"

#include <QRegularExpression>
#include <algorithm>
#include <climits>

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

int NumberBox::Value() {
    interpretText();
    return value();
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
