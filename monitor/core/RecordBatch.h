// What the polling worker hands to the window: the records it read from one log file since
// the last scan, parsed, with their texts in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace daskel::monitor {

enum class LogKind : uint8_t { Operations, Errors };

struct BatchRecord {
    int64_t time = 0;  // LogDateTime::Seconds() of its stamp
    uint32_t textAt = 0;
    uint32_t textLength = 0;
    bool success = false;  // operations records only
};

struct RecordBatch {
    size_t profile = 0;
    LogKind kind = LogKind::Operations;
    // Lines that continue the last record handed over before (a record's later lines that
    // were not yet written when it was read), joined by '\n'.
    std::string continuation;
    // The records in file order. An operations record's text is its message, an errors
    // record's everything after its time stamp; the lines that continue them follow after
    // '\n'.
    std::vector<BatchRecord> records;
    std::string text;

    std::string_view TextOf(const BatchRecord& record) const {
        return std::string_view(text).substr(record.textAt, record.textLength);
    }
    bool Empty() const { return records.empty() && continuation.empty(); }
};

}  // namespace daskel::monitor
