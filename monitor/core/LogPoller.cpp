#include "monitor/core/LogPoller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::monitor {

namespace fs = std::filesystem;
using handler::LogFileDate;

namespace {

constexpr size_t kReadChunk = size_t{4} << 20;
// A batch is handed over at the end of its file, or once its texts reach this size. Its
// text becomes a piece of the record list as it is, so it is given room for the record
// that crosses the size up front: memory reserved but never written costs nothing.
constexpr size_t kBatchText = size_t{2} << 20;
constexpr size_t kBatchRoom = kBatchText + (size_t{1} << 20);

bool DayBefore(const LogFileDate& a, const LogFileDate& b) {
    return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

LogFileDate DayOf(const LogFileDate& date) {
    return {date.year, date.month, date.day, 0};
}

int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether every byte is below 0x80, eight at a time.
bool IsAscii(std::string_view text) {
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    for (; i < text.size(); ++i) {
        high |= static_cast<unsigned char>(text[i]);
    }
    return (high & 0x8080808080808080ULL) == 0;
}

// Log text is UTF-8; a line that is not (a log of the other platform) is read in the
// edition's Windows code page.
std::string_view Decoded(std::string_view line, std::string& scratch) {
    if (IsAscii(line) || platform::IsValidUtf8(line)) {
        return line;
    }
    scratch = platform::DecodeLegacyText(line);
    return scratch;
}

// A batch with room for the texts of `bytes` more of the file, at most a full batch's.
RecordBatch NewBatch(size_t profile, LogKind kind, uint64_t bytes) {
    RecordBatch batch;
    batch.profile = profile;
    batch.kind = kind;
    batch.text.reserve(static_cast<size_t>(std::min<uint64_t>(kBatchRoom, bytes + 4096)));
    return batch;
}

// Adds one line of a file to the batch: a record's first line begins a record, any other
// line continues the record before it (in this batch, or the one handed over last); lines
// before the file's first record belong to none.
void AddLine(std::string_view raw, bool& inRecord, std::string_view profileField,
             RecordBatch& batch, std::string& scratch) {
    const std::string_view line = Decoded(raw, scratch);
    auto begin = [&](const handler::LogDateTime& time, bool success, std::string_view text) {
        batch.records.push_back({time.Seconds(), static_cast<uint32_t>(batch.text.size()),
                                 static_cast<uint32_t>(text.size()), success});
        batch.text += text;
        inRecord = true;
    };
    if (batch.kind == LogKind::Operations) {
        if (const auto start = handler::ParseOperationsRecordStart(line, profileField)) {
            begin(start->time, start->success, start->message);
            return;
        }
    } else if (const auto start = handler::ParseErrorsRecordStart(line)) {
        begin(start->time, false, start->text);
        return;
    }
    if (!inRecord) {
        return;
    }
    if (batch.records.empty()) {
        if (!batch.continuation.empty()) {
            batch.continuation += '\n';
        }
        batch.continuation += line;
        return;
    }
    batch.text += '\n';
    batch.text += line;
    batch.records.back().textLength += static_cast<uint32_t>(line.size() + 1);
}

}  // namespace

LogPoller::LogPoller(fs::path folder, std::vector<std::string> profiles)
    : folder_(std::move(folder)), profiles_(std::move(profiles)) {
    states_.resize(profiles_.size());
    for (size_t p = 0; p < profiles_.size(); ++p) {
        ProfileState& state = states_[p];
        state.profileField = platform::EscapeControls(profiles_[p]);
        const std::string bases[2] = {profiles_[p], handler::ErrorsLogBaseName(profiles_[p])};
        for (int k = 0; k < 2; ++k) {
            state.kinds[k].kind = k == 0 ? LogKind::Operations : LogKind::Errors;
            state.kinds[k].base = bases[k];
            state.kinds[k].pattern = LogFilePattern(folder_, bases[k]);
        }
    }
}

bool LogPoller::Scan(const DeliverBatch& deliver, const ReportProblem& report) {
    if (const uint32_t rc = ListLogFiles(folder_, entries_)) {
        // Once until the folder can be listed again, not at every scan.
        if (!listingReported_) {
            listingReported_ = true;
            report({rc, TextId::SearchFilesByTemplate, LogFilePattern(folder_, "*")});
        }
        return true;
    }
    listingReported_ = false;

    std::unordered_map<std::string_view, std::vector<const LogFileEntry*>> byBase;
    for (const auto& entry : entries_) {
        byBase[entry.base].push_back(&entry);
    }
    const std::tm now = platform::LocalTime(platform::CurrentClock().Now());
    const LogFileDate today{now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, 0};
    // Names dated after today are not the current logs (the handler never writes them).
    auto current = [&](const std::string& base) {
        std::vector<const LogFileEntry*> names;
        if (const auto it = byBase.find(base); it != byBase.end()) {
            for (const LogFileEntry* entry : it->second) {
                if (!DayBefore(today, entry->date)) {
                    names.push_back(entry);
                }
            }
        }
        return names;
    };

    for (size_t p = 0; p < states_.size(); ++p) {
        ProfileState& state = states_[p];
        std::vector<const LogFileEntry*> names[2] = {current(state.kinds[0].base),
                                                     current(state.kinds[1].base)};
        const int missing = names[0].empty() ? 0 : names[1].empty() ? 1 : -1;
        if (missing >= 0) {
            if (!state.missingReported) {
                state.missingReported = true;
                report({2, TextId::SearchFilesByTemplate, state.kinds[missing].pattern});
            }
            continue;
        }
        state.missingReported = false;
        for (int k = 0; k < 2; ++k) {
            if (!ScanKind(p, state.kinds[k], names[k], deliver, report)) {
                return false;
            }
        }
    }
    return true;
}

bool LogPoller::ScanKind(size_t profile, KindState& state,
                         const std::vector<const LogFileEntry*>& names, const DeliverBatch& deliver,
                         const ReportProblem& report) {
    LogFileDate newest = DayOf(names.front()->date);
    for (const LogFileEntry* entry : names) {
        if (DayBefore(newest, entry->date)) {
            newest = DayOf(entry->date);
        }
    }
    if (!state.hasDay || DayBefore(state.day, newest)) {
        // A new day: the previous day's files may have got their last records since the
        // last scan; they come first.
        for (TrackedFile& file : state.files) {
            if (!ReadFile(profile, state, file, deliver, report)) {
                return false;
            }
        }
        state.files.clear();
        state.day = newest;
        state.hasDay = true;
    }
    for (const LogFileEntry* entry : names) {
        if (!entry->date.SameDay(state.day)) {
            continue;
        }
        const auto at = std::lower_bound(
            state.files.begin(), state.files.end(), entry->date,
            [](const TrackedFile& file, const LogFileDate& date) { return file.date < date; });
        if (at == state.files.end() || at->date != entry->date) {
            TrackedFile file;
            file.name = entry->name;
            file.date = entry->date;
            state.files.insert(at, std::move(file));
        }
    }
    for (TrackedFile& file : state.files) {
        if (!ReadFile(profile, state, file, deliver, report)) {
            return false;
        }
    }
    return true;
}

bool LogPoller::ReadFile(size_t profile, const KindState& state, TrackedFile& file,
                         const DeliverBatch& deliver, const ReportProblem& report) {
    const fs::path path = folder_ / file.name;
    auto fail = [&](TextId action, int err) {
        // A file removed meanwhile is no failure; any other is told once.
        if (err != ENOENT && !file.reported) {
            file.reported = true;
            report({platform::WindowsCodeFromErrno(err), action, path.string()});
        }
        return true;
    };
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return fail(TextId::GetLastModifyTime, errno);
    }
    if (st.st_dev == file.device && st.st_ino == file.inode &&
        Nanoseconds(st.st_mtim) == file.modified &&
        static_cast<uint64_t>(st.st_size) == file.size) {
        return true;
    }
    platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        return fail(TextId::OpeningFile, errno);
    }
    if (fstat(fd.Get(), &st) != 0) {
        return fail(TextId::GetLastModifyTime, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return true;
    }
    if (file.modified >= 0 && (st.st_dev != file.device || st.st_ino != file.inode ||
                               static_cast<uint64_t>(st.st_size) < file.offset)) {
        // Another file under the name, or one cut short: it is read from its start.
        file.offset = 0;
        file.inRecord = false;
    }
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.modified = Nanoseconds(st.st_mtim);
    file.size = static_cast<uint64_t>(st.st_size);
    file.reported = false;

    const std::string_view profileField = states_[profile].profileField;
    RecordBatch batch = NewBatch(profile, state.kind, file.size - file.offset);
    std::string scratch;
    size_t kept = 0;  // bytes of an unfinished line at the buffer's start
    for (;;) {
        if (buffer_.size() < kept + kReadChunk) {
            // A line longer than a chunk: the buffer grows to hold it and the next chunk.
            auto larger = std::make_unique_for_overwrite<char[]>(kept + kReadChunk);
            if (kept > 0) {
                std::memcpy(larger.get(), buffer_.data(), kept);
            }
            buffer_ = {std::move(larger), kept + kReadChunk};
        }
        char* data = buffer_.data();
        const ssize_t got =
            pread(fd.Get(), data + kept, kReadChunk, static_cast<off_t>(file.offset + kept));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got < 0) {
                // Read again at the next scan.
                file.modified = -1;
            }
            break;
        }
        const char* end = data + kept + static_cast<size_t>(got);
        const char* start = data;
        for (const char* from = data + kept;;) {
            const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end - from));
            if (lf == nullptr) {
                break;
            }
            std::string_view line(start, static_cast<size_t>(lf - start));
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            AddLine(line, file.inRecord, profileField, batch, scratch);
            start = from = lf + 1;
        }
        // What follows the last line end is a line not yet complete: it waits.
        kept = static_cast<size_t>(end - start);
        std::memmove(data, start, kept);
        file.offset += static_cast<uint64_t>(start - data);
        if (batch.text.size() >= kBatchText) {
            if (!deliver(std::move(batch))) {
                return false;
            }
            batch = NewBatch(profile, state.kind, file.size - std::min(file.size, file.offset));
        }
    }
    return batch.Empty() || deliver(std::move(batch));
}

}  // namespace daskel::monitor
