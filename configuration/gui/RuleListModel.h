// The rule list of the open profile: one row per shown rule (a rule with an operation whose
// description holds the filter), nine columns, the first one checkable for "Is on". A row
// knows its rule by position, so commands act on the rule a row shows whatever the filter.
#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "configuration/core/ConfigModel.h"

namespace daskel::configuration::gui {

class RuleListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    RuleListModel(ConfigModel& model, QObject* parent = nullptr);

    // The profile shown (kNoProfile: none) and the description filter; both refill.
    void SetProfile(size_t profile);
    void SetFilter(const QString& filter);
    // Shows the rules again after the profile's rules changed.
    void Refill();

    // Position of the rule a row shows.
    size_t RulePosition(int row) const { return shown_.at(static_cast<size_t>(row)); }
    // Row of the rule at a position, -1 when it has none.
    int RowOfRule(size_t position) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // A check box switches its rule on or off at once and marks the model changed.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  private:
    ConfigModel& model_;
    size_t profile_ = kNoProfile;
    QString filter_;
    std::vector<size_t> shown_;
};

}  // namespace daskel::configuration::gui
