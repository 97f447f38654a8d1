// What the polling worker hands to the window: the records it read from one log file since
// the last scan, parsed, with their texts in UTF-8.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handler/log/LogFormat.h"

namespace daskel::monitor {

enum class LogKind : uint8_t { Operations, Errors };

// Where a record begins: its file (by date and rotation number, the order the files are
// written in) and the offset in that file.
struct LogPosition {
    handler::LogFileDate file;
    uint64_t offset = 0;
    auto operator<=>(const LogPosition&) const = default;
};

struct BatchRecord {
    // LogDateTime::Seconds() of its stamp; a line without a stamp of its own takes the time
    // of the record before it in the file (the file's day at 00:00:00 when there is none).
    int64_t time = 0;
    uint64_t offset = 0;  // where it begins in the batch's file
    size_t textAt = 0;
    size_t textLength = 0;
    bool success = false;  // operations records only
    bool stamped = true;   // its line begins with a time stamp of its own
    // An operations line that is not a record of the profile (another profile's record,
    // another result word, anything else of four fields): a failure whose text is the line.
    bool foreign = false;
};

struct RecordBatch {
    size_t profile = 0;
    LogKind kind = LogKind::Operations;
    handler::LogFileDate file;  // the date and number of the file read
    // Lines that continue the last record handed over before (a record's later lines that
    // were not yet written when it was read), joined by '\n'. Errors logs only.
    std::string continuation;
    // The records in file order. An operations record's text is its message, an errors
    // record's everything after its time stamp; the lines that continue an errors record
    // follow after '\n'.
    std::vector<BatchRecord> records;
    std::string text;

    std::string_view TextOf(const BatchRecord& record) const {
        return std::string_view(text).substr(record.textAt, record.textLength);
    }
    LogPosition PositionOf(const BatchRecord& record) const { return {file, record.offset}; }
    bool Empty() const { return records.empty() && continuation.empty(); }
};

}  // namespace daskel::monitor
