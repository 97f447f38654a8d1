// The rows of one record list (a profile's operations or errors), kept compact so that
// hundreds of thousands of them cost little more than their text: a time, a place in the
// log, a few flags and a place in a text arena per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/core/RecordBatch.h"

namespace daskel::monitor {

// What an acknowledgement keeps of a list: the time texts ("HH:MM:SS DD/MM/YYYY") of its
// first and last rows, and where in the logs those rows begin (PositionText); all empty for
// an empty list.
struct AcknowledgedRange {
    std::string first;
    std::string last;
    std::string firstPosition;
    std::string lastPosition;
    bool operator==(const AcknowledgedRange&) const = default;
};

// "<YYYY.MM.DD[.NN]> <offset>": the date part of the file's name and the offset in it.
std::string PositionText(const LogPosition& position);
std::optional<LogPosition> ParsePosition(std::string_view text);

class RecordStore {
  public:
    struct Row {
        int64_t time = 0;
        uint64_t offset = 0;  // where the record begins in its file
        uint64_t length = 0;  // of its text
        // Where its text begins in its chunk: a chunk of many texts is a megabyte or two, and a
        // long text has one of its own.
        uint32_t at = 0;
        uint32_t chunk = 0;
        uint32_t file = 0;  // in files_
        bool success = false;
        bool acknowledged = false;
        bool stamped = true;
        bool foreign = false;
    };

    // From the profile's stored acknowledgement: the rows before its first row are not
    // added again and those up to its last row are added as acknowledged. Where the range
    // names positions, they decide (a record at or before the last row's place, and no later
    // than its time); a range of times alone decides by the second, as it was written before
    // positions were kept. A range whose times do not both parse sets no bounds.
    void Restore(const AcknowledgedRange& range);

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
    // "HH:MM:SS DD/MM/YYYY" of the row's record (of the record before it for a line without
    // a stamp of its own).
    std::string TimeText(size_t row) const;
    LogPosition PositionOf(size_t row) const;
    size_t AcknowledgedRows() const { return acknowledgedRows_; }

    // Marks every row as seen. When rows were added since the last acknowledgement, the
    // rows acknowledged before are removed first. Returns the range to store.
    AcknowledgedRange Acknowledge();

  private:
    struct Bound {
        int64_t time = 0;
        std::optional<LogPosition> position;
    };

    void AppendText(Row& row, std::string_view text);
    uint32_t FileIndex(const handler::LogFileDate& file);
    bool Hidden(int64_t time, const LogPosition& position) const;
    bool Acknowledged(int64_t time, const LogPosition& position) const;

    std::vector<Row> rows_;
    std::vector<std::string> chunks_;
    std::vector<handler::LogFileDate> files_;
    size_t acknowledgedRows_ = 0;
    bool lastRecordShown_ = false;
    std::optional<Bound> first_;
    std::optional<Bound> last_;
};

// The profile an operations row names: the record's own profile field (its text after the
// first blank, as the list shows it) for a line that is not a record of the page's profile.
std::string_view ForeignProfileText(std::string_view line);

// The errors row of an operations row: among the errors records of its second, the one whose
// place matches the place of its failure among that second's failed operations (each failure
// writes one of each, in order); else the first errors row of that second; -1 when none.
long FindErrorRow(const RecordStore& operations, size_t operationRow, const RecordStore& errors);

}  // namespace daskel::monitor
