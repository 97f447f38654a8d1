// The per-file protocol every rule operation stands on. An operation derives from
// RuleFileTask, gives each file its output name and message, calls the steps it uses (in
// the order it needs) and does its own work; the records, error-folder moves and clean-up
// live here.
//
//   uint32_t HandleFile(FileJob& job) override {
//       job.SetOutput(Rule().PathOut, job.name, "." + ext_);
//       job.message = Prefix() + ...;
//       if (!Prepare(job)) return job.result;
//       ... work from job.temporary into job.output ...
//       if (failed) return Fail(job, code, description, Prefix());
//       if (!PublishOutput(job, output)) return job.result;
//       return Succeed(job, finalMessage);
//   }
//
// Until the input is deleted, the proof that no one writes it is kept: a write or an open of
// another process's seen since (the watch of the input folder), or a change of its size or
// times, and the file is given back under its name with code 32, its outputs dropped.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/common/protocol/ErrorFolder.h"
#include "handler/common/protocol/FileJob.h"
#include "handler/common/protocol/OutputBatch.h"
#include "handler/common/protocol/OutputSet.h"
#include "handler/config/ProfileSettings.h"
#include "platform/BusyProof.h"
#include "platform/Files.h"

namespace daskel::handler {

inline constexpr std::string_view kTemporaryExtension = "xtp";
// The longest file-name component, in bytes.
inline constexpr size_t kNameMax = 255;

// name -> name + ".xtp", never replacing, marked first in the running profile's journal (the
// mark durable before the rename), so that a start after a crash tells the handler's temporary
// names from a user's. A file whose mark cannot be written keeps its name, and journal (when
// given) names the journal. 0 or the code.
uint32_t TakeTemporaryName(const std::filesystem::path& input,
                           const std::filesystem::path& temporary,
                           std::filesystem::path* journal = nullptr);
// The file's own name back, never replacing; 0 or the code.
uint32_t ReturnTemporaryName(const std::filesystem::path& temporary,
                             const std::filesystem::path& input);
// The file has left its temporary name otherwise (deleted, moved on).
void TemporaryNameLeft(const std::filesystem::path& temporary);

// "Rule %d%s. " with the rule's number and " ('description')" when it has one.
std::string RulePrefix(const RuleSettings& rule, int ruleIndex);

// The text after a name's last dot ("" without one), and the name without that dot and text.
std::string_view Extension(std::string_view name);
std::string WithoutExtension(const std::string& name);

// A path or name as it goes into a record: control characters written as \xNN.
std::string Quoted(const std::filesystem::path& path);

// Further outputs that go with job.output and take the same base: given the base, and
// whether it is a conflict-free one made for an occupied name.
using CompanionPaths =
    std::function<std::vector<std::filesystem::path>(const std::string& base, bool renamed)>;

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
    // Files whose single output is in place settle in short batches: their outputs each
    // synced, their folders synced once for the batch, then in file order each success
    // record and the input's deletion.
    uint32_t Run(const std::vector<std::string>& files);

  protected:
    // A selected name's paths as the protocol starts with them (for an operation that walks
    // its list itself, or handles a second file with the selected one).
    FileJob NewJob(const std::string& name) const;
    // One file; 0 to go on with the next, else the write error that ends the operation.
    virtual uint32_t HandleFile(FileJob& job) = 0;
    // Whether the files take their temporary names (Run marks them ahead in the journal).
    virtual bool TakesTemporaryNames() const { return true; }

    const RuleSettings& Rule() const { return profile_.Rules[ruleIndex_]; }
    int RuleIndex() const { return ruleIndex_; }
    const std::string& Prefix() const { return prefix_; }
    ProfileSettings& Profile() { return profile_; }
    LogTarget Log() { return {logFolder_, profile_, profileName_}; }

    // Steps. Each returns true to go on with the file; false once it has written the
    // file's record, with job.result holding that write's result.
    bool SkipTemporaryName(FileJob& job);  // a name ending in ".xtp" is not touched
    bool CheckExists(FileJob& job);        // gone since it was selected
    bool ProbeFree(FileJob& job);          // another process holds it: left untouched
    // name + ".xtp", never replacing; a name too long to take the extension goes to the error
    // folder with code 206.
    bool RenameToTemporary(FileJob& job);
    bool ReadAttributes(FileJob& job);  //
    bool ProveExclusive(FileJob& job);  // an open, nobody else holding it
    // The same two for one file of a pair (job or its partner); the records are job's, and a
    // failed attribute read tells where both files remain.
    bool ReadAttributes(FileJob& job, FileJob& file);
    bool ProveExclusive(FileJob& job, FileJob& file);
    // The first two steps for a pair: each is proved free and renamed, the selected file
    // first. When the partner cannot be, the selected file gets its own name back. The
    // records name the file that failed, with that file's message. A pair of which one name
    // cannot take the extension goes to the error folder whole.
    bool RenamePairToTemporary(FileJob& selected, FileJob& partner);
    bool ResolveOutputConflict(FileJob& job);  // an occupied output name
    // The same when any of the companions is occupied too; a conflict-free name renames them
    // all (job.outputName.base takes it).
    bool ResolveOutputConflict(FileJob& job, const CompanionPaths& companions);
    // For operations that take a file as it lies (no temporary name): a file another
    // process still writes is recorded with code 32 and stays where it is.
    bool KeepIfBusy(FileJob& job);
    // A file found in use once taken: its outputs so far removed, its own name given back
    // when it has the temporary one, and recorded with code 32 as staying in the input
    // folder (as KeepIfBusy tells it for a file taken as it lies). The record's write result.
    uint32_t RecordBusy(FileJob& job);
    // The steps up to the exclusive open, for an operation that settles its outputs itself.
    bool PrepareInput(FileJob& job);
    // All of the above in order.
    bool Prepare(FileJob& job);
    bool Prepare(FileJob& job, const CompanionPaths& companions);

