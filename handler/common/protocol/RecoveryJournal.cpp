/*
 * Keeps a profile's recovery state both in memory and in a text file of short lines, so that a
 * later start can see what a crash left open. Read replays the lines in file order through Apply,
 * and Rewrite replaces them with lines for the present state alone. RecoveryJournal changes its
 * state and appends the matching line under one mutex, and writes the file anew once it has grown
 * enough. A lock file, held as long as the journal is open, keeps other starts away from it.
 */
#include "handler/common/protocol/RecoveryJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "handler/common/protocol/StopTest.h"
#include "platform/Files.h"
#include "platform/Locks.h"
#include "platform/OpenFiles.h"
#include "platform/PrivateFolders.h"
#include "platform/Publishing.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// The files of one scope differ by suffix alone: scope "x" has "x.lock", "x.journal" and, during a
// taking back, "x.taking-back".
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kJournalSuffix = ".journal";
// Held beside the lock by a start that takes back an idle profile's journal.
constexpr std::string_view kTakingBackSuffix = ".taking-back";
// How long a start waits for another start's taking back of its journal: far longer than one.
constexpr auto kTakingBackWait = std::chrono::seconds(30);
constexpr auto kTakingBackPoll = std::chrono::milliseconds(20);

// A plain pointer without ownership; null means that no journal is current.
std::atomic<RecoveryJournal*> current{nullptr};

uint32_t LastError() {
    return platform::WindowsCodeFromErrno(errno);
}

