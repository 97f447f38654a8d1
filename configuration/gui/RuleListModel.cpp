/*
 * Presents the rules of one profile as a table over the shared configuration model. shown_ holds
 * the positions of the rules that pass the filter; data and setData go from row to position to
 * rule and use the model itself, not a copy. Positions go stale when rules are added, removed or
 * moved, so Refill must follow such a change before a view asks again.
 */
#include "configuration/gui/RuleListModel.h"

#include "configuration/core/RuleList.h"
#include "configuration/gui/GuiSupport.h"

namespace daskel::configuration::gui {

RuleListModel::RuleListModel(ConfigModel& model, QObject* parent)
    : QAbstractTableModel(parent), model_(model) {}

void RuleListModel::SetProfile(size_t profile) {
    profile_ = profile;
    Refill();
}

void RuleListModel::SetFilter(const QString& filter) {
    filter_ = filter;
    Refill();
}

void RuleListModel::Refill() {
    // shown_ may change only between the begin and end calls; the reset makes views drop their
    // selection and old indexes.
    beginResetModel();
    shown_.clear();
    // No profile, or an index past the table's end, leaves the list empty.
    if (profile_ != kNoProfile && profile_ < model_.ProfileTable.size()) {
        shown_ = ShownRules(model_.ProfileTable[profile_], S(filter_));
    }
    endResetModel();
}

int RuleListModel::RowOfRule(size_t position) const {
    for (size_t row = 0; row < shown_.size(); ++row) {
        // With shown_ {2, 5, 7}, position 5 is row 1, while position 3 is filtered out and gives
        // -1.
        if (shown_[row] == position) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

int RuleListModel::rowCount(const QModelIndex& parent) const {
    // A table has no child rows, so a valid parent counts none.
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int RuleListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kRuleColumnCount;
}

QVariant RuleListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const size_t position = RulePosition(index.row());
    // profile_ needs no test here: a row exists only if Refill found the profile in the table.
    const RuleSettings& rule = model_.ProfileTable[profile_].Rules[position];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        return Q(RuleCellText(rule, position, index.column()));
    }
    if (role == Qt::CheckStateRole && index.column() == kColumnNumber) {
        return rule.IsOn != 0 ? Qt::Checked : Qt::Unchecked;
    }
    return {};
}

QVariant RuleListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The tip shows a title that its column's share of the width cuts.
    if (orientation == Qt::Horizontal && (role == Qt::DisplayRole || role == Qt::ToolTipRole)) {
        return Q(ColumnTitle(section));
    }
    return {};
}

Qt::ItemFlags RuleListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.column() == kColumnNumber) {
        flags |= Qt::ItemIsUserCheckable;
    }
    return flags;
}

bool RuleListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole || index.column() != kColumnNumber) {
        return false;
    }
    RuleSettings& rule = model_.ProfileTable[profile_].Rules[RulePosition(index.row())];
    const int32_t isOn = value.toInt() == Qt::Checked ? 1 : 0;
    // Setting the state a rule already has does not mark the model changed.
    if (rule.IsOn != isOn) {
        rule.IsOn = isOn;
        model_.Changed = 1;
    }
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

}  // namespace daskel::configuration::gui
