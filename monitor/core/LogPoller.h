// One scan of the log folder for every profile: which files of each profile are looked at,
// and what of them is new. Each file is read from where the last read ended, so no record is
// read twice or lost: a half-written last line waits until its line end is there, a file cut
// short or written anew in place is read again from its start (after the tail of a copy made
// of it just before, as copytruncate makes one, when the folder holds it), a file renamed away
// is read to its end before the new file under its name (followed by its names through the
// folder's watch when it went before it was ever read), and when a new day's files appear the
// last lines of the previous day's files are read first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handler/log/LogFormat.h"
#include "monitor/core/LineReader.h"
#include "monitor/core/LogFiles.h"
#include "monitor/core/LogFolderWatch.h"
#include "monitor/core/MonitorTexts.h"
#include "monitor/core/RecordBatch.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace daskel::monitor {

// A failure the worker reports: the action's text with its argument, and the code.
struct PollProblem {
    uint32_t code = 0;
    TextId action = TextId::OpeningFile;
    std::string argument;
};

class LogPoller {
  public:
    // Returns false to end the scan (the window asked the worker to stop).
    using DeliverBatch = std::function<bool(RecordBatch&&)>;
    using ReportProblem = std::function<void(const PollProblem&)>;

    LogPoller(std::filesystem::path folder, std::vector<std::string> profiles);

    // Looks at every profile's newest log files once, in profile order, operations before
    // errors, and hands over what each file got since the last scan. False when a delivery
    // ended the scan.
    bool Scan(const DeliverBatch& deliver, const ReportProblem& report);

    const std::vector<std::string>& Profiles() const { return profiles_; }

    // Readable when the folder's watch has told something; -1 when nothing is watched.
    int WatchDescriptor() const { return watch_.Descriptor(); }
    // Takes what the watch told: true when a log of a profile was made, removed or renamed,
    // so that a scan now would find it before it goes on.
    bool NoteChanges();

  private:
    struct TrackedFile {
        std::string name;
        handler::LogFileDate date;
        LineReader::Place place;
        uint64_t size = 0;  // size and time when it was last read
        int64_t modified = -1;
        dev_t device = 0;
        ino_t inode = 0;
        // Kept open between scans for the newest file of its kind (the one being written):
        // when it is renamed away or removed, what it got since is read through this.
        platform::UniqueFd fd;
        bool inRecord = false;  // a record has begun in it: its lines continue that record
        int64_t lastTime = 0;   // of the last stamped line read
        bool reported = false;  // a failure to open it was reported (once)
        // Renamed away: the file now under its name had records at the last scan, so its
        // writers have left this one, and the next read of it is its last.
        bool successorWritten = false;
    };
    // A file renamed away from a log name while the folder was watched, followed by its names:
    // read before the files under the names unless it is one already read.
    struct MovedFile {
        std::string name;  // where it is now
        std::string logName;
        handler::LogFileDate date;
    };
    struct KindState {
        LogKind kind = LogKind::Operations;
        std::string base;
        std::string pattern;
        bool hasDay = false;
        handler::LogFileDate day;        // the newest date looked at; only ever moves forward
        std::vector<TrackedFile> files;  // of that date, by rotation number
        // Files of that date renamed away or removed while open, or followed away by the watch
        // before they were read, read before the files under the names until their writers
        // have moved on.
        std::vector<TrackedFile> renamed;
        std::vector<MovedFile> moved;  // in the order they went
    };
    struct ProfileState {
        std::string profileField;  // the name as records write it
        KindState kinds[2];
        // The code page its logs' lines that are not UTF-8 were found to be in (by a record
        // of the operations log: the errors log's forms read alike in both pages).
        std::optional<platform::CodePage> page;
        bool missingReported = false;
    };
    class FileRead;

    bool ScanKind(size_t profile, KindState& state, const std::vector<const LogFileEntry*>& names,
                  const DeliverBatch& deliver, const ReportProblem& report);
    // The files renamed away, read before the files under the names.
    bool ReadRenamed(size_t profile, KindState& state, const DeliverBatch& deliver,
                     const ReportProblem& report);
    // The same, after taking every open file no longer under its name for one, and every
    // file that went from a log name before it was read.
    bool ReadRenamedAway(size_t profile, KindState& state, const DeliverBatch& deliver,
                         const ReportProblem& report);
    // The files the watch followed away from the kind's names that were never read join the
    // renamed ones, in the order they went; then the renamed ones are read.
    bool AdoptMoved(size_t profile, KindState& state, const DeliverBatch& deliver,
                    const ReportProblem& report);
    // The kind a log file's name belongs to, or null.
    KindState* KindOf(std::string_view name, handler::LogFileDate& date);
    // A file cut short in place whose folder holds a copy made of it just before (the same
    // first bytes, and the bytes read so far): what the copy holds past the place reached is
    // read from the copy.
    bool ReadCopy(size_t profile, LogKind kind, const TrackedFile& file,
                  const DeliverBatch& deliver, const ReportProblem& report);
    platform::UniqueFd FindCopy(const KindState& state, const TrackedFile& file);
    // An open file that is no longer what its name holds (named: the name's status, null
    // when nothing is there) is read to its end and kept with the renamed ones; the name
    // starts afresh.
    bool Retire(size_t profile, KindState& state, TrackedFile& file, const struct stat* named,
                const DeliverBatch& deliver, const ReportProblem& report);
    bool ReadFile(size_t profile, KindState& state, TrackedFile& file, const DeliverBatch& deliver,
                  const ReportProblem& report);
    // Reads what the file's descriptor got since the last read.
    bool ReadOpen(size_t profile, LogKind kind, TrackedFile& file, const DeliverBatch& deliver,
                  const ReportProblem& report);
    // Whether the open file is still the one read before: the same identity, no shorter than
    // the lines read, and the same bytes at its start and before the place reached.
    static bool SameFile(int fd, const struct stat& st, TrackedFile& file);

    std::filesystem::path folder_;
    std::vector<std::string> profiles_;
    std::vector<ProfileState> states_;
    bool listingReported_ = false;
    std::vector<LogFileEntry> entries_;
    LineReader reader_;
    LogFolderWatch watch_;
    uint64_t changes_ = 0;  // how many times the watch told of a log's name
    // Copies whose tail was read (device, inode): never taken again, also under a new name.
    std::vector<std::pair<dev_t, ino_t>> copiesRead_;
};

}  // namespace daskel::monitor
