/*
 * Keeps the rows of one list and decides, for each record handed in, whether it is dropped, shown
 * as new or shown as already acknowledged. Restore sets the two bounds that Hidden and
 * Acknowledged compare with, so it has to run before the Add calls it should affect. Add puts
 * texts into chunks_ and rows into rows_, where a row holds only indexes into chunks_ and files_.
 * Acknowledge removes the rows seen earlier once newer ones have come, and returns a range in the
 * form that Restore reads back.
 */
#include "monitor/core/RecordStore.h"

#include "handler/log/LogFormat.h"

namespace daskel::monitor {

namespace {

// Texts go into chunks of about this size; a longer text gets one of its own.
constexpr size_t kChunkSize = size_t{1} << 20;

}  // namespace

std::string PositionText(const LogPosition& position) {
    const std::string name = handler::MakeLogFileName(position.file, "");
    return name.substr(0, name.find(' ')) + " " + std::to_string(position.offset);
}

std::optional<LogPosition> ParsePosition(std::string_view text) {
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    // The date part read as a file name's, so that it means what the name means.
    const auto name = handler::ParseAnyLogFileName(std::string(text.substr(0, blank)) + " x.txt");
    const std::string_view digits = text.substr(blank + 1);
    uint64_t offset = 0;
    // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the sum below cannot
    // overflow.
    if (!name || digits.empty() || digits.size() > 19) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        offset = offset * 10 + static_cast<uint64_t>(c - '0');
    }
    return LogPosition{name->date, offset};
}

void RecordStore::Restore(const AcknowledgedRange& range) {
    first_.reset();
    last_.reset();
    const auto first = handler::ParseLogDateTime(range.first);
    const auto last = handler::ParseLogDateTime(range.last);
    if (!first || !last) {
        return;
    }
    first_ = Bound{first->Seconds(), ParsePosition(range.firstPosition)};
    last_ = Bound{last->Seconds(), ParsePosition(range.lastPosition)};
    // Positions count only as a pair: with just one of them readable both are dropped and the
    // times alone decide, so Hidden and Acknowledged follow the same rule.
    if (!first_->position || !last_->position) {
        first_->position.reset();
        last_->position.reset();
    }
}

bool RecordStore::Hidden(int64_t time, const LogPosition& position) const {
    if (!first_) {
        return false;
    }
    if (first_->position) {
        // Before the first row kept at the acknowledgement: removed then. A later record in
        // a place the logs held before (a log written anew) is shown.
        return position < *first_->position && time <= last_->time;
    }
    return time < first_->time;
}

bool RecordStore::Acknowledged(int64_t time, const LogPosition& position) const {
    if (!last_) {
        return false;
    }
    if (last_->position) {
        return position <= *last_->position && time <= last_->time;
    }
    return time <= last_->time;
}

uint32_t RecordStore::FileIndex(const handler::LogFileDate& file) {
    // Searched from the end, where the file added last is found at once. Entries are not removed,
    // so the indexes held by rows stay valid.
    for (size_t i = files_.size(); i-- > 0;) {
        if (files_[i] == file) {
            return static_cast<uint32_t>(i);
        }
    }
    files_.push_back(file);
    return static_cast<uint32_t>(files_.size() - 1);
}

void RecordStore::AppendText(Row& row, std::string_view text) {
    // A text is not split over two chunks, since Text returns a single view. With 1,000,000 bytes
    // in the chunk and 100,000 to come, the sum passes 1,048,576 and a new chunk begins.
    if (chunks_.empty() || chunks_.back().size() + text.size() > kChunkSize) {
        chunks_.emplace_back().reserve(text.size() > kChunkSize ? text.size() : kChunkSize);
    }
    std::string& chunk = chunks_.back();
    row.chunk = static_cast<uint32_t>(chunks_.size() - 1);
    row.at = static_cast<uint32_t>(chunk.size());
    row.length = text.size();
    chunk += text;
}

