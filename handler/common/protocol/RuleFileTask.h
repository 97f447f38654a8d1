// The per-file protocol every rule operation stands on. An operation derives from
// RuleFileTask, gives each file its output name and message, calls the steps it uses (in
// the order it needs) and does its own work; the task coordinates the collaborators that
// hold the protocol's steps:
//   Input()     the input's guard: probe, temporary name, exclusive open, proof (InputGuard.h)
//   Namer()     the output's free name (OutputNamer.h)
//   Outputs()   the outputs written, made durable and named, alone, as a set or with the
//               batch (OutputPublisher.h)
//   Records()   the records, the error folder, files given back (FileRecords.h)
//
//   uint32_t HandleFile(FileJob& job) override {
//       job.SetOutput(Rule().PathOut, job.name, "." + ext_);
//       job.message = Prefix() + ...;
//       if (!Prepare(job)) return job.result;
//       platform::OutputFile output;
//       if (!Outputs().CreateOutput(job, output)) return job.result;
//       ConcurrentWork work(*this);  // with Workers(), beside the work of other files
//       ... work from job.temporary into output ...
//       work.End();
//       if (failed) return Fail(job, code, description, Prefix());
//       if (!Outputs().PublishOutput(job, output)) return job.result;
//       return Succeed(job, finalMessage);
//   }
//
// A task whose work may run on several threads at once (Workers()) has its files handled by up
// to that many threads, one file each: the input steps of Prepare() go on beside other files'
// (each touches its own file alone), the steps from the output's name to ConcurrentWork start
// the files one by one in their order, the work overlaps, and the steps after it wait until
// every file before is done, so the outputs are named, the records written and the inputs
// deleted in the files' order, as by one thread. An operation that takes the input steps
// itself (through Input()) takes them in the files' order. One file's start goes on beside an
// earlier file's end: what a task keeps of its own for both (beyond each file's job) is
// guarded. A record of a file waits likewise wherever it is written. An output name that an
// earlier file under way has taken waits for that file before it is judged.
//
// Until the input is deleted, the proof that no one writes it is kept: a write or an open of
// another process's seen since (the watch of the input folder), or a change of its size or
// times, and the file is given back under its name with code 32, its outputs dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "handler/common/protocol/FileJob.h"
#include "handler/common/protocol/FileRecords.h"
#include "handler/common/protocol/FileTurns.h"
#include "handler/common/protocol/InputGuard.h"
#include "handler/common/protocol/OutputNamer.h"
#include "handler/common/protocol/OutputPublisher.h"
#include "handler/config/ProfileSettings.h"

namespace daskel::handler {

class RuleFileTask {
  public:
    // profile supplies the rule, the conflict switch and the log names the records use.
    RuleFileTask(const std::filesystem::path& logFolder, const std::string& profileName,
                 ProfileSettings& profile, int ruleIndex);
    virtual ~RuleFileTask() = default;
    RuleFileTask(const RuleFileTask&) = delete;
    RuleFileTask& operator=(const RuleFileTask&) = delete;

    // Every name in order, each after a stop test (a stop returns 0 at once). 0 after the
    // last, or at once the error of a record or error-folder move that could not be written.
    // Files whose single output is held settle in short batches (OutputBatch): their outputs
    // made durable together and named, their folders synced once for the batch, then in file
    // order each success record and the input's deletion. With Workers(), on up to that many
    // threads (one per usable core at most); a stop starts no further file and lets those
    // under way finish, and so does an error that ends the operation.
    uint32_t Run(const std::vector<std::string>& files);

    // The cores this process may run on.
    static size_t UsableCores();

  protected:
    // A selected name's paths as the protocol starts with them (for an operation that walks
    // its list itself, or handles a second file with the selected one).
    FileJob NewJob(const std::string& name) const { return input_.NewJob(name); }
    // One file; 0 to go on with the next, else the write error that ends the operation.
    virtual uint32_t HandleFile(FileJob& job) = 0;
    // Whether the files take their temporary names (Run marks them ahead in the journal).
    virtual bool TakesTemporaryNames() const { return true; }
    // How many files may be handled at once, at most wanted (> 1), whatever each needs for
    // that made ready (a context of the crypto library per thread, say). 1, the default: one
    // after the other on the calling thread.
    virtual size_t Workers(size_t wanted) {
        (void)wanted;
        return 1;
    }
    // The thread handling the current file: 0 to Workers() - 1 (0 without workers).
    size_t Worker() const;