// Bytes that would end or split a field are written as %XX.
std::string Encode(const std::string& bytes) {
    // An empty field at the end of a line would vanish when Fields splits it, so a dash stands for
    // it.
    if (bytes.empty()) {
        return "-";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        // Unsigned, because a char of 0x80 or more can be negative and would then pass for a
        // control character in the test below.
        const auto b = static_cast<unsigned char>(c);
        // "a b" becomes "a%20b". The percent sign is escaped as well, so that Decode can tell it
        // from the start of an escape. Bytes from 0x80 up stay as they are.
        if (b <= 0x20 || b == '%' || b == 0x7F) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

bool Decode(const std::string& field, std::string& out) {
    out.clear();
    if (field == "-") {
        return true;
    }
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        // Two characters must follow the percent sign. In "a%20" i is 1, and 3 still lies within
        // the 4 bytes; "a%2" has 3 bytes and is refused.
        if (i + 2 >= field.size()) {
            return false;
        }
        unsigned value = 0;
        if (std::sscanf(field.substr(i + 1, 2).c_str(), "%2x", &value) != 1) {
            return false;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    return true;
}

// Takes up three fields. In a T line they are fields 2 to 4; in an O or M line they are 3 to 5,
// which puts the final name at 6. Id reads them in this order.
std::string IdText(const platform::FileId& id) {
    return std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
           std::to_string(id.birth);
}

std::string TemporaryLine(const fs::path& path, const platform::FileId& id) {
    return "T " + Encode(path.string()) + " " + IdText(id) + "\n";
}

// The kind is 'P' for a part begun and 'p' for one ended.
std::string PartLine(char kind, const fs::path& path) {
    return std::string(1, kind) + " " + Encode(path.string()) + "\n";
}

// A set is a block from S to E, and Apply moves it into the state at E, so a block cut by a crash
// counts as not noted. R has to come after E, because Apply looks for it among the complete sets.
std::string SetLines(uint64_t id, const SetNote& note) {
    const std::string set = std::to_string(id);
    std::string lines = "S " + set + " " + Encode(note.subject) + "\n";
    for (const auto& output : note.outputs) {
        lines += std::string(output.moved ? "M " : "O ") + set + " " +
                 Encode(output.part.string()) + " " + IdText(output.id) + " " +
                 Encode(output.final.string()) + "\n";
    }
    for (const auto& input : note.inputs) {
        lines += "I " + set + " " + Encode(input.path.string()) + " " + IdText(input.id) + " " +
                 std::to_string(input.size) + " " + std::to_string(input.modified) + "\n";
    }
    lines += "E " + set + "\n";
    if (note.recorded) {
        lines += "R " + set + "\n";
    }
    return lines;
}

// What has ended has no entry in the state any more, so its old lines drop out when Rewrite writes
// this text.
std::string StateLines(const JournalState& state) {
    std::string lines;
    for (const auto& [path, id] : state.temporaries) {
        lines += TemporaryLine(path, id);
    }
    for (const auto& path : state.parts) {
        lines += PartLine('P', path);
    }
    for (const auto& [id, note] : state.sets) {
        lines += SetLines(id, note);
    }
    return lines;
}

// The fields of a line, split at single blanks.
std::vector<std::string> Fields(const std::string& line) {
    // Encode leaves no blank inside a value, so a blank in a line is a separator.
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ' ');) {
        fields.push_back(field);
    }
    return fields;
}

template <typename T>
bool Number(const std::string& text, T& out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on failure but does not clear it on success; an old value would make a
    // good number look bad.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text has to be a number that fits: "12x" stops at the x and is refused, as is an
    // overflow.
    if (errno != 0 || *end != '\0') {
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

// Reads three numbers from field "at" on. They go into locals first, so id keeps its old value
// unless all three can be read.
bool Id(const std::vector<std::string>& f, size_t at, platform::FileId& id) {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birth = 0;
    if (f.size() < at + 3 || !Number(f[at], device) || !Number(f[at + 1], inode) ||
        !Number(f[at + 2], birth)) {
        return false;
    }
    id = {device, inode, birth};
    return true;
}

bool PathField(const std::vector<std::string>& f, size_t at, fs::path& out) {
    std::string bytes;
    if (f.size() <= at || !Decode(f[at], bytes)) {
        return false;
    }
    out = bytes;
    return true;
}

// One line applied to the state; sets not yet complete are kept in building. A line that
// cannot be read is passed over.
void Apply(const std::string& line, JournalState& state, std::map<uint64_t, SetNote>& building) {
    const std::vector<std::string> f = Fields(line);
    // An empty line has no fields and ends here. Append can produce one when it puts a line break
    // before its text.
    if (f.size() < 2 || f[0].size() != 1) {
        return;
    }
    fs::path path;
    // These kinds carry a path in their second field. The remaining ones carry a set number there
    // and are handled by the second switch.
    switch (f[0][0]) {
        case 'T': {
            platform::FileId id;
            if (PathField(f, 1, path) && Id(f, 2, id)) {
                // A later mark for the same path replaces the earlier id.
                state.temporaries[path] = id;
            }
            return;
        }
        case 't':
            if (PathField(f, 1, path)) {
                state.temporaries.erase(path);
            }
            return;
        case 'P':
            if (PathField(f, 1, path)) {
                state.parts.insert(path);
            }
            return;
        case 'p':
            if (PathField(f, 1, path)) {
                state.parts.erase(path);
            }
            return;
        default:
            break;
    }
    uint64_t set = 0;
    if (!Number(f[1], set)) {
        return;
    }
    switch (f[0][0]) {
        case 'S': {
            std::string subject;
            if (f.size() >= 3 && Decode(f[2], subject)) {
                // The set waits in building, where R and N do not find it, until its E line
                // arrives.
                building[set] = SetNote{subject, {}, {}, false, false};
            }
            return;
        }
        case 'O':
        case 'M': {
            auto it = building.find(set);
            SetOutput output;
            output.moved = f[0][0] == 'M';
            if (it != building.end() && PathField(f, 2, output.part) && Id(f, 3, output.id) &&
                PathField(f, 6, output.final)) {
                it->second.outputs.push_back(output);
            }
            return;
        }
        case 'I': {
            auto it = building.find(set);
            SetInput input;
            if (it != building.end() && PathField(f, 2, input.path) && Id(f, 3, input.id) &&
                f.size() >= 8 && Number(f[6], input.size) && Number(f[7], input.modified)) {
                it->second.inputs.push_back(input);
            }
            return;
        }
        case 'E': {
            auto it = building.find(set);
            if (it != building.end()) {
                it->second.noted = true;
                // Moved out before the erase, which invalidates the iterator.
                state.sets[set] = std::move(it->second);
                building.erase(it);
            }
            return;
        }
        case 'N': {
            fs::path part;
            fs::path final;
            auto it = state.sets.find(set);
            if (it != state.sets.end() && PathField(f, 2, part) && PathField(f, 3, final)) {
                // The part name identifies the output, since the final name is what changes. With
                // several N lines for one part the last one in the file wins.
                for (auto& output : it->second.outputs) {
                    if (output.part == part) {
                        output.final = final;
                    }
                }
            }
            return;
        }
        case 'R':
            if (auto it = state.sets.find(set); it != state.sets.end()) {
                it->second.recorded = true;
            }
            return;
        case 'X':
            // Removed from both maps, so that a set closed by X is gone whether or not its E line
            // was read.
            state.sets.erase(set);
            building.erase(set);
            return;
        default:
            return;
    }
}

uint32_t RecoveryFolder(fs::path& out) {
    return platform::PrivateStateDir("recovery", out);
}

// What a crash in the middle of writing the journal anew left of its work files; only the
// holder of the journal's lock writes them.
void RemoveWorkFiles(const fs::path& journal) {
    // For "a.journal" the prefix is ".a.journal.", so the work files of other scopes are left
    // alone.
    const std::string prefix = "." + journal.filename().string() + ".";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(journal.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && platform::IsPartialOutputName(name)) {
            ::unlink(entry.path().c_str());
        }
    }
}

// Whether a file given a mark is still the handler's to mind: under its temporary name, or
// still under its own, waiting to take the temporary one.
bool StillMarked(const fs::path& temporary, const platform::FileId& id) {
    // The second look drops the last extension: for a temporary name such as "a.pdf.tmp" it tries
    // "a.pdf". The id has to match as well, so that a new file under an old name is not taken for
    // the marked one.
    platform::FileId found;
    return (platform::IdOf(temporary, found) == 0 && found == id) ||
           (platform::IdOf(fs::path(temporary).replace_extension(), found) == 0 && found == id);
}

}  // namespace

std::string JournalFile::ScopeOf(const std::string& owner) {
    // Relies on the encoded name ending in the lock suffix, which is cut off here and put back by
    // OpenOnce.
    std::string name = platform::EncodeLockName(owner);
    return name.substr(0, name.size() - kLockSuffix.size());
}

std::vector<std::string> JournalFile::Scopes() {
    std::vector<std::string> scopes;
    fs::path folder;
    if (RecoveryFolder(folder) != 0) {
        return scopes;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Scopes are found by their lock files, not their journals: "x.lock" gives "x". A file
        // named just ".lock" is passed over, since its scope would be empty.
        if (name.size() > kLockSuffix.size() &&
            name.compare(name.size() - kLockSuffix.size(), kLockSuffix.size(), kLockSuffix) == 0) {
            scopes.push_back(name.substr(0, name.size() - kLockSuffix.size()));
        }
    }
    return scopes;
}

// There are three outcomes. A code other than 0 is a failure; 0 with held set means that someone
// else has the journal and out is untouched; 0 without held hands the journal over in out.
uint32_t JournalFile::Open(const std::string& scope, std::unique_ptr<JournalFile>& out, bool& held,
                           fs::path* folderTried) {
    held = false;
    fs::path folder;
    const uint32_t rc = RecoveryFolder(folder);
    if (folderTried != nullptr) {
        *folderTried = folder;
    }
    if (rc != 0) {
        return rc;
    }
    const fs::path takingBack = folder / (scope + std::string(kTakingBackSuffix));
    // The steady clock keeps the wait at its length even if the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + kTakingBackWait;
    for (;;) {
        if (const uint32_t opened = OpenOnce(folder, scope, out, held); opened != 0 || !held) {
            return opened;
        }
        // Held: by a running profile, or for a moment by another start taking back what this
        // profile left. Only the second is waited for, and never past a stop.
        platform::UniqueFd probe;
        // Here 183 is the code for a lock held elsewhere. It means that a taking back is still
        // going on, so the loop waits and tries the journal again, unless a stop or the end of the
        // time comes first.
        if (platform::TryLockFile(takingBack, probe) != 183 || ProfileStopRequested() ||
            std::chrono::steady_clock::now() >= end) {
            if (probe) {
                // Let go before the last try, because a start calling OpenToTakeBack meanwhile
                // would find the mark held and give up.
                probe.Reset();
                // Free now: the taking back may have ended between the two looks.
                return OpenOnce(folder, scope, out, held);
            }
            return 0;
        }
        std::this_thread::sleep_for(kTakingBackPoll);
    }
}

uint32_t JournalFile::OpenToTakeBack(const std::string& scope, std::unique_ptr<JournalFile>& out,
                                     bool& held) {
    held = false;
    fs::path folder;
    if (const uint32_t rc = RecoveryFolder(folder)) {
        return rc;
    }
    // Marked first, so that whoever finds the lock held also finds the mark.
    platform::UniqueFd takingBack;
    // The mark is taken before the lock, while Open looks at the lock before the mark. Taken the
    // other way round, Open could find the lock held without a mark and take the holder for a
    // running profile.
    if (const uint32_t marked =
            platform::TryLockFile(folder / (scope + std::string(kTakingBackSuffix)), takingBack)) {
        // A mark held elsewhere means that another start is already taking this journal back, so
        // it is reported as held and not as a failure.
        held = marked == 183;
        return held ? 0 : marked;
    }
    const uint32_t rc = OpenOnce(folder, scope, out, held);
    if (rc == 0 && !held) {
        // The mark now lives as long as the opened journal. When opening did not succeed, it is
        // released on leaving this function.
        out->takingBack_ = std::move(takingBack);
    }
    return rc;
}

uint32_t JournalFile::OpenOnce(const fs::path& folder, const std::string& scope,
                               std::unique_ptr<JournalFile>& out, bool& held) {
    held = false;
    auto file = std::make_unique<JournalFile>();
    file->scope_ = scope;
    const fs::path lockPath = folder / (scope + std::string(kLockSuffix));
    // Never waited for: a stop could not end the wait.
    if (const uint32_t locked = platform::TryLockFile(lockPath, file->lock_)) {
        held = locked == 183;
        return held ? 0 : locked;
    }
    file->path_ = folder / (scope + std::string(kJournalSuffix));
    // Must come after the lock is taken: without it, this could delete the file a running holder
    // is just writing.
    RemoveWorkFiles(file->path_);
    // O_APPEND puts each write at the present end of the file, also after Append has cut it back.
    // O_NOFOLLOW refuses a symbolic link in the journal's place, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    file->append_.Reset(
        ::open(file->path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file->append_) {
        return platform::WindowsCodeFromErrno(errno, platform::ErrnoSite::CreateNew);
    }
    struct stat st {};
    if (::fstat(file->append_.Get(), &st) == 0) {
        // Append cuts the file back to this length after a failed write, so it has to match what
        // is already there.
        file->size_ = static_cast<uint64_t>(st.st_size);
    }
    out = std::move(file);
    return 0;
}

JournalState JournalFile::Read() const {
    JournalState state;
    std::map<uint64_t, SetNote> building;
    // Reads through a descriptor of its own, since append_ is open for writing alone. A journal
    // that cannot be opened gives an empty state, not an error.
    platform::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return state;
    }
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // A line may be spread over two reads. If the first ends in "P a\nP" and the second brings
        // " b\n", the first round applies "P a" and keeps "P", and the second applies "P b".
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
            Apply(pending.substr(start, end - start), state, building);
            start = end + 1;
        }
        pending.erase(0, start);
    }
    // A last line without its end was cut by a crash: it never counted.
    return state;
}

