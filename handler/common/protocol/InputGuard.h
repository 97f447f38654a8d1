// The guard of a rule's input files, from the selection to the deletion: the probe that
// nobody holds a file, its temporary name, the exclusive open that proves it free, and that
// proof asked again where it decides something (before an output gets its name, before the
// success record, before the input goes). A file someone wrote or holds is given back under
// its own name (FileRecords::GiveBack); a file that cannot be taken goes to the error folder.
//
// Each step returns true to go on with the file; false once it has written the file's record,
// with job.result holding that write's result.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/common/protocol/FileJob.h"
#include "handler/common/protocol/FileRecords.h"
#include "handler/common/protocol/OutputSet.h"
#include "handler/config/ProfileSettings.h"
#include "platform/OpenFiles.h"

namespace daskel::handler {

class InputGuard {
  public:
    InputGuard(const ProfileSettings& profile, int ruleIndex, FileRecords& records);
    InputGuard(const InputGuard&) = delete;
    InputGuard& operator=(const InputGuard&) = delete;

    // A selected name's paths as the protocol starts with them.
    FileJob NewJob(const std::string& name) const;
    // Marks files[from] and up to count - 1 after it in the journal, as about to take their
    // temporary names, with one sync; the index after the last.
    size_t MarkAhead(const std::vector<std::string>& files, size_t from, size_t count) const;
    // The marks of files[0, marked) whose files never took their temporary names released.
    void ReleaseUnrenamed(const std::vector<std::string>& files, size_t marked) const;
    // The exclusive open's descriptor stays with the job, for OpenTemporary to read through:
    // one open of each file fewer where many small files pass.
    void KeepExclusiveOpen() { keepExclusiveOpen_ = true; }

    bool SkipTemporaryName(FileJob& job);  // a name ending in ".xtp" is not touched
    bool CheckExists(FileJob& job);        // gone since it was selected
    bool ProbeFree(FileJob& job);          // another process holds it: left untouched
    // For operations that take a file as it lies (no temporary name): a file another
    // process still writes is recorded with code 32 and stays where it is.
    bool KeepIfBusy(FileJob& job);
    // name + ".xtp", never replacing; a name too long to take the extension goes to the error
    // folder with code 206.
    bool RenameToTemporary(FileJob& job);
    bool ReadAttributes(FileJob& job) { return ReadAttributes(job, job); }
    bool ProveExclusive(FileJob& job) { return ProveExclusive(job, job); }  // nobody else holds it
    // The same two for one file of a pair (job or its partner); the records are job's, and a
    // failed attribute read tells where both files remain.
    bool ReadAttributes(FileJob& job, FileJob& file);
    bool ProveExclusive(FileJob& job, FileJob& file);
    // The first steps for a pair: each is proved free and renamed, the selected file first.
    // When the partner cannot be, the selected file gets its own name back. The records name
    // the file that failed, with that file's message. A pair of which one name cannot take the
    // extension goes to the error folder whole.
    bool RenamePairToTemporary(FileJob& selected, FileJob& partner);
    // The steps above in order, up to the exclusive open.
    bool Prepare(FileJob& job);

    // The rule prefix and "Rename file '%s' (size: %s) to temporate format '%s'" of the file:
    // the detail of the renaming's records, and the message of those operations whose records
    // tell the renaming until the file has its temporary name.
    std::string RenameText(const FileJob& job) const;

    // True while the input (and its partner) is as the exclusive open found it; otherwise the
    // file is given back (code 32) and false returned.
    bool InputUnchanged(FileJob& job);
    // The proof of file goes on from its stamp as it is after one of its outputs was made a
    // second name of it.
    static void ProofGoesOn(FileJob& file);
    // The temporary file opened for reading, with its status; false once the file's record
    // is written (it is then in the error folder).
    bool OpenTemporary(FileJob& job, platform::UniqueFd& fd, struct stat& st);
    // The failure of ReadWholeFile on file's temporary name, told by the step that failed
    // (the open, the size: empty or over the bound, the read); the records name its input.
    StepFailure ReadFailure(uint32_t code, uint32_t step, const FileJob& file) const;

    // After the success record: the file (and its partner) removed under its temporary name
    // while the proof holds, a pair's removal noted first in the journal (inputs), and the
    // file's set told. One written since comes back under its own name, told with code 32.
    // 0, or the error of that record's write.
    uint32_t RemoveRecorded(FileJob& job);
    // The removal alone, the set (if any) told of an input that could not be deleted. With
    // left, the temporary names that files left are added there, for the caller to tell the
    // journal of many in one go (TemporaryNamesLeft).
    uint32_t RemoveInput(FileJob& job, std::vector<std::filesystem::path>* left = nullptr);
    // The removal in two steps, for many files removed side by side: the file (job's, or its
    // partner) deleted while its proof holds, which may run on any thread; then, on the
    // task's thread in the files' order, what follows (a file written since given back with
    // its record, the set told of one that could not be deleted, the name left told). 0, or
    // the error of that record's write.
    enum class Removal { NotOurs, Removed, WrittenSince, Failed };
    static Removal RemoveUnwritten(const FileJob& file);
    uint32_t AfterRemoval(FileJob& job, FileJob& file, Removal removal,
                          std::vector<std::filesystem::path>* left);

  private:
    const RuleSettings& Rule() const { return profile_.Rules[ruleIndex_]; }
    // A pair's inputs about to be removed, noted together in inputs when no set of outputs
    // notes them; false when they were not.
    bool NoteLeavingPair(FileJob& job, OutputSet& inputs);

    const ProfileSettings& profile_;
    int ruleIndex_;
    FileRecords& records_;
    bool keepExclusiveOpen_ = false;
};

}  // namespace daskel::handler