    // Within HandleFile, from its construction to End() (or its end): the file's work, which
    // runs beside other files' work. Before it, the file's steps and its output's name; after
    // it, once every file before is done, the rest. Nothing but the work itself (and a record,
    // which ends it) belongs inside. Without workers it does nothing.
    class ConcurrentWork {
      public:
        explicit ConcurrentWork(RuleFileTask& task);
        ~ConcurrentWork() { End(); }
        ConcurrentWork(const ConcurrentWork&) = delete;
        ConcurrentWork& operator=(const ConcurrentWork&) = delete;
        void End();

      private:
        RuleFileTask& task_;
    };

    const RuleSettings& Rule() const { return profile_.Rules[ruleIndex_]; }
    int RuleIndex() const { return ruleIndex_; }
    const std::string& Prefix() const { return records_.Prefix(); }
    ProfileSettings& Profile() { return profile_; }
    LogTarget Log() { return records_.Log(); }

    // The steps an operation takes itself, in the files' order (from the start on).
    InputGuard& Input() {
        TakeStart();
        return input_;
    }
    OutputNamer& Namer() {
        TakeStart();
        return namer_;
    }
    OutputPublisher& Outputs() {
        TakeStart();
        return publisher_;
    }
    FileRecords& Records() { return records_; }

    // The input's steps up to the exclusive open, then the output's free name. True to go on;
    // false once the file's record is written (job.result holds that write's result).
    bool Prepare(FileJob& job, const CompanionPaths& companions = {});
    // An operation's own input steps (InputGuard: probe, temporary name, exclusive open, and
    // what it does meanwhile with the file alone), which go on beside other files' and name
    // no output; true to go on, as each step says. What follows them waits for the start.
    bool TakeInput(const std::function<bool(InputGuard&)>& steps);
    // The file's record (FileRecords::Record) and its failure (FileRecords::Fail).
    uint32_t Record(FileJob& job, uint32_t code, std::string_view description = {},
                    std::string_view detail = {}, std::string_view trailer = {}) {
        return records_.Record(job, code, description, detail, trailer);
    }
    uint32_t Fail(FileJob& job, uint32_t code, std::string_view description,
                  std::string_view detail, std::string_view trailer = {},
                  const std::filesystem::path& deleteFirst = {}) {
        return records_.Fail(job, code, description, detail, trailer, deleteFirst);
    }
    uint32_t Fail(FileJob& job, const StepFailure& failure,
                  const std::filesystem::path& deleteFirst = {}) {
        return records_.Fail(job, failure, deleteFirst);
    }
    // The success record, once the input is proved unchanged; the temporary name (and the
    // partner's) is removed once the record is written. For a file of Run's own with no
    // partner and no set, whose outputs wait to be named or synced, both wait for its batch.
    uint32_t Succeed(FileJob& job, const std::string& message);

  private:
    struct WorkerSlot;
    // The journal's marks of the files about to take their temporary names: files[0, end)
    // are marked, and covered (end, for a look without the lock) once they are.
    struct Marks {
        std::mutex mutex;
        size_t end = 0;
        std::atomic<size_t> covered{0};
    };
    // The files in order on this thread, as always without workers.
    uint32_t RunInOrder(const std::vector<std::string>& files);
    uint32_t RunOnWorkers(const std::vector<std::string>& files, size_t workers);
    // One worker's loop: the next file while any starts.
    void WorkOn(const std::vector<std::string>& files, size_t worker, FileTurns& turns,
                Marks& marks, uint32_t& rc);
    // files[index] and every file before it marked.
    void MarkUpTo(const std::vector<std::string>& files, size_t index, Marks& marks);
    // The files from `from` marked ahead in the journal (a run of them, one sync); the index
    // after the last.
    size_t MarkFrom(const std::vector<std::string>& files, size_t from) const;
    // The start for the current file (on workers), once every file before has passed it.
    void TakeStart();
    // The file has passed the start, whether it took it or not.
    void PassStart(WorkerSlot& slot);
    // The slot of this task's file on the calling thread; NULL without workers.
    WorkerSlot* Slot() const;
    // The current file's turn for a step after its work (or for its record): every earlier
    // file done.
    void AwaitTurn(WorkerSlot& slot);
    // Whether an earlier file under way is to give an output this name; then, once every file
    // before is done, whether the name is taken.
    bool ClaimedEarlier(const std::filesystem::path& path);
    void Claim(const FileJob& job, const std::vector<std::filesystem::path>& paths);

    ProfileSettings& profile_;
    int ruleIndex_;
    FileRecords records_;
    InputGuard input_;
    OutputNamer namer_;
    OutputPublisher publisher_;
    // Output names of the files under way, with the file's index; the file that starts and
    // the file whose turn it is to end both ask them.
    std::mutex claimsMutex_;
    std::multimap<std::filesystem::path, size_t> claims_;
    // The file the calling thread handles for a task run on workers.
    static thread_local WorkerSlot* slot_;
};

}  // namespace daskel::handler