uint32_t JournalFile::Rewrite(const JournalState& state) {
    const std::string lines = StateLines(state);
    platform::ReplaceStep failed = platform::ReplaceStep::Create;
    const uint32_t rc = platform::ReplaceWhole(path_, lines, 0600, &failed);
    // When only the sync of the folder failed, the new file already has the journal's name. The
    // code goes on to reopen it, because the old descriptor would write into a file that no longer
    // has a name, and still returns the error at the end.
    if (rc != 0 && failed != platform::ReplaceStep::FolderSync) {
        return rc;  // the journal is as it was, and is appended to as before
    }
    // The new journal is in place (it stands only once its name is durable: until then the
    // old may come back), and the next lines go into it.
    append_.Reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!append_) {
        return LastError();
    }
    // The file now holds exactly these lines, so no cut line from before is left in it either.
    size_ = lines.size();
    cut_ = false;
    return rc;
}

uint32_t JournalFile::Append(const std::string& lines, bool sync) {
    // The descriptor is empty if Rewrite could not open the new journal. The caller then gets an
    // error instead of believing its line was written.
    if (!append_) {
        return 6;
    }
    // A line cut short by a failed write before is ended first, so that it cannot run into
    // this one (a line that cannot be read is passed over).
    const std::string text = cut_ ? "\n" + lines : lines;
    if (uint32_t rc = platform::WriteAll(append_.Get(), text.data(), text.size())) {
        // With 100 good bytes and 7 bytes of a broken write behind them, the file goes back to
        // 100. If that cut fails too, cut_ makes the next append begin with a line break.
        cut_ = ::ftruncate(append_.Get(), static_cast<off_t>(size_)) != 0;
        return rc;
    }
    cut_ = false;
    size_ += text.size();
    // fdatasync also brings the new file length to disk, which is needed to read the added lines
    // back.
    if (sync && ::fdatasync(append_.Get()) != 0) {
        return LastError();
    }
    return 0;
}

