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

// A batch is handed over at the end of its file, or once its texts reach this size. Its
// text becomes a piece of the record list as it is, so it is given room for the record
// that crosses the size up front: memory reserved but never written costs nothing.
constexpr size_t kBatchText = size_t{2} << 20;
constexpr size_t kBatchRoom = kBatchText + (size_t{1} << 20);
// How much of a file's start, and of what comes before the place reached, is kept to know
// the file again.
constexpr size_t kHeadBytes = 1024;
constexpr size_t kTailBytes = 64;

bool DayBefore(const LogFileDate& a, const LogFileDate& b) {
    return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

LogFileDate DayOf(const LogFileDate& date) {
    return {date.year, date.month, date.day, 0};
}

int64_t DayStart(const LogFileDate& date) {
    return handler::LogDateTime{date.year, date.month, date.day, 0, 0, 0}.Seconds();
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

// Split at " | " at most three times, a line has four fields or fewer.
bool HasFourFields(std::string_view line) {
    size_t at = 0;
    for (int found = 0; found < 3; ++found) {
        at = line.find(handler::kLogFieldSeparator, at);
        if (at == std::string_view::npos) {
            return false;
        }
        at += handler::kLogFieldSeparator.size();
    }
    return true;
}

// A batch with room for the texts of `bytes` more of the file, at most a full batch's.
RecordBatch NewBatch(size_t profile, LogKind kind, const LogFileDate& file, uint64_t bytes) {
    RecordBatch batch;
    batch.profile = profile;
    batch.kind = kind;
    batch.file = file;
    batch.text.reserve(static_cast<size_t>(std::min<uint64_t>(kBatchRoom, bytes + 4096)));
    return batch;
}

}  // namespace

// The lines of one read of one file become records of its batches.
class LogPoller::FileRead : public LineReader::Sink {
  public:
    FileRead(size_t profile, LogKind kind, ProfileState& state, TrackedFile& file,
             const DeliverBatch& deliver)
        : kind_(kind),
          profileField_(state.profileField),
          page_(state.page),
          file_(file),
          deliver_(deliver),
          batch_(NewBatch(profile, kind, file.date,
                          file.size - std::min(file.size, file.place.offset))) {}

    bool Line(std::string_view raw, uint64_t offset) override {
        std::string scratch;
        return Add(Decoded(raw, scratch), offset, nullptr);
    }

    bool LongLine(std::string&& raw, uint64_t offset) override {
        std::string scratch;
        const std::string_view line = Decoded(raw, scratch);
        return Add(line, offset, line.data() == raw.data() ? &raw : &scratch);
    }

    // Hands over what is left.
    bool Finish() { return batch_.Empty() || Deliver(); }

  private:
    // Log text is UTF-8. A line that is not was written on the other platform, in one of
    // the editions' Windows code pages: the edition's own, unless only the other one makes
    // a record of it. The page that made a record of the profile's operations is kept for
    // the rest of its lines.
    std::string_view Decoded(std::string_view raw, std::string& scratch) {
        if (IsAscii(raw) || platform::IsValidUtf8(raw)) {
            return raw;
        }
        using platform::CodePage;
        const CodePage own = platform::CurrentEdition() == platform::Edition::Russian
                                 ? CodePage::Cp1251
                                 : CodePage::Cp1252;
        if (!page_) {
            for (CodePage page :
                 {own, own == CodePage::Cp1251 ? CodePage::Cp1252 : CodePage::Cp1251}) {
                scratch = platform::DecodeCodePage(raw, page);
                if (GivesRecord(scratch)) {
                    if (kind_ == LogKind::Operations) {
                        page_ = page;
                    }
                    return scratch;
                }
            }
        }
        scratch = platform::DecodeCodePage(raw, page_.value_or(own));
        return scratch;
    }

    bool GivesRecord(std::string_view line) const {
        if (kind_ == LogKind::Operations) {
            return handler::ParseOperationsRecordStart(line, profileField_).has_value();
        }
        const auto start = handler::ParseErrorsRecordStart(line);
        return start && handler::IsWrittenErrorsRecordText(start->text);
    }

    // One line of the file. owned, when given, holds the line (a long one): its text may
    // become a batch's as it is.
    bool Add(std::string_view line, uint64_t offset, std::string* owned) {
        BatchRecord record;
        record.offset = offset;
        std::string_view text;
        if (kind_ == LogKind::Operations) {
            // Every line of four fields is a row: a record of the profile, or a failure that
            // shows the line as it stands. Shorter lines are passed over.
            if (const auto start = handler::ParseOperationsRecordStart(line, profileField_)) {
                record.time = start->time.Seconds();
                record.success = start->success;
                text = start->message;
            } else if (HasFourFields(line)) {
                const auto time = handler::ParseLogDateTime(
                    line.substr(0, line.find(handler::kLogFieldSeparator)));
                record.stamped = time.has_value();
                record.time = time ? time->Seconds() : file_.lastTime;
                record.foreign = true;
                text = line;
            } else {
                return true;
            }
        } else if (const auto start = handler::ParseErrorsRecordStart(line)) {
            // A record begins at every stamped line; the lines up to the next belong to it.
            record.time = start->time.Seconds();
            text = start->text;
            file_.inRecord = true;
        } else {
            return !file_.inRecord || Continue(line);
        }
        if (record.stamped) {
            file_.lastTime = record.time;
        }
        record.textLength = text.size();
        if (owned != nullptr) {
            // A long line is a batch of its own, its text not copied.
            if (!batch_.Empty() && !Deliver()) {
                return false;
            }
            record.textAt = static_cast<size_t>(text.data() - owned->data());
            batch_.text = std::move(*owned);
            batch_.records.push_back(record);
            return Deliver();
        }
        record.textAt = batch_.text.size();
        batch_.text += text;
        batch_.records.push_back(record);
        return batch_.text.size() < kBatchText || Deliver();
    }

    // A line that continues the errors record before it (in this batch, or the one handed
    // over last).
    bool Continue(std::string_view line) {
        if (batch_.records.empty()) {
            if (!batch_.continuation.empty()) {
                batch_.continuation += '\n';
            }
            batch_.continuation += line;
            return true;
        }
        batch_.text += '\n';
        batch_.text += line;
        batch_.records.back().textLength += line.size() + 1;
        return batch_.text.size() < kBatchText || Deliver();
    }

    bool Deliver() {
        RecordBatch next = NewBatch(batch_.profile, kind_, file_.date,
                                    file_.size - std::min(file_.size, file_.place.offset));
        std::swap(next, batch_);
        return deliver_(std::move(next));
    }

    LogKind kind_;
    std::string_view profileField_;
    std::optional<platform::CodePage>& page_;
    TrackedFile& file_;
    const DeliverBatch& deliver_;
    RecordBatch batch_;
};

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
            file.lastTime = DayStart(entry->date);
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

bool LogPoller::SameFile(int fd, const struct stat& st, TrackedFile& file) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (st.st_dev != file.device || st.st_ino != file.inode || size < file.place.offset) {
        return false;
    }
    if (size < file.place.searched) {
        // A line not yet ended was cut back (the writer takes back a record it could not
        // finish): its end is looked for again.
        file.place.searched = file.place.offset;
    }
    std::string bytes;
    return LineReader::ReadAt(fd, 0, file.head.size(), bytes) && bytes == file.head &&
           LineReader::ReadAt(fd, file.place.offset - file.tail.size(), file.tail.size(), bytes) &&
           bytes == file.tail;
}

