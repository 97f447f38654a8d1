// The outputs of one file that must appear together or not at all (a detached signature and
// its data copy, a hash file and its file, a report and its output, a pair moved on, an
// archive's files). Each is staged under its hidden name and made durable, the set is noted
// in the running profile's journal (synced) with the inputs it consumes, and only then are the
// names given, one by one. A crash on the way is completed or taken back at the next start.
//
//   OutputSet set(subject);
//   set.Add(staged, finalPath) ...; set.Consumes(input, stamp) ...;
//   set.Note(journalPath);   // before the first name is given
//   ... CommitAs each ...
//   set.Named(); after the success record: set.Recorded(); the inputs deleted; the set ends
//   with its scope (a set named and never recorded keeps its note for the next start).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "handler/common/protocol/RecoveryJournal.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

class OutputSet {
  public:
    // subject: the input as the records name it.
    explicit OutputSet(std::string subject);
    // The set of one output held open to be named at finalPath (OutputFile::Hold), made of
    // input as madeOf tells; code: 0, or why it cannot be.
    static std::unique_ptr<OutputSet> OfHeldOutput(std::string subject,
                                                   const platform::OutputFile& output,
                                                   const std::filesystem::path& finalPath,
                                                   const std::filesystem::path& input,
                                                   const platform::FileStamp& madeOf,
                                                   uint32_t& code);
    // Closes the note: the set is whole and recorded, or gone.
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // An output staged under its hidden name, made durable here; 0 or the code.
    uint32_t Add(platform::OutputFile& staged, const std::filesystem::path& finalPath);
    // An output the caller staged and made durable itself.
    void Add(const std::filesystem::path& part, const platform::FileId& id,
             const std::filesystem::path& finalPath);
    // An input that moves to finalPath (one file system): it is the output itself. 0 or the
    // code.
    uint32_t AddMoved(const std::filesystem::path& from, const std::filesystem::path& finalPath);
    // An input deleted (or, under another name, published) once the set has appeared, as its
    // outputs were made of it; 0 or the code.
    uint32_t Consumes(const std::filesystem::path& input, const platform::FileStamp& madeOf);
    // Written and synced; from here on the names may be given. 0, or the code with the
    // journal's path.
    uint32_t Note(std::filesystem::path& journalPath);
    // The same for several sets at once (the files of a batch): one sync of the journal.
    static uint32_t NoteTogether(const std::vector<OutputSet*>& sets,
                                 std::filesystem::path& journalPath);
    // An output given another name than noted (taken since).
    void Renamed(const std::filesystem::path& part, const std::filesystem::path& finalPath);
    // The same, noted durably before the name is given: 0, or the code with the journal's path.
    uint32_t RenamedDurably(const std::filesystem::path& part,
                            const std::filesystem::path& finalPath,
                            std::filesystem::path& journalPath);
    // Every name of the set is given. From here on its note stays until its success record is
    // written: a start after a record that could not be written (a log that cannot be written
    // ends the run) completes the set and records it, rather than handle its input again.
    void Named() { named_ = true; }
    // What appeared of the set is gone again (its input was written meanwhile, a folder could
    // not be synced): the note goes with the set.
    void TakenBack() { named_ = false; }
    // The set's success record is written.
    void Recorded();
    // An input could not be deleted after the success record: the note stays, and the next
    // start deletes what is left of the inputs.
    void InputLeft();

  private:
    SetNote note_;
    RecoveryJournal* journal_ = nullptr;
    uint64_t id_ = 0;
    bool named_ = false;
    bool recorded_ = false;
};

}  // namespace daskel::handler
