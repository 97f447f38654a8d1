// UNPK: every entry of each selected ZIP archive extracted into the output folder tree. An
// archive is extracted whole or not at all: its files are written under hidden names, each
// made durable by its own data sync, and only then given their names; any failure removes
// what was written and sends the archive to the error folder. Folders and names are settled
// on the calling thread in the archive's order; the files are then written and synced by
// helper threads side by side, their hidden names announced to the journal a run at a time.
// Nothing is ever written outside the output folder: every folder and file is reached from it
// one name at a time, never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <set>

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/ParallelWork.h"
#include "handler/common/codecs/ZipEntryName.h"
#include "handler/common/codecs/ZipIo.h"
#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/TemporaryName.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/files/FileOperations.h"
#include "handler/ops/files/FileTexts.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"
#include "platform/Publishing.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

using Parts = std::vector<std::string>;

constexpr std::string_view kPartSuffix = ".daskel-part";
constexpr int kConflictSuffixLength = 8;  // "~" and eight characters mark a conflict folder
// Hidden names told to the journal in one write, before any of their files is made.
constexpr size_t kAnnouncedAtOnce = 64;
// Entries whose compressed data are this small at most are read on the walk through the
// archive, and wait in memory for their helper: for so many files at most.
constexpr uint64_t kReadAlongAtMost = 64 * 1024;
constexpr size_t kWrittenAtOnce = 256;
// Files of this size and more start their way to the disk as soon as they are written.
constexpr uint64_t kWrittenAheadFrom = 1 << 20;
// Files written and not yet durable keep the descriptor that wrote them: its sync reports their
// write errors, and the file stays in memory with any error the system noted for it. So many
// at most (half the descriptors the process may have, and no more than 8,192), then they are
// made durable together.
size_t HeldFilesAtMost() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 256;
    }
    return std::clamp<size_t>(limit.rlim_cur / 2, 16, 8192);
}

uint32_t ErrnoCode(platform::ErrnoSite site = platform::ErrnoSite::File) {
    return platform::WindowsCodeFromErrno(errno, site);
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The parts of an entry name between its separators, leading and trailing ones dropped and
// "." parts too ("./a.txt" is "a.txt", as archivers that pack a folder from within write it);
// false for a name with an empty, ".." or NUL-bearing part, which is never extracted, and for
// a file entry whose name ends in "." (it names no file).
bool SplitEntryName(const std::string& name, bool isFolder, Parts& parts) {
    parts.clear();
    size_t begin = 0;
    size_t end = name.size();
    while (begin < end && IsSeparator(name[begin])) {
        ++begin;
    }
    while (end > begin && IsSeparator(name[end - 1])) {
        --end;
    }
    std::string part;
    for (size_t i = begin; i <= end && begin < end; ++i) {
        if (i < end && !IsSeparator(name[i])) {
            part += name[i];
            continue;
        }
        if (part == "." && (isFolder || i < end)) {
            part.clear();
            continue;
        }
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
            return false;
        }
        parts.push_back(std::move(part));
        part.clear();
    }
    return true;
}

bool ExistsAt(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

platform::UniqueFd OpenFolderAt(int dir, const std::string& name) {
    return platform::UniqueFd(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A name no consumer takes (file collection passes over ".daskel-part" names), random so
// that two handlers never meet.
std::string HiddenName() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random()));
    return ".unpk-" + std::string(hex) + std::string(kPartSuffix);
}

// What ended an archive: its record's code, description and detail (without the prefix).
struct Failure {
    uint32_t code = 0;
    std::string description;
    std::string detail;
};

// One archive's extraction into the output folder.
class Extraction {
  public:
    // archiveShown names the archive in records (escaped).
    Extraction(const fs::path& outputFolder, bool renaming, std::string archiveShown)
        : outputFolder_(outputFolder),
          renaming_(renaming),
          archiveShown_(std::move(archiveShown)) {}
    ~Extraction() { RollBack(); }
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    const Failure& Failed() const { return failure_; }
    size_t Count() const { return staged_.size(); }