uint32_t RecoveryJournal::Restart(const JournalState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    for (const auto& entry : state_.sets) {
        // New numbers start above those taken over: with sets 3 and 7 the next is at least 8. A
        // number used twice would let the lines of one set change the other.
        nextSet_ = std::max(nextSet_, entry.first + 1);
    }
    const uint32_t rc = file_->Rewrite(state_);
    compactedAt_ = file_->Size();
    // The notes of the sets taken over are part of the size just stored, so counting them as open
    // as well would raise the threshold twice.
    openNoteBytes_.clear();
    openNotesTotal_ = 0;
    return rc;
}

// The caller holds mutex_ and has already put the change into state_. A compaction started here
// writes state_ in place of the old lines, so a change missing there would be lost together with
// its line.
uint32_t RecoveryJournal::Append(const std::string& line, bool sync) {
    const uint32_t rc = file_->Append(line, sync);
    if (rc == 0) {
        CompactIfLarge();
    }
    return rc;
}

void RecoveryJournal::CompactIfLarge() {
    // Notes of open sets do not count as growth, because writing anew cannot drop them. With 10000
    // bytes after the last compaction and 2000 bytes of open notes, the next one comes at 12000
    // plus kCompactAfter.
    if (file_->Size() < compactedAt_ + kCompactAfter + openNotesTotal_) {
        return;
    }
    // A temporary name whose file has gone (deleted, moved on) is no longer ours to mind.
    for (auto it = state_.temporaries.begin(); it != state_.temporaries.end();) {
        if (!StillMarked(it->first, it->second)) {
            it = state_.temporaries.erase(it);
        } else {
            ++it;
        }
    }
    // The result is not passed on, since the caller's line is already in the journal. Storing the
    // size afterwards also means that a failed attempt is not repeated on the very next line.
    file_->Rewrite(state_);
    compactedAt_ = file_->Size();
    // The open sets' notes are part of what was written anew.
    openNoteBytes_.clear();
    openNotesTotal_ = 0;
}

