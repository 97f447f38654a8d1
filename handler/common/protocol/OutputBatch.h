// The outputs of consecutive files made durable and named together: each file's output waits
// unnamed (held) while the next files are worked on, then their data syncs, side by side, make
// them all durable, each gets its name, and each folder they were named in is synced once.
// A batch is short in files and in time: it settles once it holds kFiles files, and before a
// file starts once its oldest output has waited kWait, or would have by the time that file is
// done. Until then the names its outputs are to have count as taken.
//
// A full batch's data is synced on a thread of its own (StartSync) while the next files are
// worked on; the batch is named and recorded as soon as that sync is done, before the next
// file starts, and always before any record of a later file: the records keep the order of
// the files, and nothing is named before it is durable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr size_t kFiles = 16;
    static constexpr std::chrono::milliseconds kWait{200};

    explicit OutputBatch(Clock clock = &std::chrono::steady_clock::now);
    ~OutputBatch();
    OutputBatch(OutputBatch&&) = delete;
    OutputBatch& operator=(OutputBatch&&) = delete;
    // The clock that tells how long outputs have waited.
    void UseClock(Clock clock) { clock_ = std::move(clock); }
    // Gives a held output whose name was found taken when it was to be named another one
    // (OutputNamer::RenameTaken); without it, or when it declines, the file fails with 80.
    using RenameTaken = std::function<bool(FileJob& job, std::string& detail)>;
    void RenameTakenWith(RenameTaken rename) { renameTaken_ = std::move(rename); }

    // Nothing waits: no file, no folder to sync, no sync under way.
    bool Empty() const { return !syncing_ && files_.empty() && folders_.Empty(); }
    // A file whose work is done: its held output (if any) and its success record wait.
    void Add(FileJob&& job);
    // A folder in which an output of a file of the batch got its name.
    void FolderNamed(const std::filesystem::path& folder) { folders_.Add(folder); }
    // Whether an output of the batch is to have this name.
    bool Promised(const std::filesystem::path& path) const;
    // Whether the batch settles now: it is full.
    bool Full() const { return files_.size() >= kFiles; }
    // Whether the batch settles before a file of size bytes starts: its oldest output (of the
    // group being synced, too) has waited kWait or would have once a file of that size is done.
    bool DueBefore(uint64_t size) const;
    // Starts the sync of the full batch's data on a thread of its own (here, where no thread can
    // be had); the next files go into a new batch meanwhile. A batch still syncing is done
    // first.
    void StartSync();
    // Whether the batch whose data is being synced may be named now (its sync is done).
    bool SyncDone() const { return syncing_ && syncing_->done.load(); }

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
    // Makes the held outputs durable together, notes each with its input in the journal (one
    // sync for the batch), names each while its input is as it was, and syncs each folder
    // once: a start after a kill between the names and the inputs' deletions then deletes
    // those inputs instead of handling them again. An output in a folder that cannot be
    // synced is taken back and its file fails with that code. The batch whose data is being
    // synced goes first (once its sync is done); call again until Empty(). The files in
    // order, outcomes[i] being files[i]'s.
    std::vector<FileJob> Publish(std::vector<Outcome>& outcomes);

  private:
    // Files whose held outputs are made durable together, the folders they were named in,
    // and when the first of them was done; while synced on a thread, that thread's results.
    struct Group {
        std::vector<FileJob> files;
        platform::FolderSyncs folders;
        std::chrono::steady_clock::time_point oldest{};
        std::vector<platform::OutputFile*> held;
        std::vector<uint32_t> codes;
        std::atomic<bool> done{false};
        std::thread thread;
    };
    // How long a file of size bytes is expected to take, at the slowest operation's pace.
    static std::chrono::steady_clock::duration Expected(uint64_t size);
    // The open batch as a group, its held outputs listed.
    std::unique_ptr<Group> TakeOpen();
    static void SyncHeld(Group& group);
    std::vector<FileJob> Finish(Group& group, std::vector<Outcome>& outcomes);
    void NameHeldOutputs(Group& group, std::vector<FileJob>& files, std::vector<Outcome>& outcomes);
    // The held output of job under job.output, or under the conflict-free name it gets when
    // that was taken meanwhile; 0 or the code.
    uint32_t GiveName(FileJob& job, Outcome& outcome) const;

    Clock clock_;
    RenameTaken renameTaken_;
    std::vector<FileJob> files_;
    std::chrono::steady_clock::time_point oldest_{};
    platform::FolderSyncs folders_;
    std::unique_ptr<Group> syncing_;
};

}  // namespace daskel::handler