RecordStore::Added RecordStore::Add(RecordBatch&& batch) {
    Added added;
    // Done before the new records are added and before the batch's text is adopted: rows_.back()
    // must still be the record these lines belong to. Where that record was hidden, its
    // continuation is dropped as well.
    if (!batch.continuation.empty() && lastRecordShown_ && !rows_.empty()) {
        // The last row's text ends its chunk: the lines that continue it go right after.
        Row& last = rows_.back();
        std::string& chunk = chunks_[last.chunk];
        if (last.chunk + 1 == chunks_.size() && last.at + last.length == chunk.size()) {
            chunk += '\n';
            chunk += batch.continuation;
            last.length += batch.continuation.size() + 1;
        } else {
            // The row's text can no longer grow in place, so the whole of it is written again at
            // the end of the arena; the old copy stays until Acknowledge rebuilds the chunks.
            std::string text(Text(rows_.size() - 1));
            text += '\n';
            text += batch.continuation;
            AppendText(last, text);
        }
        added.lastRowGrew = true;
    }
    // A large batch's text is kept as it came (no copy, and memory it reserved but never
    // wrote is never touched); small ones are copied into the current chunk, so that years
    // of small batches do not become as many allocations.
    const bool adopt = batch.text.size() >= kChunkSize / 2;
    if (adopt) {
        chunks_.push_back(std::move(batch.text));
    }
    const auto adopted = static_cast<uint32_t>(chunks_.size() - 1);
    const uint32_t file = batch.records.empty() ? 0 : FileIndex(batch.file);
    for (const BatchRecord& record : batch.records) {
        const LogPosition position = batch.PositionOf(record);
        // Outlives the loop, so that the next batch's continuation knows whether the record it
        // belongs to has a row.
        lastRecordShown_ = !Hidden(record.time, position);
        if (!lastRecordShown_) {
            continue;
        }
        Row row;
        row.time = record.time;
        row.offset = record.offset;
        row.file = file;
        row.success = record.success;
        row.stamped = record.stamped;
        row.foreign = record.foreign;
        row.acknowledged = Acknowledged(record.time, position);
        if (adopt) {
            row.chunk = adopted;
            row.at = static_cast<uint32_t>(record.textAt);
            row.length = record.textLength;
        } else {
            AppendText(row, batch.TextOf(record));
        }
        rows_.push_back(row);
        ++added.rows;
        if (row.acknowledged) {
            ++acknowledgedRows_;
        } else if (batch.kind == LogKind::Operations && !row.success) {
            ++added.newFailures;
        }
    }
    return added;
}

// The view points into a chunk and may dangle after the next Add or Acknowledge; row must be below
// Count().
std::string_view RecordStore::Text(size_t row) const {
    const Row& r = rows_[row];
    return std::string_view(chunks_[r.chunk]).substr(r.at, r.length);
}

std::string RecordStore::TimeText(size_t row) const {
    return handler::FormatLogDateTime(handler::LogDateTime::FromSeconds(rows_[row].time));
}

LogPosition RecordStore::PositionOf(size_t row) const {
    return {files_[rows_[row].file], rows_[row].offset};
}

AcknowledgedRange RecordStore::Acknowledge() {
    if (rows_.empty()) {
        return {};
    }
    // With no row acknowledged there is nothing to remove, and with all of them acknowledged a
    // removal would empty the list. Of 5 rows with 3 acknowledged, 2 stay; a second call straight
    // after keeps both.
    if (acknowledgedRows_ > 0 && acknowledgedRows_ < rows_.size()) {
        // Rows seen at the last acknowledgement give way; the texts of the rest move into
        // fresh chunks, so the removed ones free their memory.
        std::vector<Row> kept;
        std::vector<std::string> oldChunks;
        oldChunks.swap(chunks_);
        for (Row row : rows_) {
            if (row.acknowledged) {
                continue;
            }
            const std::string_view text =
                std::string_view(oldChunks[row.chunk]).substr(row.at, row.length);
            // Overwrites the place held in the row's copy, so the old place had to be read first;
            // the view stays valid because oldChunks lives to the end of this block.
            AppendText(row, text);
            kept.push_back(row);
        }
        rows_.swap(kept);
        rows_.shrink_to_fit();
    }
    for (Row& row : rows_) {
        row.acknowledged = true;
    }
    acknowledgedRows_ = rows_.size();
    const size_t last = rows_.size() - 1;
    return {TimeText(0), TimeText(last), PositionText(PositionOf(0)),
            PositionText(PositionOf(last))};
}

std::string_view ForeignProfileText(std::string_view line) {
    const size_t from = line.find(handler::kLogFieldSeparator);
    if (from == std::string_view::npos) {
        return {};
    }
    std::string_view field = line.substr(from + handler::kLogFieldSeparator.size());
    field = field.substr(0, field.find(handler::kLogFieldSeparator));
    const size_t blank = field.find(' ');
    return blank == std::string_view::npos ? field : field.substr(blank + 1);
}

long FindErrorRow(const RecordStore& operations, size_t operationRow, const RecordStore& errors) {
    const int64_t time = operations.At(operationRow).time;
    // The number of this failure within its second, counted from 1. A successful row gets 0, which
    // seen can't equal once it is raised, so the search then falls back to the first errors row of
    // that second.
    size_t failure = 0;
    for (size_t i = 0; i <= operationRow; ++i) {
        const RecordStore::Row& row = operations.At(i);
        if (row.time == time && !row.success) {
            ++failure;
        }
    }
    if (operations.At(operationRow).success) {
        failure = 0;
    }
    long first = -1;
    size_t seen = 0;
    for (size_t i = 0; i < errors.Count(); ++i) {
        if (errors.At(i).time != time) {
            continue;
        }
        if (first < 0) {
            first = static_cast<long>(i);
        }
        // Only rows that begin with a code text are counted. For the second failure, and errors
        // rows with, without and with such a text, seen goes 1, 1, 2 and the third row is
        // returned.
        if (handler::BeginsWithCodeText(errors.Text(i)) && ++seen == failure) {
            return static_cast<long>(i);
        }
    }
    return first;
}

}  // namespace daskel::monitor
