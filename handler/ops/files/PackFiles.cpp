// PACK: the rule's selected files gathered into one ZIP archive in the output folder when
// their number, or the time they have waited, calls for it. The archive appears whole or not
// at all, and the sources go only once it stands; whatever fails, every source is either
// back under its own name or in the error folder with its record. Small files are read and
// deflated by helper threads side by side while the next files are taken, and written into
// the archive in their order.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/NameTemplates.h"
#include "handler/common/codecs/ParallelWork.h"
#include "handler/common/codecs/ZipEntryName.h"
#include "handler/common/codecs/ZipIo.h"
#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/OutputSet.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/StopTest.h"
#include "handler/common/protocol/TemporaryName.h"
#include "handler/common/types/MemoryBlock.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/files/FileOperations.h"
#include "handler/ops/files/FileTexts.h"
#include "platform/BusyProof.h"
#include "platform/Clock.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 512 * 1024;
constexpr uint64_t kMinute = 600000000ULL;  // in FILETIME units of 100 ns
constexpr uint32_t kErrorHandleEof = 38;
// Sources marked in the journal with one sync: the journal's sync is paid once for so many
// files, and a run's lines stay well within the size that sets off the journal's compaction.
constexpr size_t kMarkedAtOnce = 1024;
// Files this small at most are deflated ahead by the helpers, whole in memory; so many of them,
// and so many bytes, at most wait to be written into the archive.
constexpr uint64_t kDeflatedAheadAtMost = 1 << 20;
constexpr size_t kAheadAtMost = 64;
constexpr uint64_t kAheadBytesAtMost = 32 << 20;
// Sources deleted side by side: a deletion may wait for the disk (a file system that discards
// freed blocks at once).
constexpr size_t kRemovedAtOnce = 16;

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// 0 for a file that cannot be looked at.
uint64_t SizeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
               ? static_cast<uint64_t>(st.st_size)
               : 0;
}