uint32_t RecoveryJournal::MarkTemporary(const fs::path& temporary, const platform::FileId& id) {
    return MarkTemporaries({{temporary, id}});
}

uint32_t RecoveryJournal::MarkTemporaries(
    const std::vector<std::pair<fs::path, platform::FileId>>& marks) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string lines;
    // What the new marks replace, taken back should they not be written.
    std::map<fs::path, std::optional<platform::FileId>> before;
    for (const auto& [temporary, id] : marks) {
        const auto noted = state_.temporaries.find(temporary);
        if (noted != state_.temporaries.end() && noted->second == id) {
            continue;  // marked already: a file that waits is marked once
        }
        // emplace keeps the first entry for a path, so one given twice goes back to what it was
        // before this call and not to its first new mark.
        before.emplace(temporary, noted != state_.temporaries.end()
                                      ? std::optional<platform::FileId>(noted->second)
                                      : std::nullopt);
        lines += TemporaryLine(temporary, id);
        state_.temporaries[temporary] = id;
    }
    // Durable before the renames they cover: a crash after a rename must find its mark. The
    // state holds them first, so that a compaction on this very append keeps them.
    if (lines.empty()) {
        return 0;
    }
    const uint32_t rc = Append(lines, true);
    if (rc != 0) {
        // An earlier mark gets its old id back, and a path that had none is removed again.
        for (const auto& [temporary, id] : before) {
            if (id) {
                state_.temporaries[temporary] = *id;
            } else {
                state_.temporaries.erase(temporary);
            }
        }
    }
    return rc;
}