    // Every entry under a hidden name; false with Failed() set.
    bool Extract(int archiveFd) {
        root_.Reset(::open(outputFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_) {
            const uint32_t code = ErrnoCode(platform::ErrnoSite::Folder);
            return Fail(
                code, {},
                FillPlaceholders(Text(FileText::CreatingDirectory), {Quoted(outputFolder_)}));
        }
        archiveFd_ = archiveFd;
        ClearArchiveSystemError();
        zipio::Stream stream = zipio::DescriptorStream(archiveFd);
        zipio::Directory directory;
        if (!directory.Open(stream)) {
            return UnzipFailure();
        }
        prefix_ = stream.prefix;
        stream_ = &stream;
        for (uint64_t i = 0; i < directory.Count() && !writeFailed_; ++i) {
            zipio::EntryHeader header;
            if (!directory.Entry(i, header)) {
                return UnzipFailure();
            }
            if (!ExtractEntry(header)) {
                return false;
            }
        }
        return MakeAnnounced();
    }

    // Waits until every file is written and durable, each joining set under its hidden name;
    // false with Failed() set by the first file, in the archive's order, that failed.
    bool Stage(OutputSet& set) {
        if (!SyncHeld()) {
            return false;
        }
        for (const auto& file : staged_) {
            set.Add(HiddenPath(file), file.id, FinalPath(file, file.name));
        }
        return true;
    }

    // Gives each staged file its name (set hears of one taken since, and given another) and
    // syncs once each folder that got a name or a new folder; false with Failed() set (what was
    // named by then is removed again by RollBack).
    bool Name(OutputSet& set) {
        const bool named = NameEach(set);
        // The hidden names that are gone, told in one go rather than one at a time.
        EndParts();
        return named;
    }

    // Removes every file written from the archive, the last first, and then the folders made
    // for it, the last first (one that another has filled meanwhile stays).
    void RollBack() {
        // Nothing is taken back while a helper may still make or write a file.
        writers_.DropWaiting();
        writers_.Wait();
        for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
            platform::UniqueFd dir;
            if (it->made && Walk(it->folder, dir)) {
                ::unlinkat(dir.Get(), it->named ? it->name.c_str() : it->hidden.c_str(), 0);
            }
            if (!it->named) {
                endedParts_.push_back(HiddenPath(*it));
            }
        }
        EndParts();
        staged_.clear();
        handedOver_ = 0;
        firstHeld_ = 0;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            Parts parent = *it;
            const std::string name = parent.back();
            parent.pop_back();
            platform::UniqueFd dir;
            if (Walk(parent, dir)) {
                ::unlinkat(dir.Get(), name.c_str(), AT_REMOVEDIR);
            }
        }
        made_.clear();
    }

    size_t Committed() const { return committed_; }

  private:
    bool NameEach(OutputSet& set) {
        platform::UniqueFd dir;
        const Parts* open = nullptr;
        for (auto& file : staged_) {
            if (open == nullptr || *open != file.folder) {
                if (!Walk(file.folder, dir)) {
                    const uint32_t code = ErrnoCode(platform::ErrnoSite::Folder);
                    return Fail(code, {}, CreateDetail(file.shown));
                }
                open = &file.folder;
                folderSyncs_.Add(FolderPath(file));
            }
            if (!Name(dir.Get(), file, set)) {
                return false;
            }
        }
        const auto failed = folderSyncs_.SyncAll();
        if (!failed.empty()) {
            return Fail(failed.front().second, {},
                        FillPlaceholders(Text(FileText::UnpackedFolderSync),
                                         {Quoted(failed.front().first), archiveShown_}));
        }
        committed_ = staged_.size();
        staged_.clear();
        handedOver_ = 0;
        firstHeld_ = 0;
        made_.clear();
        return true;
    }

    // How the writing of a file ended, told by the helper that wrote it.
    struct Outcome {
        enum class Step { None, Create, Write, Read };
        Step failed = Step::None;
        uint32_t code = 0;                                   // Create, Write: the system's error
        zipio::EntryStatus status = zipio::EntryStatus::Ok;  // Read
        // Read: what the reader noted on the helper's thread, for the record.
        uint32_t systemError = 0;
        ArchiveRefusalNote refusal;
        bool Succeeded() const { return failed == Step::None; }
    };

    struct Staged {
        Parts folder;  // below the output folder, as created
        std::string hidden;
        std::string name;
        fs::path shown;  // for records
        bool named = false;
        bool made = false;  // under its hidden name
        platform::FileId id;
        zipio::EntryHeader header;
        // A small entry's compressed data, read on the way through the archive, until written.
        std::vector<uint8_t> packed;
        bool inMemory = false;
        // The folder it goes to until it is made there (none: the output folder).
        std::shared_ptr<platform::UniqueFd> dir;
        platform::UniqueFd written;  // the helper's, until its data are durable
        Outcome outcome;             // the helper's, read once every helper has ended
    };

    // The hidden name is the process's to account for (a crash leaves it behind).
    fs::path HiddenPath(const Staged& file) const { return FinalPath(file, file.hidden); }
    fs::path FinalPath(const Staged& file, const std::string& name) const {
        return FolderPath(file) / name;
    }
    fs::path FolderPath(const Staged& file) const {
        fs::path path = outputFolder_;
        for (const auto& part : file.folder) {
            path /= part;
        }
        return path;
    }
    void PartStarted(const Staged& file) const {
        if (platform::PartLedger* ledger = platform::CurrentPartLedger()) {
            ledger->PartStarted(HiddenPath(file));
        }
    }
    void EndParts() {
        if (platform::PartLedger* ledger = platform::CurrentPartLedger();
            ledger != nullptr && !endedParts_.empty()) {
            ledger->PartsEnded(endedParts_);
        }
        endedParts_.clear();
    }

    bool Fail(uint32_t code, std::string description, std::string detail) {
        failure_ = {code, std::move(description), std::move(detail)};
        return false;
    }
    // The archive cannot be read: damaged, or (the system's error says so) a failed read. The
    // detail names the archive, and the entry and the reason where the reader noted them.
    bool UnzipFailure(uint32_t code = kArcArchivedOpenFailed) {
        std::string description = ArchiveErrorText(code);
        code = ArchiveFailure(code, description);
        return Fail(code, std::move(description), ArchiveRefusalDetail(archiveShown_));
    }

    static std::string CreateDetail(const fs::path& path) {
        return FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(path)});
    }
    static std::string WriteDetail(const fs::path& path) {
        return FillPlaceholders(Text(FileText::WriteIntoFile), {Quoted(path), FileSizeText(path)});
    }

    // A folder made for the archive: name, in the folder `above` (below the output folder).
    void Made(const Parts& above, const std::string& name) {
        made_.push_back(above);
        made_.back().push_back(name);
    }

    // Opens an existing folder below the output folder, never through a link.
    bool Walk(const Parts& parts, platform::UniqueFd& dir) const {
        dir.Reset(::openat(root_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const auto& part : parts) {
            if (!dir) {
                return false;
            }
            dir = OpenFolderAt(dir.Get(), part);
        }
        return bool(dir);
    }

    bool ExtractEntry(const zipio::EntryHeader& header) {
        const bool isFolder = header.rawName.empty() || IsSeparator(header.rawName.back());
        Parts parts;
        if (!SplitEntryName(header.name, isFolder, parts)) {
            NoteArchiveRefusal(ArchiveRefusal::UnsafeName, header.name);
            return UnzipFailure();
        }
        std::string fileName;
        if (!isFolder && !parts.empty()) {
            fileName = parts.back();
            parts.pop_back();
        }
        platform::UniqueFd dir;
        Parts created;
        fs::path shown = outputFolder_;
        if (!MakeFolders(parts, dir, created, shown)) {
            return false;
        }
        if (fileName.empty()) {
            return true;
        }
        // The folder's descriptor stays with the files of that folder until they are made.
        if (dir && (!folder_ || folderParts_ != created)) {
            folder_ = std::make_shared<platform::UniqueFd>(std::move(dir));
            folderParts_ = created;
        }
        return ExtractFile(header, created.empty() ? nullptr : folder_, created, shown, fileName);
    }

    // Each folder of the entry's path, created when missing; a file (or a link) in the way
    // is a conflict.
    // dir is left empty for the output folder itself.
    bool MakeFolders(const Parts& parts, platform::UniqueFd& dir, Parts& created, fs::path& shown) {
        for (const auto& part : parts) {
            const int at = dir ? dir.Get() : root_.Get();
            const fs::path parent = shown;
            shown /= part;
            if (::mkdirat(at, part.c_str(), 0777) == 0) {
                folderSyncs_.Add(parent);  // the new folder's name lasts with its parent's sync
                Made(created, part);
            } else if (errno != EEXIST) {
                const uint32_t code = ErrnoCode(platform::ErrnoSite::Folder);
                return Fail(code, {},
                            FillPlaceholders(Text(FileText::CreatingDirectory), {Quoted(shown)}));
            }
            platform::UniqueFd next = OpenFolderAt(at, part);
            std::string name = part;
            if (!next) {
                if (errno != ENOTDIR && errno != ELOOP) {
                    const uint32_t code = ErrnoCode();
                    return Fail(code, {},
                                FillPlaceholders(Msg(MessageId::OpenFileWithSize),
                                                 {Quoted(shown), FileSizeText(shown)}));
                }
                if (!ResolveFolderConflict(at, part, parent, shown, created, name)) {
                    return false;
                }
                shown = parent / name;
                next = OpenFolderAt(at, name);
                if (!next) {
                    const uint32_t code = ErrnoCode(platform::ErrnoSite::Folder);
                    return Fail(
                        code, {},
                        FillPlaceholders(Text(FileText::CreatingDirectory), {Quoted(shown)}));
                }
            }
            created.push_back(std::move(name));
            dir = std::move(next);
        }
        return true;
    }

    // With renaming on: an existing "<part>~xxxxxxxx" folder, else a new "<part>~<hex>".
    bool ResolveFolderConflict(int dir, const std::string& part, const fs::path& parent,
                               const fs::path& shown, const Parts& above, std::string& name) {
        const std::string conflictText = SystemCodeText(kUnpackNameConflict);
        if (!renaming_) {
            return Fail(kUnpackNameConflict, conflictText,
                        FillPlaceholders(Text(FileText::CreatingDirectory), {Quoted(shown)}));
        }
        std::vector<std::string> found;
        if (const uint32_t rc = ConflictFolders(dir, part, found)) {
            return Fail(rc, {},
                        FillPlaceholders(Text(FileText::SearchingForFiles), {Quoted(parent)}));
        }
        if (!found.empty()) {
            name = *std::min_element(found.begin(), found.end());
            return true;
        }
        for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
            name = part + MakeConflictFreeName("");
            if (::mkdirat(dir, name.c_str(), 0777) == 0) {
                folderSyncs_.Add(parent);
                Made(above, name);
                return true;
            }
            if (errno != EEXIST) {
                const uint32_t code = ErrnoCode(platform::ErrnoSite::Folder);
                return Fail(
                    code, {},
                    FillPlaceholders(Text(FileText::CreatingDirectory), {Quoted(parent / name)}));
            }
        }
        return Fail(kUnpackNameConflict, conflictText,
                    CreateDetail(shown) + Msg(MessageId::AttemptsReached100));
    }

    // The folders (not links) named part + "~" + eight characters.
    static uint32_t ConflictFolders(int dir, const std::string& part,
                                    std::vector<std::string>& found) {
        const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (listing == nullptr) {
            const uint32_t rc = ErrnoCode(platform::ErrnoSite::Folder);
            if (copy >= 0) {
                ::close(copy);
            }
            return rc;
        }
        const std::string prefix = part + "~";
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            struct stat st {};
            if (name.size() == prefix.size() + kConflictSuffixLength &&
                name.compare(0, prefix.size(), prefix) == 0 &&
                ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                found.push_back(name);
            }
        }
        ::closedir(listing);
        return 0;
    }

    // The target's name (an occupied one refused or replaced by a conflict-free one) is
    // reserved for this archive; the data go under a hidden name, made once it is announced.
    bool ExtractFile(const zipio::EntryHeader& header, std::shared_ptr<platform::UniqueFd> dir,
                     const Parts& folder, const fs::path& shownFolder,
                     const std::string& fileName) {
        const int at = dir ? dir->Get() : root_.Get();
        const auto taken = [&](const std::string& name) {
            return ExistsAt(at, name) || reserved_.count({folder, name}) > 0;
        };
        std::string name = fileName;
        if (taken(name)) {
            if (!renaming_) {
                return Fail(kErrorFileExists, {}, CreateDetail(shownFolder / name));
            }
            bool found = false;
            for (int attempt = 0; attempt < kConflictAttempts && !found; ++attempt) {
                name = MakeConflictFreeName(fileName);
                found = !taken(name);
            }
            if (!found) {
                return Fail(kErrorFileExists, {},
                            CreateDetail(shownFolder / name) + Msg(MessageId::AttemptsReached100));
            }
        }
        Staged file;
        file.folder = folder;
        file.hidden = HiddenName();
        file.name = name;
        file.shown = shownFolder / name;
        file.header = header;
        file.dir = std::move(dir);
        // Read here, where the walk through the archive has them at hand; a helper that read
        // them again from the archive would read it twice. One that cannot be read here is
        // read by its helper, which tells why.
        if (header.info.compressedSize <= kReadAlongAtMost) {
            file.inMemory = zipio::ReadRawData(*stream_, header, file.packed);
            if (!file.inMemory) {
                file.packed = {};
            }
        }
        staged_.push_back(std::move(file));
        reserved_.insert({folder, name});
        return staged_.size() - handedOver_ < kAnnouncedAtOnce || MakeAnnounced();
    }

    // The hidden names not yet announced, told to the journal in one write; then each file
    // made, in the archive's order (a folder's names are made one at a time, whoever makes
    // them), and handed to a helper that writes it. False with Failed() set.
    bool MakeAnnounced() {
        if (platform::PartLedger* ledger = platform::CurrentPartLedger();
            ledger != nullptr && handedOver_ < staged_.size()) {
            std::vector<fs::path> parts;
            for (size_t i = handedOver_; i < staged_.size(); ++i) {
                parts.push_back(HiddenPath(staged_[i]));
            }
            ledger->PartsStarted(parts);
        }
        while (handedOver_ < staged_.size()) {
            Staged& file = staged_[handedOver_];
            if (!Make(file)) {
                return false;
            }
            ++handedOver_;
            // The data read along wait in memory for so many files at most.
            writers_.WaitForRoom(kWrittenAtOnce);
            writers_.Submit([this, &file] { Write(file); });
            // Descriptors stay bounded however many files the archive holds.
            if (handedOver_ - firstHeld_ >= heldAtMost_ && !SyncHeld()) {
                return false;
            }
        }
        return true;
    }

    // The file under its hidden name, never over another file; false with Failed() set.
    bool Make(Staged& file) {
        const int dir = file.dir ? file.dir->Get() : root_.Get();
        platform::UniqueFd out;
        for (int attempt = 0; attempt < kConflictAttempts && !out; ++attempt) {
            if (attempt > 0) {
                // Another's random name met by chance: a new one, announced on its own.
                file.hidden = HiddenName();
                PartStarted(file);
            }
            out.Reset(::openat(dir, file.hidden.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!out && errno != EEXIST) {
                break;
            }
        }
        if (!out) {
            const uint32_t code = ErrnoCode(platform::ErrnoSite::CreateNew);
            return Fail(code, {}, CreateDetail(file.shown));
        }
        file.made = true;
        file.dir.reset();
        file.written = std::move(out);
        return true;
    }

    // On a helper: the entry inflated into its file, which keeps its descriptor for the sync
    // that makes it durable (SyncHeld). The outcome stays with the file; the first failure
    // drops the files not yet begun.
    void Write(Staged& file) {
        Outcome& outcome = file.outcome;
        const auto failed = [&](Outcome::Step step, uint32_t code) {
            outcome.failed = step;
            outcome.code = code;
            file.written.Reset();
            writeFailed_ = true;
            writers_.DropWaiting();
        };
        const int fd = file.written.Get();
        if (const uint32_t rc = platform::IdOf(fd, file.id)) {
            return failed(Outcome::Step::Create, rc);
        }
        ClearArchiveSystemError();
        zipio::Stream stream;
        zipio::EntryHeader header = file.header;
        if (file.inMemory) {
            stream = zipio::MemoryReadStream(file.packed.data(), file.packed.size());
            header = zipio::DataAtStart(header);
        } else {
            stream = zipio::DescriptorStream(archiveFd_);
            stream.prefix = prefix_;
            stream.direct = true;
        }
        uint32_t writeError = 0;
        const zipio::EntryStatus status =
            zipio::ReadEntry(stream, header, [&](const uint8_t* p, size_t n) {
                writeError = platform::WriteAll(fd, p, n);
                return writeError == 0;
            });
        file.packed = {};
        if (writeError != 0) {
            return failed(Outcome::Step::Write, writeError);
        }
        if (status != zipio::EntryStatus::Ok) {
            outcome.status = status;
            outcome.systemError = ArchiveSystemError();
            outcome.refusal = LatestArchiveRefusal();
            return failed(Outcome::Step::Read, 0);
        }
        // A large file's data on the way to the disk while the next entries are written, so
        // that the sync that makes it durable finds little left to do. Only this file's pages,
        // and no error is taken from them: that is the sync's to tell. A small file's data go
        // with its sync: a write started for each costs the disk a request of its own, more
        // than the sync saves.
        if (file.header.info.uncompressedSize >= kWrittenAheadFrom) {
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }

    // The files made since the last call, once written, made durable together through the
    // descriptors that wrote them (each by its own sync, many side by side); false with
    // Failed() set by the first file, in the archive's order, that failed.
    bool SyncHeld() {
        writers_.Wait();
        std::vector<int> fds;
        for (size_t i = firstHeld_; i < handedOver_; ++i) {
            if (!staged_[i].outcome.Succeeded()) {
                return TellFailure(staged_[i]);
            }
            fds.push_back(staged_[i].written.Get());
        }
        std::vector<uint32_t> codes;
        platform::SyncDataTogether(fds, codes);
        const size_t first = firstHeld_;
        firstHeld_ = handedOver_;
        for (size_t i = 0; i < codes.size(); ++i) {
            staged_[first + i].written.Reset();
        }
        for (size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] != 0) {
                return Fail(codes[i], {}, WriteDetail(staged_[first + i].shown));
            }
        }
        return true;
    }

    // A helper's failure told as the record tells it, on this thread; always false.
    bool TellFailure(const Staged& file) {
        const Outcome& outcome = file.outcome;
        switch (outcome.failed) {
            case Outcome::Step::Create:
                return Fail(outcome.code, {}, CreateDetail(file.shown));
            case Outcome::Step::Write:
                return Fail(outcome.code, {}, WriteDetail(file.shown));
            default:
                break;
        }
        ClearArchiveSystemError();
        if (outcome.systemError != 0) {
            NoteArchiveSystemError(outcome.systemError);
        }
        NoteArchiveRefusal(outcome.refusal);
        switch (outcome.status) {
            case zipio::EntryStatus::SinkFailed:
                return Fail(outcome.code, {}, WriteDetail(file.shown));
            case zipio::EntryStatus::NoMemory:
                return Fail(kErrorNotEnoughMemory, {}, Msg(MessageId::MemoryAllocation));
            case zipio::EntryStatus::DataError:
            case zipio::EntryStatus::Truncated:
            case zipio::EntryStatus::SizeMismatch:
            case zipio::EntryStatus::CrcMismatch:
            case zipio::EntryStatus::OverLimit:
                return UnzipFailure(kArcUnpackFailed);
            default:
                return UnzipFailure();
        }
    }

    // Gives a staged file its name, never replacing; a name taken since it was looked at is
    // refused or replaced as before.
    bool Name(int dir, Staged& file, OutputSet& set) {
        std::string name = file.name;
        for (int attempt = 0;; ++attempt) {
            if (name != file.name) {
                set.Renamed(HiddenPath(file), FinalPath(file, name));
            }
            const uint32_t rc =
                platform::NameNoReplace(dir, file.hidden.c_str(), dir, name.c_str());
            if (rc == 0) {
                file.name = name;
                file.named = true;
                endedParts_.push_back(HiddenPath(file));
                return true;
            }
            if (rc != kErrorFileExists) {
                return Fail(rc, {}, CreateDetail(file.shown));
            }
            if (!renaming_ || attempt == kConflictAttempts) {
                return Fail(kErrorFileExists, {}, CreateDetail(file.shown.parent_path() / name));
            }
            name = MakeConflictFreeName(file.name);
        }
    }

    fs::path outputFolder_;
    bool renaming_;
    std::string archiveShown_;
    platform::UniqueFd root_;
    // The folder below the output folder of the latest entry in one, and its parts.
    std::shared_ptr<platform::UniqueFd> folder_;
    Parts folderParts_;
    int archiveFd_ = -1;
    uint64_t prefix_ = 0;              // the bytes before the archive proper
    zipio::Stream* stream_ = nullptr;  // the walk through the archive, while it lasts
    // Never moved once added: each helper writes its file's outcome in place.
    std::deque<Staged> staged_;
    size_t handedOver_ = 0;  // staged_ before it are announced, made and handed to a helper
    const size_t heldAtMost_ = HeldFilesAtMost();
    size_t firstHeld_ = 0;  // staged_ from here on are not durable yet
    std::atomic<bool> writeFailed_{false};
    std::vector<Parts> made_;  // the folders made, until the archive's files have their names
    std::set<std::pair<Parts, std::string>> reserved_;
    platform::FolderSyncs folderSyncs_;
    std::vector<fs::path> endedParts_;  // hidden names gone, not yet told to the ledger
    size_t committed_ = 0;
    Failure failure_;
    // Files are made on the calling thread, which sets the pace for small ones (a folder's
    // names are made one at a time); a few helpers keep up with it, and inflate large entries
    // side by side. More only compete with it for the processors.
    ParallelWork writers_{std::max<size_t>(1, ParallelWork::Cores() / 4)};
};

