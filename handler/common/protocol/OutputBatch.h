// The outputs of consecutive files made durable and named together: each file's output waits
// unnamed (held) while the next files are worked on, then their data syncs, side by side, make
// them all durable, each is noted with its input in the journal (one sync), gets its name, and
// each folder they were named in is synced once. The files' success records and the deletions
// of their inputs come after, in file order (RecordWith), while the next batches are named.
//
// A batch is short in files and in time: it is settled once it holds kFiles files, and so that
// its oldest output waits no more than kWait, whatever the file being worked on meanwhile takes
// or waits for. A thread of the batch's own (the namer) settles it then, while the next files are
// worked on, and another (the recorder) records each settled batch, in order, meanwhile. A batch
// not yet settled or recorded when the rule's thread needs it (before a record of a later file,
// at the end) is settled and recorded by whichever thread gets to it first. Where no thread can
// be had, the rule's thread settles a batch before the next file once it is due, and records it.
// A record that cannot be written ends the operation: nothing further is recorded, and the
// rule's thread learns the error when it next asks (Recorded).
//
// Until an output is named, its name counts as taken (Promised).
//
// Threads: mutex_ guards the list of batches (groups_), each batch's state, the open batch's
// files and folders, the promised names, the error and the threads' stop. A batch being settled
// or recorded belongs to the thread that does it alone (its files, their jobs, its outcomes),
// without the lock. The journal and the folder watch lock themselves. The renaming of a taken
// name (RenameTaken) runs without the lock: it asks Promised, which takes it. Folders named by
// the file being worked on (FolderNamed) are the rule's thread's alone until the file joins the
// batch (Add).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handler/common/protocol/FileJob.h"
#include "handler/common/protocol/OutputSet.h"
#include "platform/OutputFile.h"
#include "platform/Publishing.h"

namespace daskel::handler {

class OutputBatch {
  public:
    static constexpr size_t kFiles = 16;
    static constexpr std::chrono::milliseconds kWait{200};

    OutputBatch() = default;
    // Stops the namer and the recorder (the batch each is on is finished); what was not settled
    // goes unnamed, and what was not recorded keeps its inputs (the journal knows its outputs).
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;

    // How long an output may wait unnamed (kWait; tests hold outputs longer).
    void HoldFor(std::chrono::milliseconds wait) { wait_ = wait; }
    // Gives a held output whose name was found taken when it was to be named another one
    // (OutputNamer::RenameTaken); without it, or when it declines, the file fails with 80.
    // Called on the thread that settles the batch, without the lock.
    using RenameTaken = std::function<bool(FileJob& job, std::string& detail)>;
    void RenameTakenWith(RenameTaken rename) { renameTaken_ = std::move(rename); }

    // The rule's thread's side.
    // Nothing waits: no file, no folder to sync, no batch to record.
    bool Empty() const;
    // A file whose work is done: its held output (if any) and its success record wait.
    void Add(FileJob&& job);
    // A folder in which an output of the file being worked on got its name.
    void FolderNamed(const std::filesystem::path& folder) { named_.push_back(folder); }
    // Whether an output waiting unnamed is to have this name (any thread).
    bool Promised(const std::filesystem::path& path) const;
    // A batch that holds kFiles files is settled now, while the next files are worked on.
    void SettleWhenFull();

    // What became of a file's held output: named (code 0), not named since its input (or the
    // partner) was written meanwhile, or not made durable, noted or named (code; journal
    // names the journal that could not note it; detail the record's, when it is not "Create
    // file" of job.output). set notes the output with its input.
    struct Outcome {
        const FileJob* written = nullptr;
        uint32_t code = 0;
        std::filesystem::path journal;
        std::string detail;
        std::unique_ptr<OutputSet> set;
    };
    // Writes the records of a settled batch's files in order (outcomes[i] being files[i]'s):
    // 0, or the error of a record's write. Called on the thread that records, without the lock.
    using Record =
        std::function<uint32_t(std::vector<FileJob>& files, std::vector<Outcome>& outcomes)>;
    void RecordWith(Record record) { record_ = std::move(record); }
    // Whether the calling thread is writing a batch's records.
    bool RecordingHere() const { return recording_ == this; }
    // 0 while every record written so far was, else the error of the one that was not. Where
    // the batch has no thread of its own, a batch due is settled and a settled one recorded
    // here first. With wait, every batch (the open one too) is settled and recorded first, or
    // waited for. A start after a kill between the names and the inputs' deletions deletes those
    // inputs instead of handling them again.
    uint32_t Recorded(bool wait);

  private:
    enum class State { Open, Sealed, Settling, Settled, Recording };
    struct Group {
        State state = State::Open;
        std::vector<FileJob> files;
        platform::FolderSyncs folders;
        std::chrono::steady_clock::time_point oldest{};
        std::vector<Outcome> outcomes;
        std::vector<std::filesystem::path> promised;  // names given out for its held outputs
    };

    // Under mutex_: the first batch not settled, nullptr when none is; and that batch when it
    // is due (or sealed) and no thread settles it yet.
    Group* FirstUnsettled();
    Group* NextDue(std::chrono::steady_clock::time_point now);
    // Under mutex_: the oldest batch when it is settled and may be recorded; nullptr else.
    Group* NextToRecord();
    // Records group, the oldest, which is settled, outside the lock; it then leaves the list.
    void RecordOldest(std::unique_lock<std::mutex>& lock, Group& group);
    // Settles group, which the caller has marked Settling, outside the lock.
    void Settle(std::unique_lock<std::mutex>& lock, Group& group);
    void NameHeldOutputs(Group& group);
    // The held output of job under job.output, or under the conflict-free name it gets when
    // that was taken meanwhile; 0 or the code.
    uint32_t GiveName(Group& group, FileJob& job, Outcome& outcome);
    // Fails each output in a folder whose names could not be made durable.
    static void SyncFolders(Group& group);
    // Under mutex_: the open batch (made when there is none), the folders named meanwhile in it.
    Group& OpenGroup();
    // The namer and the recorder, once there are files (each only where a thread can be had).
    void StartThreads();
    void RunNamer();
    void RunRecorder();

    std::chrono::milliseconds wait_ = kWait;
    RenameTaken renameTaken_;
    Record record_;
    // Folders named by the file being worked on; the rule's thread's.
    std::vector<std::filesystem::path> named_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Group>> groups_;  // in file order; only the last may be Open
    std::multiset<std::filesystem::path> promised_;
    uint32_t failure_ = 0;  // the first record that could not be written
    bool stop_ = false;
    std::thread namer_;
    std::thread recorder_;
    // The batch whose records the calling thread writes.
    static thread_local const OutputBatch* recording_;
};

}  // namespace daskel::handler