void RecoveryJournal::ReleaseUnrenamed(const std::vector<fs::path>& temporaries) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& temporary : temporaries) {
        // One that waits under its own name keeps its mark for the next cycle.
        const auto noted = state_.temporaries.find(temporary);
        // The mark goes when neither the temporary name nor the file's own name leads to the
        // marked file any more.
        if (noted != state_.temporaries.end() && !StillMarked(temporary, noted->second)) {
            state_.temporaries.erase(noted);
            Append("t " + Encode(temporary.string()) + "\n");
        }
    }
}

void RecoveryJournal::ReleaseTemporary(const fs::path& temporary) {
    ReleaseTemporaries({temporary});
}

void RecoveryJournal::ReleaseTemporaries(const std::vector<fs::path>& temporaries) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string lines;
    for (const auto& temporary : temporaries) {
        // A path without a mark adds no line, so a repeated release writes nothing.
        if (state_.temporaries.erase(temporary) > 0) {
            lines += "t " + Encode(temporary.string()) + "\n";
        }
    }
    if (!lines.empty()) {
        Append(lines);
    }
}

uint32_t RecoveryJournal::PartStarted(const fs::path& path) {
    return PartsStarted({path});
}

uint32_t RecoveryJournal::PartsStarted(const std::vector<fs::path>& paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    // In the state before their lines are written: a compaction on this very append keeps
    // them.
    std::vector<fs::path> added;
    std::string lines;
    for (const auto& path : paths) {
        // Remembers just the paths that are new, so that a failed append does not remove a part
        // started by an earlier call.
        if (state_.parts.insert(path).second) {
            added.push_back(path);
        }
        lines += PartLine('P', path);
    }
    // Written without a sync: the lines outlast the end of the process, but a power cut may take
    // them.
    const uint32_t rc = Append(lines);
    if (rc != 0) {
        for (const auto& path : added) {
            state_.parts.erase(path);
        }
    }
    return rc;
}

