// How a file's outputs appear. An output is written under a hidden name in its folder
// (OutputFile) and appears here once the input is proved unchanged: the only output of a file
// of Run's own is held and made durable and named with its batch (OutputBatch), where the
// outputs of consecutive files share their syncs; an output named at once (a pair's, say) is
// noted first with its inputs, as a set is; the outputs of a file that must appear together
// are staged, noted and named as one set (OutputSet). The names are the namer's
// (OutputNamer), given without replacing.
//
// The batch's files are recorded here, in file order, before any record of a later file: on the
// batch's own thread while the next files are worked on (OutputBatch).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/common/protocol/FileJob.h"
#include "handler/common/protocol/FileRecords.h"
#include "handler/common/protocol/InputGuard.h"
#include "handler/common/protocol/OutputBatch.h"
#include "handler/common/protocol/OutputSet.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

class OutputPublisher {
  public:
    OutputPublisher(FileRecords& records, InputGuard& input);
    OutputPublisher(const OutputPublisher&) = delete;
    OutputPublisher& operator=(const OutputPublisher&) = delete;

    // Each step returns true to go on with the file; false once it has written the file's
    // record, with job.result holding that write's result.

    // A hidden name in the output's folder for a writer that creates the output by path.
    bool ReserveOutput(FileJob& job, platform::OutputFile& output);
    // A new unnamed file in the output's folder, for a writer of our own.
    bool CreateOutput(FileJob& job, platform::OutputFile& output);
    // Writes a block into out, a new file that is to appear at path (PublishOutput or
    // out.Commit() gives it the name), under a hidden name with staged (for PublishSet); 0, or
    // the code with the failure that names path.
    uint32_t WriteBlock(platform::OutputFile& out, const std::filesystem::path& path,
                        const void* data, size_t size, StepFailure& failure,
                        bool staged = false) const;
    // Gives an output written under a reserved hidden name (ReserveOutput or CreateOutput) its
    // final name job.output. The only output of a file of Run's own is held for its batch,
    // which proves the input unchanged, makes it durable and names it (a failure is then the
    // file's record). Any other is named at once once the input is proved unchanged; when it
    // cannot be, the outputs that appeared before it for the file are removed.
    bool PublishOutput(FileJob& job, platform::OutputFile& output);
    // The size of job.output as published, for the success record (it may not have its name
    // yet).
    std::string OutputSizeText(const FileJob& job) const;

    // The outputs of the file as one set (OutputSet): made durable and noted with what they
    // consume (the file and its partner, where they are now), then, once the input is proved
    // unchanged, named in order. An output that cannot be made durable or named takes the ones
    // named back, and the file goes to the error folder. Succeed() then tells the set.
    bool PublishSet(FileJob& job, OutputSet& set, const std::vector<StagedOutput>& outputs);
    // The set's note, for an operation that stages and names its outputs itself: the inputs it
    // consumes (the file and its partner, as the outputs were made of them), written and synced.
    bool NoteSet(FileJob& job, OutputSet& set);
    // A copy of file (job or its partner) as an output of its own at path: the handler's file
    // with the output's own mode, its data and times the input's; staged in out for
    // PublishSet. Its record has detail.
    bool StageDataCopy(FileJob& job, FileJob& file, platform::OutputFile& out,
                       const std::filesystem::path& path, const std::string& detail);
    // file (job or its partner) moving to path as one output of a set: itself, renamed, on its
    // own file system; else a copy staged in copy, and the file removed with the input once the
    // set has appeared.
    bool StageMove(FileJob& job, FileJob& file, platform::OutputFile& copy,
                   const std::filesystem::path& path, const std::string& detail,
                   StagedOutput& staged);

    // The batch, as Run drives it.
    // How long the batch's outputs may wait unnamed (OutputBatch::kWait; tests hold them longer).
    void HoldFor(std::chrono::milliseconds wait) { batch_.HoldFor(wait); }
    // What gives a held output whose name was taken meanwhile another one.
    void RenameTakenWith(OutputBatch::RenameTaken rename) {
        batch_.RenameTakenWith(std::move(rename));
    }
    // Whether a name is promised to an output that waits in the batch.
    bool Promised(const std::filesystem::path& path) const { return batch_.Promised(path); }
    // Before job starts: 0, or the error of a batch's record that could not be written
    // meanwhile (where the batch has no thread of its own, one whose outputs have waited their
    // time is settled and recorded first).
    uint32_t BeforeFile(const FileJob& job);
    // job is Run's own, on the calling thread, from here until FileDone().
    void FileStarts(const FileJob& job) { current_ = {this, &job}; }
    // job done: it joins the batch when its record waits for it (job.waitsForBatch).
    void FileDone(FileJob&& job);
    // A full batch is settled while the next files are worked on.
    void SyncWhenFull() { batch_.SettleWhenFull(); }
    // Whether job's success record waits for its batch: a file of Run's own whose output is
    // held, or whose record would come before files still waiting.
    bool WaitsForBatch(const FileJob& job) const;
    // Every batch named and its files recorded in order; 0, or the error of a record's write.
    uint32_t SettleAll();
    // SettleAll() when anything waits for it, before a record of another file.
    uint32_t SettleFirst();

  private:
    // Whether the file's output folders may be synced with its batch's, and its record wait.
    bool Batched(const FileJob& job) const;
    // A settled batch's files recorded in order, their inputs deleted; 0, or the error of a
    // record's write. On the thread that records the batch.
    uint32_t RecordSettled(std::vector<FileJob>& files,
                           std::vector<OutputBatch::Outcome>& outcomes);
    // The set of one output about to be named at job.output, noted as NoteSet does.
    bool NoteOutput(FileJob& job, const platform::OutputFile& output, OutputSet& set);
    // ReserveOutput's and CreateOutput's record of a failure to start the output (rc).
    bool OutputStarted(FileJob& job, uint32_t rc);
    // What a staged copy's code means for the file: false once its record is written (32: the
    // input was written while it was copied).
    bool StageCopy(FileJob& job, uint32_t rc, const std::string& detail);

    FileRecords& records_;
    InputGuard& input_;
    // The file Run is handling on this thread (with its publisher); the files done before it
    // wait in the batch. A file starting on one thread goes on beside another's end.
    struct Current {
        const OutputPublisher* publisher = nullptr;
        const FileJob* job = nullptr;
    };
    static thread_local Current current_;
    OutputBatch batch_;
};

}  // namespace daskel::handler
