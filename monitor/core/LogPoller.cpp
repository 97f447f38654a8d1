#include "monitor/core/LogPoller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "platform/Clock.h"
#include "platform/OpenFiles.h"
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

// Whether the text has the shape of a time stamp ("09:05:07 05/03/2024"): its separators where
// a stamp has them. The stamp is read only then.
bool StampShaped(std::string_view text) {
    return text.size() == handler::kLogTimeStampLength && text[2] == ':' && text[5] == ':' &&
           text[8] == ' ' && text[11] == '/' && text[14] == '/';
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
        const std::string_view line = Decoded(raw, scratch);
        decoded_ = line.data() != raw.data();
        return Add(line, offset, nullptr);
    }

    bool LongLine(std::string&& raw, uint64_t offset) override {
        std::string scratch;
        const std::string_view line = Decoded(raw, scratch);
        decoded_ = line.data() != raw.data();
        return Add(line, offset, decoded_ ? &scratch : &raw);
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
    // become a batch's as it is. A line may hold more than one record: a record the handler
    // starts after something left without its line end (a record of its own cut short by a
    // kill, a torn foreign write, zeros a crash left) is a record of its own, with its own
    // time and result.
    bool Add(std::string_view line, uint64_t offset, std::string* owned) {
        for (LineStart start = StartOf(line);;) {
            const size_t at = NextRecordStart(line, start.bodyAt);
            if (at == std::string_view::npos) {
                return AddPiece(line, start, offset, owned);
            }
            // Cut short: its start read again, without what follows.
            const std::string_view piece = line.substr(0, at);
            if (!AddPiece(piece, StartOf(piece), offset, nullptr)) {
                return false;
            }
            // A line read in a code page has no byte offsets of its own: its pieces take its.
            if (!decoded_) {
                offset += at;
            }
            line.remove_prefix(at);
            start = StartOf(line);
        }
    }

    // A line's start as a record of the log (none, when it is not one), and where a record of
    // another write may begin in it at the earliest: after the record's first fields.
    struct LineStart {
        std::optional<handler::OperationsRecordStart> operation;
        std::optional<handler::ErrorsRecordStart> error;
        size_t bodyAt = 1;
    };
    LineStart StartOf(std::string_view line) const {
        LineStart start;
        if (kind_ == LogKind::Operations) {
            start.operation = handler::ParseOperationsRecordStart(line, profileField_);
            if (start.operation) {
                start.bodyAt = static_cast<size_t>(start.operation->message.data() - line.data());
            }
        } else {
            start.error = handler::ParseErrorsRecordStart(line);
            if (start.error) {
                start.bodyAt = static_cast<size_t>(start.error->text.data() - line.data());
            }
        }
        return start;
    }

    // Where the next record of the handler's begins in the line from `from` on; npos when none
    // does. Only the whole start the handler writes counts: a stamp of the file's own day (the
    // handler dates each record by the file it writes it to), " | ", and in the operations log
    // "Profile: " with this profile's name, a result word and " | ", in the errors log one of
    // the forms the handler writes (a code text, a start or stop, an error-folder move, a name
    // taken back). Text in a message that only looks like a record (a stamp and a separator,
    // another profile's record, another day's) stays where it is.
    size_t NextRecordStart(std::string_view line, size_t from) const {
        constexpr size_t kStamp = handler::kLogTimeStampLength;
        constexpr std::string_view kSeparator = handler::kLogFieldSeparator;
        // Looked for by the bar of " | " (rarer than a blank), and the stamp's shape before it
        // is read: a long message costs a pass over its bytes.
        for (size_t bar = line.find('|', from + kStamp + 1); bar != std::string_view::npos;
             bar = line.find('|', bar + 1)) {
            const size_t sep = bar - 1;
            if (line.compare(sep, kSeparator.size(), kSeparator) != 0 ||
                !StampShaped(line.substr(sep - kStamp, kStamp))) {
                continue;
            }
            const std::string_view rest = line.substr(sep - kStamp);
            std::optional<handler::LogDateTime> time;
            if (kind_ == LogKind::Operations) {
                if (const auto start = handler::ParseOperationsRecordStart(rest, profileField_)) {
                    time = start->time;
                }
            } else if (const auto start = handler::ParseErrorsRecordStart(rest);
                       start && handler::IsWrittenErrorsRecordText(start->text)) {
                time = start->time;
            }
            if (time && time->year == file_.date.year && time->month == file_.date.month &&
                time->day == file_.date.day) {
                return sep - kStamp;
            }
        }
        return std::string_view::npos;
    }

    // One record, or a line that is none, of a line.
    bool AddPiece(std::string_view line, const LineStart& start, uint64_t offset,
                  std::string* owned) {
        BatchRecord record;
        record.offset = offset;
        std::string_view text;
        if (kind_ == LogKind::Operations) {
            // Every line of four fields is a row: a record of the profile, or a failure that
            // shows the line as it stands. Shorter lines are passed over.
            if (start.operation) {
                record.time = start.operation->time.Seconds();
                record.success = start.operation->success;
                text = start.operation->message;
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
        } else if (start.error) {
            // A record begins at every stamped line; the lines up to the next belong to it.
            record.time = start.error->time.Seconds();
            text = start.error->text;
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
    bool decoded_ = false;  // the line was read in a code page
};

LogPoller::LogPoller(fs::path folder, std::vector<std::string> profiles)
    : folder_(std::move(folder)), profiles_(std::move(profiles)), watch_(folder_) {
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

LogPoller::KindState* LogPoller::KindOf(std::string_view name, LogFileDate& date) {
    const auto parts = handler::ParseAnyLogFileName(name);
    if (!parts) {
        return nullptr;
    }
    for (ProfileState& state : states_) {
        for (KindState& kind : state.kinds) {
            if (kind.base == parts->base) {
                date = parts->date;
                return &kind;
            }
        }
    }
    return nullptr;
}

bool LogPoller::NoteChanges() {
    bool concerned = false;
    // Each of the kinds' moved files whose name is the given one.
    auto forEachMoved = [&](const std::string& name, const auto& act) {
        for (ProfileState& state : states_) {
            for (KindState& kind : state.kinds) {
                for (auto it = kind.moved.begin(); it != kind.moved.end();) {
                    it = it->name == name ? act(kind.moved, it) : it + 1;
                }
            }
        }
    };
    auto drop = [&](std::vector<MovedFile>& moved, std::vector<MovedFile>::iterator it) {
        concerned = true;
        return moved.erase(it);
    };
    for (FolderChange& change : watch_.Take()) {
        LogFileDate date;
        switch (change.kind) {
            case FolderChange::Kind::Lost:
                // What went where is not known: the timed look finds what it can.
                for (ProfileState& state : states_) {
                    for (KindState& kind : state.kinds) {
                        kind.moved.clear();
                    }
                }
                concerned = true;
                break;
            case FolderChange::Kind::Created:
                concerned = concerned || KindOf(change.from, date) != nullptr;
                break;
            case FolderChange::Kind::Removed:
                forEachMoved(change.from, drop);
                concerned = concerned || KindOf(change.from, date) != nullptr;
                break;
            case FolderChange::Kind::Renamed: {
                // What stood under the new name is gone; the file follows its name.
                if (!change.to.empty()) {
                    forEachMoved(change.to, drop);
                }
                bool followed = false;
                if (!change.from.empty()) {
                    forEachMoved(change.from, [&](std::vector<MovedFile>& moved, auto it) {
                        followed = true;
                        if (change.to.empty()) {
                            return moved.erase(it);  // carried out of the folder
                        }
                        it->name = change.to;
                        return it + 1;
                    });
                }
                KindState* kind = change.from.empty() ? nullptr : KindOf(change.from, date);
                if (!followed && kind != nullptr && !change.to.empty()) {
                    kind->moved.push_back({change.to, change.from, date});
                }
                concerned = concerned || followed || kind != nullptr ||
                            (!change.to.empty() && KindOf(change.to, date) != nullptr);
                break;
            }
        }
    }
    if (concerned) {
        ++changes_;
    }
    return concerned;
}

bool LogPoller::Scan(const DeliverBatch& deliver, const ReportProblem& report) {
    NoteChanges();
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
            // A log renamed away leaves its name empty until its writer makes the next one:
            // what it got meanwhile is read all the same.
            for (KindState& kind : state.kinds) {
                if (!ReadRenamedAway(p, kind, deliver, report)) {
                    return false;
                }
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
    if (!ReadRenamedAway(profile, state, deliver, report)) {
        return false;
    }
    if (!state.hasDay || DayBefore(state.day, newest)) {
        // A new day: the previous day's files may have got their last records since the
        // last scan; they come first.
        for (TrackedFile& file : state.files) {
            if (!ReadFile(profile, state, file, deliver, report)) {
                return false;
            }
        }
        for (TrackedFile& file : state.renamed) {
            file.successorWritten = true;
        }
        if (!ReadRenamed(profile, state, deliver, report)) {
            return false;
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
    // Only the newest file is written: the others need no descriptor kept.
    for (size_t i = 0; i + 1 < state.files.size(); ++i) {
        state.files[i].fd.Reset();
    }
    for (TrackedFile& old : state.renamed) {
        for (const TrackedFile& file : state.files) {
            if (file.name == old.name && file.modified >= 0 && file.size > 0) {
                old.successorWritten = true;
            }
        }
    }
    return true;
}

bool LogPoller::ReadRenamedAway(size_t profile, KindState& state, const DeliverBatch& deliver,
                                const ReportProblem& report) {
    for (TrackedFile& file : state.files) {
        struct stat st {};
        const bool named = file.fd && lstat((folder_ / file.name).c_str(), &st) == 0;
        if (file.fd && !Retire(profile, state, file, named ? &st : nullptr, deliver, report)) {
            return false;
        }
    }
    return AdoptMoved(profile, state, deliver, report);
}

bool LogPoller::AdoptMoved(size_t profile, KindState& state, const DeliverBatch& deliver,
                           const ReportProblem& report) {
    while (!state.moved.empty()) {
        const MovedFile moved = state.moved.front();
        platform::UniqueFd fd(
            open((folder_ / moved.name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // Renamed again before it was opened: what the name gave may be another file.
        const uint64_t before = changes_;
        NoteChanges();
        if (changes_ != before) {
            continue;
        }
        state.moved.erase(state.moved.begin());
        struct stat st {};
        if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;  // gone untold: nothing to follow
        }
        const auto same = [&](const TrackedFile& file) {
            return file.device == st.st_dev && file.inode == st.st_ino;
        };
        if (std::any_of(state.files.begin(), state.files.end(), same) ||
            std::any_of(state.renamed.begin(), state.renamed.end(), same)) {
            continue;  // read under a name of its own, or through the descriptor kept
        }
        TrackedFile file;
        file.name = moved.logName;
        file.date = moved.date;
        file.lastTime = DayStart(moved.date);
        file.fd = std::move(fd);
        if (st.st_size > 0) {
            // Its writers had left the files under the name before it.
            for (TrackedFile& earlier : state.renamed) {
                earlier.successorWritten =
                    earlier.successorWritten || earlier.name == moved.logName;
            }
        }
        state.renamed.push_back(std::move(file));
    }
    return ReadRenamed(profile, state, deliver, report);
}

bool LogPoller::Retire(size_t profile, KindState& state, TrackedFile& file,
                       const struct stat* named, const DeliverBatch& deliver,
                       const ReportProblem& report) {
    if (!file.fd ||
        (named != nullptr && named->st_dev == file.device && named->st_ino == file.inode)) {
        return true;
    }
    // Renamed away (a rotation) or removed: what was written into it since the last scan
    // is read through the descriptor kept, before anything of a new file under the name.
    TrackedFile old = std::move(file);
    file = TrackedFile{};
    file.name = old.name;
    file.date = old.date;
    file.lastTime = DayStart(old.date);
    state.renamed.push_back(std::move(old));
    return ReadOpen(profile, state.kind, state.renamed.back(), deliver, report);
}

bool LogPoller::ReadRenamed(size_t profile, KindState& state, const DeliverBatch& deliver,
                            const ReportProblem& report) {
    for (auto it = state.renamed.begin(); it != state.renamed.end();) {
        // Its writers had moved on before this read began: nothing comes after it.
        const bool last = it->successorWritten;
        if (!ReadOpen(profile, state.kind, *it, deliver, report)) {
            return false;
        }
        it = last ? state.renamed.erase(it) : it + 1;
    }
    return true;
}

bool LogPoller::SameFile(int fd, const struct stat& st, TrackedFile& file) {
    const auto size = static_cast<uint64_t>(st.st_size);
    LineReader::Place& place = file.place;
    if (st.st_dev != file.device || st.st_ino != file.inode || size < place.offset ||
        place.head.size() != std::min<uint64_t>(LineReader::kHeadBytes, place.offset) ||
        place.tail.size() != std::min<uint64_t>(LineReader::kTailBytes, place.offset)) {
        return false;
    }
    if (size < place.searched) {
        // A line not yet ended was cut back (the writer takes back a record it could not
        // finish): its end is looked for again.
        place.searched = place.offset;
    }
    std::string bytes;
    return LineReader::ReadAt(fd, 0, place.head.size(), bytes) && bytes == place.head &&
           LineReader::ReadAt(fd, place.offset - place.tail.size(), place.tail.size(), bytes) &&
           bytes == place.tail;
}

bool LogPoller::ReadFile(size_t profile, KindState& state, TrackedFile& file,
                         const DeliverBatch& deliver, const ReportProblem& report) {
    const fs::path path = folder_ / file.name;
    struct stat st {};
    const int named = lstat(path.c_str(), &st) == 0 ? 0 : errno;
    if (!Retire(profile, state, file, named == 0 ? &st : nullptr, deliver, report)) {
        return false;
    }
    if (named != 0) {
        // A file removed meanwhile is no failure; any other is told once.
        if (named != ENOENT && !file.reported) {
            file.reported = true;
            report(
                {platform::WindowsCodeFromErrno(named), TextId::GetLastModifyTime, path.string()});
        }
        return true;
    }
    if (st.st_dev == file.device && st.st_ino == file.inode &&
        Nanoseconds(st.st_mtim) == file.modified &&
        static_cast<uint64_t>(st.st_size) == file.size) {
        return true;
    }
    if (!file.fd) {
        file.fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!file.fd) {
            if (errno != ENOENT && !file.reported) {
                file.reported = true;
                report({platform::WindowsCodeFromErrno(errno), TextId::OpeningFile, path.string()});
            }
            return true;
        }
        // Files that went from the names before this one came are read before it.
        NoteChanges();
        if (!AdoptMoved(profile, state, deliver, report)) {
            return false;
        }
    }
    if (file.device == 0 && file.inode == 0 && fstat(file.fd.Get(), &st) == 0) {
        // Never read under this name: a file renamed here from a name read before goes on
        // from where that reading stood.
        for (auto it = state.renamed.begin(); it != state.renamed.end(); ++it) {
            if (it->device == st.st_dev && it->inode == st.st_ino) {
                platform::UniqueFd fd = std::move(file.fd);
                std::string name = std::move(file.name);
                const LogFileDate date = file.date;
                file = std::move(*it);
                file.fd = std::move(fd);
                file.name = std::move(name);
                file.date = date;
                file.successorWritten = false;
                state.renamed.erase(it);
                break;
            }
        }
    }
    return ReadOpen(profile, state.kind, file, deliver, report);
}

bool LogPoller::ReadOpen(size_t profile, LogKind kind, TrackedFile& file,
                         const DeliverBatch& deliver, const ReportProblem& report) {
    struct stat st {};
    if (fstat(file.fd.Get(), &st) != 0) {
        if (!file.reported) {
            file.reported = true;
            report({platform::WindowsCodeFromErrno(errno), TextId::GetLastModifyTime,
                    (folder_ / file.name).string()});
        }
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        file.fd.Reset();
        return true;
    }
    if (st.st_dev == file.device && st.st_ino == file.inode &&
        Nanoseconds(st.st_mtim) == file.modified &&
        static_cast<uint64_t>(st.st_size) == file.size) {
        return true;
    }
    if (file.modified >= 0 && !SameFile(file.fd.Get(), st, file)) {
        // Another file under the name, or this one cut short or written anew in place
        // (copied away and emptied, say): it is read from its start, after what a copy of it
        // got since the last read.
        if (st.st_dev == file.device && st.st_ino == file.inode &&
            !ReadCopy(profile, kind, file, deliver, report)) {
            return false;
        }
        file.place = {};
        file.inRecord = false;
        file.lastTime = DayStart(file.date);
    }
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.modified = Nanoseconds(st.st_mtim);
    file.size = static_cast<uint64_t>(st.st_size);
    file.reported = false;

    FileRead read(profile, kind, states_[profile], file, deliver);
    switch (reader_.Read(file.fd.Get(), file.place, read)) {
        case LineReader::Result::Stopped:
            return false;
        case LineReader::Result::Failed:
            file.modified = -1;  // read again at the next scan
            break;
        case LineReader::Result::End:
            break;
    }
    return read.Finish();
}

bool LogPoller::ReadCopy(size_t profile, LogKind kind, const TrackedFile& file,
                         const DeliverBatch& deliver, const ReportProblem& report) {
    if (file.place.offset == 0) {
        return true;  // nothing read yet: no bytes to know a copy by
    }
    const KindState& state = states_[profile].kinds[kind == LogKind::Operations ? 0 : 1];
    TrackedFile copy;
    copy.fd = FindCopy(state, file);
    if (!copy.fd) {
        return true;
    }
    copy.name = file.name;
    copy.date = file.date;
    copy.place = file.place;
    copy.place.searched = copy.place.offset;
    copy.inRecord = file.inRecord;
    copy.lastTime = file.lastTime;
    // Read on from the place reached (modified stays unknown: it is not the file read before).
    return ReadOpen(profile, kind, copy, deliver, report);
}

platform::UniqueFd LogPoller::FindCopy(const KindState& state, const TrackedFile& file) {
    const LineReader::Place& place = file.place;
    DIR* dir = opendir(folder_.c_str());
    if (dir == nullptr) {
        return {};
    }
    const auto known = [&](const struct stat& st) {
        const auto same = [&](const TrackedFile& tracked) {
            return tracked.device == st.st_dev && tracked.inode == st.st_ino;
        };
        return std::any_of(state.files.begin(), state.files.end(), same) ||
               std::any_of(state.renamed.begin(), state.renamed.end(), same) ||
               std::find(copiesRead_.begin(), copiesRead_.end(), std::pair(st.st_dev, st.st_ino)) !=
                   copiesRead_.end();
    };
    platform::UniqueFd best;
    struct stat bestStat {};
    std::string bytes;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name(entry->d_name);
        // Logs are read under their own names.
        if (name == "." || name == ".." || handler::ParseAnyLogFileName(name)) {
            continue;
        }
        platform::UniqueFd fd(
            openat(dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st {};
        if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) < place.offset || known(st)) {
            continue;
        }
        if (!LineReader::ReadAt(fd.Get(), 0, place.head.size(), bytes) || bytes != place.head ||
            !LineReader::ReadAt(fd.Get(), place.offset - place.tail.size(), place.tail.size(),
                                bytes) ||
            bytes != place.tail) {
            continue;
        }
        // Of two that match, the one made last (older copies are renamed before a new one).
        if (!best || Nanoseconds(st.st_ctim) > Nanoseconds(bestStat.st_ctim)) {
            best = std::move(fd);
            bestStat = st;
        }
    }
    closedir(dir);
    if (best) {
        constexpr size_t kCopiesKept = 64;
        if (copiesRead_.size() >= kCopiesKept) {
            copiesRead_.erase(copiesRead_.begin());
        }
        copiesRead_.emplace_back(bestStat.st_dev, bestStat.st_ino);
    }
    return best;
}

}  // namespace daskel::monitor
