#include "monitor/core/RecordStore.h"

#include "handler/log/LogFormat.h"

namespace daskel::monitor {

namespace {

// Texts go into chunks of about this size; a longer text gets one of its own.
constexpr size_t kChunkSize = size_t{1} << 20;

}  // namespace

void RecordStore::SetBounds(std::optional<int64_t> shownAfter,
                            std::optional<int64_t> acknowledgedUntil) {
    shownAfter_ = shownAfter;
    acknowledgedUntil_ = acknowledgedUntil;
}

void RecordStore::AppendText(Row& row, std::string_view text) {
    if (chunks_.empty() || chunks_.back().size() + text.size() > kChunkSize) {
        chunks_.emplace_back().reserve(text.size() > kChunkSize ? text.size() : kChunkSize);
    }
    std::string& chunk = chunks_.back();
    row.chunk = static_cast<uint32_t>(chunks_.size() - 1);
    row.at = static_cast<uint32_t>(chunk.size());
    row.length = static_cast<uint32_t>(text.size());
    chunk += text;
}

RecordStore::Added RecordStore::Add(RecordBatch&& batch) {
    Added added;
    if (!batch.continuation.empty() && lastRecordShown_ && !rows_.empty()) {
        // The last row's text ends its chunk: the lines that continue it go right after.
        Row& last = rows_.back();
        std::string& chunk = chunks_[last.chunk];
        if (last.chunk + 1 == chunks_.size() && last.at + last.length == chunk.size()) {
            chunk += '\n';
            chunk += batch.continuation;
            last.length += static_cast<uint32_t>(batch.continuation.size() + 1);
        } else {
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
    for (const BatchRecord& record : batch.records) {
        lastRecordShown_ = !shownAfter_ || record.time > *shownAfter_;
        if (!lastRecordShown_) {
            continue;
        }
        Row row;
        row.time = record.time;
        row.success = record.success;
        row.acknowledged = acknowledgedUntil_ && record.time <= *acknowledgedUntil_;
        if (adopt) {
            row.chunk = adopted;
            row.at = record.textAt;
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

std::string_view RecordStore::Text(size_t row) const {
    const Row& r = rows_[row];
    return std::string_view(chunks_[r.chunk]).substr(r.at, r.length);
}

std::string RecordStore::TimeText(size_t row) const {
    return handler::FormatLogDateTime(handler::LogDateTime::FromSeconds(rows_[row].time));
}

RecordStore::Range RecordStore::Acknowledge() {
    if (rows_.empty()) {
        return {};
    }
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
    return {TimeText(0), TimeText(rows_.size() - 1)};
}

long FindErrorRow(const RecordStore& operations, size_t operationRow, const RecordStore& errors) {
    const int64_t time = operations.At(operationRow).time;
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
        if (handler::BeginsWithCodeText(errors.Text(i)) && ++seen == failure) {
            return static_cast<long>(i);
        }
    }
    return first;
}

}  // namespace daskel::monitor