void LogPoller::RememberBytes(int fd, TrackedFile& file) {
    // Of the lines read only: what follows may still be taken back.
    const uint64_t head = std::min<uint64_t>(kHeadBytes, file.place.offset);
    if (file.head.size() < head && !LineReader::ReadAt(fd, 0, head, file.head)) {
        file.head.clear();
    }
    const uint64_t tail = std::min<uint64_t>(kTailBytes, file.place.offset);
    if (!LineReader::ReadAt(fd, file.place.offset - tail, tail, file.tail)) {
        file.tail.clear();
    }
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
    if (file.modified >= 0 && !SameFile(fd.Get(), st, file)) {
        // Another file under the name, or this one cut short or written anew in place
        // (copied away and emptied, say): it is read from its start.
        file.place = {};
        file.head.clear();
        file.tail.clear();
        file.inRecord = false;
        file.lastTime = DayStart(file.date);
    }
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.modified = Nanoseconds(st.st_mtim);
    file.size = static_cast<uint64_t>(st.st_size);
    file.reported = false;

    FileRead read(profile, state.kind, states_[profile], file, deliver);
    switch (reader_.Read(fd.Get(), file.place, read)) {
        case LineReader::Result::Stopped:
            return false;
        case LineReader::Result::Failed:
            file.modified = -1;  // read again at the next scan
            break;
        case LineReader::Result::End:
            break;
    }
    RememberBytes(fd.Get(), file);
    return read.Finish();
}

}  // namespace daskel::monitor
