// The rows of one record list (a profile's operations or errors), kept compact so that
// hundreds of thousands of them cost little more than their text: a time, a few flags and
// a place in a text arena per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/core/RecordBatch.h"

namespace daskel::monitor {

class RecordStore {
  public:
    struct Row {
        int64_t time = 0;
        uint32_t chunk = 0;
        uint32_t at = 0;
        uint32_t length = 0;
        bool success = false;
        bool acknowledged = false;
    };

    // Records at or before shownAfter are not added; those at or before acknowledgedUntil
    // are added as acknowledged (both from the profile's stored acknowledgement).
    void SetBounds(std::optional<int64_t> shownAfter, std::optional<int64_t> acknowledgedUntil);

    struct Added {
        size_t rows = 0;           // appended at the end
        size_t newFailures = 0;    // failed operations not acknowledged
        bool lastRowGrew = false;  // the batch's continuation went to the last row
    };
    // Takes the batch's text: a large one becomes a piece of the list as it is.
    Added Add(RecordBatch&& batch);

    size_t Count() const { return rows_.size(); }
    const Row& At(size_t row) const { return rows_[row]; }
    std::string_view Text(size_t row) const;
    // "HH:MM:SS DD/MM/YYYY" of the row's record, as the log wrote it.
    std::string TimeText(size_t row) const;
    size_t AcknowledgedRows() const { return acknowledgedRows_; }

    // Marks every row as seen. When rows were added since the last acknowledgement, the
    // rows acknowledged before are removed first. Returns the time texts of the first and
    // the last row (empty for an empty list).
    struct Range {
        std::string first;
        std::string last;
    };
    Range Acknowledge();

  private:
    void AppendText(Row& row, std::string_view text);

    std::vector<Row> rows_;
    std::vector<std::string> chunks_;
    size_t acknowledgedRows_ = 0;
    bool lastRecordShown_ = false;
    std::optional<int64_t> shownAfter_;
    std::optional<int64_t> acknowledgedUntil_;
};

// The errors row of an operations row: among the errors records of its second, the one whose
// place matches the place of its failure among that second's failed operations (each failure
// writes one of each, in order); else the first errors row of that second; -1 when none.
long FindErrorRow(const RecordStore& operations, size_t operationRow, const RecordStore& errors);

}  // namespace daskel::monitor