    // The rule prefix and "Rename file '%s' (size: %s) to temporate format '%s'" of the file:
    // the detail of the renaming's records, and the message of those operations whose records
    // tell the renaming until the file has its temporary name.
    std::string RenameText(const FileJob& job) const;

    // True while the input is as the exclusive open found it; otherwise the file is given
    // back (code 32) and false returned. Succeed() asks again before deleting the input.
    bool InputUnchanged(FileJob& job);
    // The temporary file opened for reading, with its status; false once the file's record
    // is written (it is then in the error folder).
    bool OpenTemporary(FileJob& job, platform::UniqueFd& fd, struct stat& st);
    // A hidden name in the output's folder for a writer that creates the output by path;
    // false once the file's record is written (no name could be had).
    bool ReserveOutput(FileJob& job, platform::OutputFile& output);
    // A new unnamed file in the output's folder, for a writer of our own; false once the file's
    // record is written (it could not be created).
    bool CreateOutput(FileJob& job, platform::OutputFile& output);
    // Gives an output written under a reserved hidden name (OutputFile::ReservePath or
    // Create) its final name job.output, once the input is proved unchanged. False once the
    // file's record is written: the input changed, or the name could not be given; the
    // outputs that appeared before it for the file are removed then. The only output of a file
    // of Run's own waits under its hidden name for the end of its batch, where the batch's
    // outputs are made durable together and named (a failure is then the file's record).
    bool PublishOutput(FileJob& job, platform::OutputFile& output);
    // The size of job.output as published, for the success record (it may not have its name
    // yet).
    std::string OutputSizeText(const FileJob& job) const;

    // The outputs of the file as one set (OutputSet): made durable and noted with what they
    // consume (the file and its partner, where they are now), then, once the input is proved
    // unchanged, named in order. False once the file's record is written: the input changed
    // (given back), or an output could not be made durable or named (the ones named are
    // removed again, the file goes to the error folder). Succeed() then tells the set.
    bool PublishSet(FileJob& job, OutputSet& set, const std::vector<StagedOutput>& outputs);
    // The set's note, for an operation that stages and names its outputs itself: the inputs it
    // consumes (the file and its partner, as the outputs were made of them), written and synced.
    // False once the file's record is written.
    bool NoteSet(FileJob& job, OutputSet& set);
    // The set of one output about to be named at job.output, noted as NoteSet does.
    bool NoteOutput(FileJob& job, const platform::OutputFile& output, OutputSet& set);
    // A copy of file (job or its partner) as an output of its own at path: the handler's file
    // with the output's own mode, its data and times the input's; staged in out for
    // PublishSet. False once the file's record (with detail) is written.
    bool StageDataCopy(FileJob& job, FileJob& file, platform::OutputFile& out,
                       const std::filesystem::path& path, const std::string& detail);
    // file (job or its partner) moving to path as one output of a set: itself, renamed, on its
    // own file system; else a copy staged in copy, and the file removed with the input once the
    // set has appeared. False once the file's record is written.
    bool StageMove(FileJob& job, FileJob& file, platform::OutputFile& copy,
                   const std::filesystem::path& path, const std::string& detail,
                   StagedOutput& staged);

    // The failure of ReadWholeFile on file's temporary name, told by the stage that failed
    // (the open, the size: empty or over the bound, the read); the records name its input.
    StepFailure ReadFailure(uint32_t code, uint32_t stage, const FileJob& file) const;
    // Writes a block into out, a new file that is to appear at path (PublishOutput or
    // out.Commit() gives it the name), under a hidden name with staged (for PublishSet); 0, or
    // the code with the failure that names path.
    uint32_t WriteBlock(platform::OutputFile& out, const std::filesystem::path& path,
                        const void* data, size_t size, StepFailure& failure,
                        bool staged = false) const;