void RecoveryJournal::PartEnded(const fs::path& path) {
    PartsEnded({path});
}

void RecoveryJournal::PartsEnded(const std::vector<fs::path>& paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string lines;
    for (const auto& path : paths) {
        // The line is written for a known part alone, so ending one twice has no further effect.
        if (state_.parts.erase(path) > 0) {
            lines += PartLine('p', path);
        }
    }
    if (!lines.empty()) {
        Append(lines);
    }
}

uint32_t RecoveryJournal::NoteSet(const SetNote& note, uint64_t& id) {
    std::vector<uint64_t> ids;
    const uint32_t rc = NoteSets({&note}, ids);
    // NoteSets hands out the number even when its write fails, so front() has an element. After a
    // failure the number belongs to no set.
    id = ids.front();
    return rc;
}

uint32_t RecoveryJournal::NoteSets(const std::vector<const SetNote*>& notes,
                                   std::vector<uint64_t>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SetNote> noted;
    std::string lines;
    ids.clear();
    for (const SetNote* note : notes) {
        // A number is used up even if the write fails later, so lines of a failed note that did
        // reach the file cannot mix with those of a later set.
        ids.push_back(nextSet_++);
        noted.push_back(*note);
        noted.back().noted = true;
        // A set begins unrecorded whatever the caller's copy says, which keeps SetLines from
        // adding an R line.
        noted.back().recorded = false;
        const size_t before = lines.size();
        lines += SetLines(ids.back(), noted.back());
        // Counted as open before the append, so that the note cannot set off a compaction
        // itself.
        openNoteBytes_[ids.back()] = lines.size() - before;
        openNotesTotal_ += lines.size() - before;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        state_.sets[ids[i]] = std::move(noted[i]);
    }
    // One write and one sync cover the whole batch. Each set has its own E line, so if a crash
    // cuts the text, the sets complete before the cut still count.
    const uint32_t rc = Append(lines, true);
    if (rc != 0) {
        for (const uint64_t id : ids) {
            state_.sets.erase(id);
            ForgetNoteBytes(id);
        }
    }
    return rc;
}

uint32_t RecoveryJournal::SetOutputRenamed(uint64_t id, const fs::path& part, const fs::path& final,
                                           bool sync) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = state_.sets.find(id);
    // A set that is closed or unknown has nothing to rename, and this counts as success.
    if (it == state_.sets.end()) {
        return 0;
    }
    for (auto& output : it->second.outputs) {
        if (output.part == part) {
            output.final = final;
        }
    }
    return Append("N " + std::to_string(id) + " " + Encode(part.string()) + " " +
                      Encode(final.string()) + "\n",
                  sync);
}

void RecoveryJournal::SetRecorded(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A set already closed gets no R line, as no set would be there to take it.
    if (auto it = state_.sets.find(id); it != state_.sets.end()) {
        it->second.recorded = true;
        Append("R " + std::to_string(id) + "\n");
    }
}

void RecoveryJournal::CloseSet(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.sets.erase(id) > 0) {
        // Has to come before the append, which tests the threshold: the note of a closed set is
        // now something that writing anew can drop, so it counts as growth.
        ForgetNoteBytes(id);
        Append("X " + std::to_string(id) + "\n");
    }
}

void RecoveryJournal::ForgetNoteBytes(uint64_t id) {
    // After a compaction the map is empty although sets may still be open. Closing one of those
    // finds no entry and leaves the total alone, which keeps it from going below zero.
    if (const auto it = openNoteBytes_.find(id); it != openNoteBytes_.end()) {
        openNotesTotal_ -= it->second;
        openNoteBytes_.erase(it);
    }
}

RecoveryJournal* CurrentJournal() {
    return current.load();
}

// Stores the address alone. The caller keeps the journal alive while it is current and sets null
// or another one before destroying it.
void SetCurrentJournal(RecoveryJournal* journal) {
    current.store(journal);
}

}  // namespace daskel::handler