class PackTask final : public RuleFileTask {
  public:
    PackTask(int ruleIndex, ProfileSettings& profile, const fs::path& logFolder,
             const std::string& profileName, std::string archiveExt, uint64_t& lastPackTime)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex),
          archiveExt_(std::move(archiveExt)),
          lastPackTime_(lastPackTime) {
        Input().KeepExclusiveOpen();
    }

    uint32_t Pack(std::vector<std::string>& files) {
        if (files.empty()) {
            return 0;
        }
        // One reading of the clock for the decision and the archive's name.
        const platform::FixedClock now(platform::CurrentClock().Now());
        ExpandArchiveNameMacros(Rule().ArchName, archiveName_, now);
        archivePath_ = ArchivePath(archiveName_);

        size_t count = PackCount(files.size(), platform::ToFileTime(now.Now()));
        if (count > 0 && Rule().ArchSize > 0) {
            count = std::min(count, CountWithinSize(files));
        }
        if (count == 0) {
            return 0;
        }
        packMessage_ = Message(count, "0");
        if (!SettleArchiveName()) {
            return result_;
        }
        if (!OpenArchive()) {
            return result_;
        }
        const uint32_t rc = PackSources(files, count);
        // The marks of sources that never took their temporary names (a stop, a failure
        // before them) are let go; one that still waits under its name keeps its own.
        Input().ReleaseUnrenamed(files, marked_);
        return rc;
    }

  protected:
    // One file into the open archive; the file stays under its temporary name until the
    // archive stands. A broken archive is told here and set as broken_.
    uint32_t HandleFile(FileJob& job) override {
        job.message = packMessage_;
        if (!Input().Prepare(job)) {
            return job.result;
        }
        platform::UniqueFd fd;
        struct stat st {};
        if (!Input().OpenTemporary(job, fd, st)) {
            return job.result;
        }
        const auto size = static_cast<uint64_t>(st.st_size);
        // A name that a reader could take for a path (or that breaks lines) is no entry name:
        // the file is not packed, and the others are.
        ClearArchiveSystemError();
        if (!CheckStorableName(job.name)) {
            return Fail(job, kArcArchivedWriteFailed, ArchiveErrorText(kArcArchivedWriteFailed),
                        WithArchiveRefusal(EntryDetail(job)));
        }
        // Whatever goes wrong with the archive is no fault of the file: it goes back.
        packed_.push_back({job.name, job.proof});
        if (size <= kDeflatedAheadAtMost) {
            auto ahead = std::make_unique<Ahead>();
            ahead->job = std::move(job);
            ahead->fd = std::move(fd);
            ahead->mtime = st.st_mtim.tv_sec;
            ahead->size = size;
            Ahead* deflated = ahead.get();
            aheadBytes_ += size;
            ahead_.push_back(std::move(ahead));
            deflaters_.Submit([deflated] { DeflateAhead(*deflated); });
            return WriteAhead(false);
        }
        // A large file is streamed into the archive, after the entries before it.
        if (const uint32_t rc = WriteAhead(true); rc != 0 || broken_) {
            return rc;
        }
        if (deflater_.Begin(zip_.get(), EncodeZipEntryName(job.name, true), st.st_mtim.tv_sec,
                            size) != ZIP_OK) {
            return ArchiveBroken(job);
        }
        for (uint64_t left = size; left > 0;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
            size_t got = 0;
            uint32_t rc = platform::ReadAll(fd.Get(), buffer_.Data(), want, &got);
            if (rc != 0 || got != want) {
                // Part of the file is in the archive already.
                return ReadFailed(job, rc);
            }
            if (deflater_.Write(zip_.get(), buffer_.Data(), want) != ZIP_OK) {
                return ArchiveBroken(job);
            }
            left -= want;
        }
        if (deflater_.End(zip_.get()) != ZIP_OK || stream_.ioError) {
            return ArchiveBroken(job);
        }
        return 0;
    }

  private:
    // A small file on its way into the archive: read and deflated by a helper, then written
    // in its order.
    struct Ahead {
        FileJob job;
        platform::UniqueFd fd;
        std::time_t mtime = 0;
        uint64_t size = 0;
        // The helper's, read once done is set.
        zipio::DeflatedEntry entry;
        uint32_t readCode = 0;
        size_t got = 0;
        bool deflated = false;
        std::atomic<bool> done{false};
    };

    // On a helper: the file read whole and deflated.
    static void DeflateAhead(Ahead& ahead) {
        thread_local std::vector<uint8_t> data;
        data.resize(ahead.size);
        ahead.readCode = platform::ReadAll(ahead.fd.Get(), data.data(), ahead.size, &ahead.got);
        if (ahead.readCode == 0 && ahead.got == ahead.size) {
            ahead.deflated = zipio::DeflateEntry(data.data(), ahead.size, ahead.entry);
        }
        ahead.fd.Reset();
        ahead.done = true;
    }

    // The entries deflated ahead written into the archive in their order: those done, while
    // the helpers have room for more; every one with all.
    uint32_t WriteAhead(bool all) {
        while (!ahead_.empty()) {
            Ahead& next = *ahead_.front();
            if (!next.done) {
                if (!all && ahead_.size() < kAheadAtMost && aheadBytes_ <= kAheadBytesAtMost) {
                    return 0;
                }
                deflaters_.WaitUntil([&next] { return next.done.load(); });
            }
            const std::unique_ptr<Ahead> ahead = std::move(ahead_.front());
            ahead_.pop_front();
            aheadBytes_ -= ahead->size;
            if (const uint32_t rc = WriteDeflated(*ahead); rc != 0 || broken_) {
                return rc;
            }
        }
        return 0;
    }

    uint32_t WriteDeflated(Ahead& ahead) {
        FileJob& job = ahead.job;
        if (ahead.readCode != 0 || ahead.got != ahead.size) {
            return ReadFailed(job, ahead.readCode);
        }
        ClearArchiveSystemError();
        if (!ahead.deflated ||
            zipio::WriteDeflatedEntry(zip_.get(), EncodeZipEntryName(job.name, true), ahead.mtime,
                                      ahead.entry) != ZIP_OK ||
            stream_.ioError) {
            return ArchiveBroken(job);
        }
        return 0;
    }

    // A source that could not be read whole: the archive cannot stand, and the file is no
    // longer one of its sources. Shorter than a moment ago (code 0): someone writes it after
    // all, and it is given back.
    uint32_t ReadFailed(FileJob& job, uint32_t code) {
        const auto it = std::find_if(packed_.begin(), packed_.end(),
                                     [&](const Packed& p) { return p.name == job.name; });
        if (it != packed_.end()) {
            packed_.erase(it);
        }
        broken_ = true;
        if (code == 0) {
            if (!Input().InputUnchanged(job)) {
                return job.result;
            }
            code = kErrorHandleEof;
        }
        return Fail(job, code, {},
                    Prefix() + FillPlaceholders(Msg(MessageId::ReadFileWithSize),
                                                {Quoted(job.input), FileSizeText(job.temporary)}));
    }

    // The first count files into the archive, which is then published. The sources are marked
    // in the journal a run at a time, with one sync for the run, before the first of them
    // takes its temporary name: a kill among their renames finds the mark of every file
    // renamed, and the start gives each its name back.
    uint32_t PackSources(const std::vector<std::string>& files, size_t count) {
        packed_.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // A stop leaves every source as it was found.
            if (ProfileStopRequested()) {
                return Abandon();
            }
            if (i == marked_) {
                marked_ = Input().MarkAhead(files, i, std::min(count - i, kMarkedAtOnce));
            }
            FileJob job = NewJob(files[i]);
            const uint32_t rc = HandleFile(job);
            if (rc != 0 || broken_) {
                Abandon();
                return rc;
            }
        }
        if (const uint32_t rc = WriteAhead(true); rc != 0 || broken_) {
            Abandon();
            return rc;
        }
        return Finish(count);
    }

    fs::path ArchivePath(const std::string& name) const {
        return fs::path(Rule().PathOut) / (archiveExt_.empty() ? name : name + "." + archiveExt_);
    }

    std::string Message(size_t count, const std::string& archiveSize) const {
        return Prefix() +
               FillPlaceholders(WithCount(Text(FileText::PackingFiles), count),
                                {Quoted(Rule().PathIn), Quoted(archivePath_), archiveSize});
    }

    // How many of the listed files to pack now: all the count asks for when that many wait;
    // fewer only once they have waited ArchTimeout minutes since the timer started.
    size_t PackCount(size_t listed, uint64_t now) {
        const RuleSettings& rule = Rule();
        const size_t count = rule.ArchCount < 1 ? listed : static_cast<size_t>(rule.ArchCount);
        if (listed >= count) {
            return count;
        }
        if (rule.ArchTimeout < 1) {
            return 0;
        }
        if (lastPackTime_ == 0) {
            lastPackTime_ = now;
            return 0;
        }
        if (lastPackTime_ + static_cast<uint64_t>(rule.ArchTimeout) * kMinute > now) {
            return 0;
        }
        lastPackTime_ = now;
        return listed;
    }

    // Files over the limit (and temporary names) leave the list; then as many from its head
    // as reach the limit, the one that crosses it included.
    size_t CountWithinSize(std::vector<std::string>& files) const {
        const uint64_t limit = static_cast<uint64_t>(Rule().ArchSize) * 1024;
        for (size_t i = files.size(); i-- > 0;) {
            if (LastExtension(files[i]) == kTemporaryExtension ||
                SizeOf(fs::path(Rule().PathIn) / files[i]) > limit) {
                files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        uint64_t total = 0;
        size_t count = 0;
        for (const auto& name : files) {
            total += SizeOf(fs::path(Rule().PathIn) / name);
            ++count;
            if (total > limit) {
                break;
            }
        }
        return count;
    }

    // A record of the pack as a whole.
    uint32_t PackRecord(uint32_t code, std::string_view description, const std::string& detail) {
        FileJob job;
        job.message = packMessage_;
        return Record(job, code, description, detail);
    }

    // An occupied archive name: refused, or the name with "~" and a random number.
    bool SettleArchiveName() {
        if (!Exists(archivePath_)) {
            return true;
        }
        std::string detail = CreateDetail(archivePath_);
        if (Profile().RenameConfFiles != 0) {
            fs::path candidate;
            for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
                candidate = ArchivePath(archiveName_ + MakeConflictFreeName(""));
                if (!Exists(candidate)) {
                    archivePath_ = candidate;
                    return true;
                }
            }
            detail = CreateDetail(candidate) + Msg(MessageId::AttemptsReached100);
        }
        result_ = PackRecord(kErrorFileExists, {}, detail);
        return false;
    }

    std::string CreateDetail(const fs::path& path) const {
        return Prefix() + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(path)});
    }

    bool OpenArchive() {
        if (!buffer_.Allocate(kChunk)) {
            result_ =
                PackRecord(kErrorNotEnoughMemory, {}, Prefix() + Msg(MessageId::MemoryAllocation));
            return false;
        }
        ClearArchiveSystemError();
        if (NoteArchiveSystemError(archive_.Create(archivePath_)) == 0) {
            stream_ = zipio::DescriptorStream(archive_.Fd());
            zip_ = zipio::OpenWriter(stream_);
        }
        if (!zip_) {
            archive_.Discard();
            std::string description = ArchiveErrorText(kArcArchivedCreateFailed);
            const uint32_t code = ArchiveFailure(kArcArchivedCreateFailed, description);
            result_ = PackRecord(code, description, {});
            return false;
        }
        return true;
    }

    // The archive could not be written: one record, and every source goes back.
    uint32_t ArchiveBroken(const FileJob& job) {
        broken_ = true;
        std::string description = ArchiveErrorText(kArcArchivedWriteFailed);
        const uint32_t code = ArchiveFailure(kArcArchivedWriteFailed, description);
        return PackRecord(code, description, EntryDetail(job));
    }

    // "Archive file '%s' (size: %s) into file '%s' (size: %s)": an entry not begun.
    std::string EntryDetail(const FileJob& job) const {
        return Prefix() + FillPlaceholders(Text(FileText::ArchiveFile),
                                           {Quoted(job.input), FileSizeText(job.temporary),
                                            Quoted(archivePath_), "0"});
    }

    // Drops the archive and gives every packed source its own name back; one whose name has
    // been taken meanwhile goes to the error folder rather than stay under the temporary one.
    uint32_t Abandon() {
        // Nothing of a source is let go while a helper may still read it.
        deflaters_.DropWaiting();
        deflaters_.Wait();
        ahead_.clear();
        aheadBytes_ = 0;
        zip_.reset();
        archive_.Discard();
        uint32_t result = 0;
        for (const auto& source : packed_) {
            FileJob job = JobOf(source);
            const uint32_t rc = ReturnTemporaryName(job.temporary, job.input);
            if (rc != 0 && result == 0) {
                result = Fail(
                    job, rc, {},
                    Prefix() + FillPlaceholders(Msg(MessageId::RenameToTemporary),
                                                {Quoted(job.temporary), FileSizeText(job.temporary),
                                                 Quoted(job.input)}));
            }
        }
        packed_.clear();
        return result;
    }

    uint32_t Finish(size_t count) {
        // Not one entry finished (the files busy, skipped or failed): there is no archive to
        // publish, and the files that wait are taken in a later cycle.
        if (packed_.empty()) {
            return Abandon();
        }
        const int closed = zipio::CloseWriter(std::move(zip_), stream_);
        if (closed != ZIP_OK || stream_.ioError) {
            const std::string detail = Prefix() + FillPlaceholders(Text(FileText::WriteIntoFile),
                                                                   {Quoted(archivePath_), "0"});
            std::string description = ArchiveErrorText(kArcArchivedWriteFailed);
            const uint32_t code = ArchiveFailure(kArcArchivedWriteFailed, description);
            if (const uint32_t rc = PackRecord(code, description, detail)) {
                Abandon();
                return rc;
            }
            return Abandon();
        }
        // No entry finished: nothing to publish, and the files wait for the next cycle.
        if (packed_.empty()) {
            return Abandon();
        }
        // The archive holds the files as they were: any written since goes back, and the
        // archive with it.
        for (size_t i = 0; i < packed_.size(); ++i) {
            FileJob job = JobOf(packed_[i]);
            if (Input().InputUnchanged(job)) {
                continue;
            }
            const uint32_t rc = job.result;
            packed_.erase(packed_.begin() + static_cast<std::ptrdiff_t>(i));
            const uint32_t abandoned = Abandon();
            return rc != 0 ? rc : abandoned;
        }
        OutputSet set(Quoted(Rule().PathIn));
        if (!NoteArchive(set) || !Publish(set)) {
            const uint32_t abandoned = Abandon();
            return result_ != 0 ? result_ : abandoned;
        }
        set.Named();
        // Recorded before its sources go: a start after a crash in between deletes what is
        // left of them, and one before the record completes the set with a record of its own.
        FileJob job;
        job.message = Message(count, FileSizeText(archivePath_));
        if (const uint32_t rc = Record(job, 0)) {
            return rc;
        }
        set.Recorded();
        return RemoveSources(set);
    }

    // The sources deleted side by side (each deletion may wait for the disk), each while its
    // proof holds; then, in their order, a source written since given back with its record.
    // The journal hears of the temporary names left in one write for them all.
    uint32_t RemoveSources(OutputSet& set) {
        std::vector<FileJob> sources;
        sources.reserve(packed_.size());
        for (const auto& source : packed_) {
            sources.push_back(JobOf(source));
            sources.back().set = &set;
        }
        std::vector<InputGuard::Removal> removals(sources.size());
        {
            ParallelWork removers(kRemovedAtOnce);
            const size_t step = (sources.size() + kRemovedAtOnce - 1) / kRemovedAtOnce;
            for (size_t first = 0; first < sources.size(); first += step) {
                removers.Submit([&, first] {
                    for (size_t i = first; i < std::min(first + step, sources.size()); ++i) {
                        removals[i] = InputGuard::RemoveUnwritten(sources[i]);
                    }
                });
            }
        }
        std::vector<fs::path> left;
        uint32_t rc = 0;
        for (size_t i = 0; i < sources.size() && rc == 0; ++i) {
            rc = Input().AfterRemoval(sources[i], sources[i], removals[i], &left);
        }
        TemporaryNamesLeft(left);
        return rc;
    }

    // The archive and the sources it holds, noted together before the archive has its name:
    // a start after a crash between the name and the sources' deletion deletes the sources
    // rather than pack them a second time, and one before the name gives them their names
    // back. False once the record is written (the journal could not note them).
    bool NoteArchive(OutputSet& set) {
        platform::FileId id;
        uint32_t rc = platform::IdOf(archive_.Fd(), id);
        if (rc == 0) {
            set.Add(archive_.WorkPath(), id, archivePath_);
        }
        for (size_t i = 0; rc == 0 && i < packed_.size(); ++i) {
            const FileJob source = JobOf(packed_[i]);
            rc = set.Consumes(source.temporary, source.proof.stamp.noted
                                                    ? source.proof.stamp
                                                    : platform::StampOf(source.temporary));
        }
        fs::path journal;
        if (rc == 0 && (rc = set.Note(journal)) == 0) {
            return true;
        }
        std::string detail = CreateDetail(archivePath_);
        if (!journal.empty()) {
            detail += FillPlaceholders(Msg(MessageId::JournalNotWritten), {Quoted(journal)});
        }
        result_ = PackRecord(rc, {}, detail);
        return false;
    }

    // The archive under its name; one taken since it was settled gets another, as then.
    bool Publish(OutputSet& set) {
        uint32_t rc = archive_.CommitAs(archivePath_);
        for (int attempt = 0; rc == kErrorFileExists && Profile().RenameConfFiles != 0 &&
                              attempt < kConflictAttempts;
             ++attempt) {
            archivePath_ = ArchivePath(archiveName_ + MakeConflictFreeName(""));
            set.Renamed(archive_.WorkPath(), archivePath_);
            rc = archive_.CommitAs(archivePath_);
        }
        if (rc == 0) {
            return true;
        }
        result_ = PackRecord(rc, {}, CreateDetail(archivePath_));
        return false;
    }

    std::string archiveExt_;
    uint64_t& lastPackTime_;
    std::string archiveName_;
    fs::path archivePath_;
    std::string packMessage_;
    HeapBlock buffer_;
    platform::OutputFile archive_;
    zipio::Stream stream_;
    zipio::ZipHandle zip_;
    zipio::EntryDeflater deflater_;
    // The sources of the entries finished or begun, still under their temporary names.
    struct Packed {
        std::string name;
        platform::FreeProof proof;
    };
    FileJob JobOf(const Packed& source) const {
        FileJob job = NewJob(source.name);
        job.source = job.temporary;
        job.proof = source.proof;
        job.message = packMessage_;
        return job;
    }
    std::vector<Packed> packed_;
    std::deque<std::unique_ptr<Ahead>> ahead_;  // in the files' order
    uint64_t aheadBytes_ = 0;
    // Declared last: ended first, before anything its helpers use.
    // A few: taking the files (their renames and proofs) sets the pace for small ones, and
    // more helpers only compete with it for the processors.
    ParallelWork deflaters_{std::max<size_t>(1, ParallelWork::Cores() / 4)};
    size_t marked_ = 0;  // files[0, marked_) are marked in the journal
    bool broken_ = false;
    uint32_t result_ = 0;
};

}  // namespace

uint32_t PackRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings& profile,
                       fs::path logFolder, std::string profileName, std::string archiveExt,
                       uint64_t* lastPackTime) {
    PackTask task(ruleIndex, profile, logFolder, profileName, std::move(archiveExt), *lastPackTime);
    return task.Pack(files);
}

}  // namespace daskel::handler