    // The record of the file, with the message as it stands.
    uint32_t Record(FileJob& job, uint32_t code, std::string_view description = {},
                    std::string_view detail = {}, std::string_view trailer = {});
    // Moves the file (and its partner, second) into the error folder, deleting deleteFirst
    // before, appends the note of where they are to the message and writes the failure record.
    uint32_t Fail(FileJob& job, uint32_t code, std::string_view description,
                  std::string_view detail, std::string_view trailer = {},
                  const std::filesystem::path& deleteFirst = {});
    uint32_t Fail(FileJob& job, const StepFailure& failure,
                  const std::filesystem::path& deleteFirst = {}) {
        return Fail(job, failure.code, failure.description, failure.detail, failure.trailer,
                    deleteFirst);
    }
    // The success record; the temporary name (and the partner's) is removed once the record is
    // written. For a file of Run's own with no partner and no set, whose outputs' folder is
    // yet to be synced, both wait for the end of its batch (job.settled).
    uint32_t Succeed(FileJob& job, const std::string& message);
    // Removes the file (and its partner) under its temporary name while the proof holds; one
    // written since comes back under its own name, told with code 32. 0, or the error of that
    // record's write.
    uint32_t RemoveInput(FileJob& job);
    // A pair's inputs about to be removed, noted together in inputs when no set of outputs
    // notes them; false when they were not.
    bool NoteLeavingPair(FileJob& job, OutputSet& inputs);

    // The exclusive open's descriptor stays with the job, for OpenTemporary to read through:
    // one open of each file fewer where many small files pass.
    void KeepExclusiveOpen() { keepExclusiveOpen_ = true; }
    // The clock that tells how long the batch's outputs have waited.
    void UseBatchClock(OutputBatch::Clock clock) { batch_.UseClock(std::move(clock)); }

  private:
    // ReserveOutput's and CreateOutput's record of a failure to start the output (rc).
    bool OutputStarted(FileJob& job, uint32_t rc);
    // What a staged copy's code means for the file: false once its record is written (32: the
    // input was written while it was copied).
    bool StageCopy(FileJob& job, uint32_t rc, const std::string& detail);
    // The proof that nobody wrote the file goes on from its stamp as it is after one of its
    // outputs was made a second name of it.
    static void NoteSecondName(FileJob& file);
    // The proof of file goes on from the stamp of path when only its change time moved.
    static void GoOnFromStamp(FileJob& file, const std::filesystem::path& path);
    // Whether name + ".xtp" is one file-name component (255 bytes at most).
    static bool TemporaryNameFits(const FileJob& job);
    // Moves the file to the error folder and records code with detail (steps 7 and 8).
    bool FailStep(FileJob& job, uint32_t code, const std::string& detail);
    // Drops the file's outputs and gives it (and its partner) its own name back; the note of
    // where each remains, for the record.
    static std::string ReturnToInputFolder(FileJob& job);
    // Outputs that could not be noted in the journal (code, journal the journal's path): a
    // crash could neither complete nor take them back, so they go, and the file (with its
    // partner) keeps its place in the input folder under its own name, recorded with the
    // journal's path, to be handled once the journal can be written. Never the error folder:
    // nothing is wrong with the file. The record's write result.
    uint32_t KeepUnnoted(FileJob& job, uint32_t code, const std::filesystem::path& journal);
    // A failure that only says the profile is stopping (a transfer the stop cut short): the
    // file says nothing wrong of itself, so its outputs go, it gets its own name back and
    // waits in the input folder for the next run rather than in the error folder, without a
    // record.
    uint32_t KeepForNextRun(FileJob& job, uint32_t code, std::string_view description,
                            std::string_view detail, std::string_view trailer);
    uint32_t FailPair(FileJob& job, uint32_t code, std::string_view description,
                      std::string_view detail, std::string_view trailer,
                      const std::filesystem::path& deleteFirst);
    // A file found in use (busy: job or its partner): the outputs removed, the file and its
    // partner renamed back to their names when they have the temporary ones, and recorded with
    // code as staying in the input folder.
    bool GiveBack(FileJob& job, uint32_t code, const FileJob& busy);
    // Removes the outputs that have appeared for the file.
    static void DropOutputs(FileJob& job);
    // Whether the file's output folders may be synced with its batch's, and its record wait.
    bool Batched(const FileJob& job) const;
    // The batch's outputs made durable together and named, its folders synced, then in order
    // each settled file's record written (success, or why its output could not appear) and
    // its input removed. 0, or the error of a record's write.
    uint32_t SettleBatch();
    // The batch that goes first (the one whose data was synced meanwhile, else the open one)
    // named, and its files recorded in order; 0, or the error of a record's write.
    uint32_t SettleStage();
    uint32_t RecordSettled(std::vector<FileJob>& batch,
                           std::vector<OutputBatch::Outcome>& outcomes);
    // SettleBatch() when anything waits for it, before a record of another file.
    uint32_t SettleFirst();
    // Marks files[from] and up to count - 1 after it in the journal, as about to take their
    // temporary names, with one sync; the index after the last.
    size_t MarkAhead(const std::vector<std::string>& files, size_t from, size_t count) const;
    std::string OpenFileDetail(const FileJob& job) const;

    std::filesystem::path logFolder_;
    std::string profileName_;
    ProfileSettings& profile_;
    int ruleIndex_;
    std::string prefix_;
    bool keepExclusiveOpen_ = false;
    // The file Run is handling, and the files done before it that wait for their batch.
    const FileJob* current_ = nullptr;
    OutputBatch batch_;
    bool settling_ = false;  // a batch's records are being written
};

}  // namespace daskel::handler