class UnpackTask final : public RuleFileTask {
  public:
    UnpackTask(const fs::path& logFolder, const std::string& profileName, ProfileSettings& profile,
               int ruleIndex)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex) {
        Input().KeepExclusiveOpen();
    }

  protected:
    uint32_t HandleFile(FileJob& job) override {
        // A file under its temporary name is another task's: passed over without a word.
        if (LastExtension(job.name) == kTemporaryExtension) {
            return 0;
        }
        job.message = Message(job, FileSizeText(job.input));
        if (!Input().Prepare(job)) {
            return job.result;
        }
        platform::UniqueFd fd;
        struct stat st {};
        if (!Input().OpenTemporary(job, fd, st)) {
            return job.result;
        }

        Extraction extraction(Rule().PathOut, Profile().RenameConfFiles != 0, Quoted(job.input));
        if (!extraction.Extract(fd.Get())) {
            return Failed(job, extraction);
        }
        // The files appear together: noted as one set before the first has its name.
        OutputSet set(Quoted(job.input));
        if (!extraction.Stage(set)) {
            return Failed(job, extraction);
        }
        if (extraction.Count() > 0 && !Outputs().NoteSet(job, set)) {
            return job.result;
        }
        // The files stand for the archive only while nobody has written it since.
        if (!Input().InputUnchanged(job)) {
            return job.result;
        }
        if (!extraction.Name(set)) {
            return Failed(job, extraction);
        }
        set.Named();
        job.set = &set;
        const std::string message =
            Message(job, FileSizeText(job.temporary)) +
            WithCount(Text(FileText::UnpackedFilesCount), extraction.Committed());
        return Succeed(job, message);
    }

  private:
    std::string Message(const FileJob& job, const std::string& size) const {
        return Prefix() + FillPlaceholders(Text(FileText::UnpackingFiles),
                                           {Quoted(job.input), size, Quoted(Rule().PathOut)});
    }

    uint32_t Failed(FileJob& job, Extraction& extraction) {
        extraction.RollBack();
        const Failure& f = extraction.Failed();
        return Fail(job, f.code, f.description, f.detail.empty() ? "" : Prefix() + f.detail);
    }
};

}  // namespace

uint32_t UnpackRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings& profile,
                         fs::path logFolder, std::string profileName) {
    UnpackTask task(logFolder, profileName, profile, ruleIndex);
    return task.Run(files);
}

}  // namespace daskel::handler
