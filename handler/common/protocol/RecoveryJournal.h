#include "platform/OutputFile.h"
// What a running profile has under way where others can see it: the files it gave their
// temporary name, the hidden work files of its outputs, and the output sets it is giving their
// names. Each profile keeps its own journal in the private state folder
// (${XDG_STATE_HOME:-~/.local/state}/daskel/recovery), written before each step it guards, so
// that a start after a crash takes back exactly what the handler made and nothing that only
// looks like it; and guarded by a lock that the profile holds while it runs, so that the start
// of another profile never takes what a running one has under way.
//
// Lines, one per entry, paths percent-encoded:
//   T <path> <id>            a file given its temporary name (<id>: device inode birth)
//   t <path>                 ... that left it
//   P <path>                 a hidden work file about to be made
//   p <path>                 ... named or removed
//   S <set> <subject>        an output set: the input the records name,
//   O <set> <part> <id> <final>    each output, staged under its hidden name,
//   M <set> <from> <id> <final>    ... or an input that moves to its final name,
//   I <set> <path> <id> <size> <mtime>   each input it consumes, as its outputs were made of it,
//   E <set>                  ... the note complete and synced: names are given from here on
//   N <set> <part> <final>   an output given another name than noted (taken meanwhile)
//   R <set>                  the set's success record is written
//   X <set>                  the set is whole or gone: nothing left to do
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/OpenFiles.h"

namespace daskel::handler {

struct SetOutput {
    std::filesystem::path part;  // the hidden name it was staged under, or where it moves from
    platform::FileId id;
    std::filesystem::path final;
    bool moved = false;  // an input that moves: part is where it is to go back to
};

struct SetInput {
    std::filesystem::path path;  // where it is while the set appears
    platform::FileId id;
    int64_t size = 0;      // as the outputs were made of it
    int64_t modified = 0;  // nanoseconds
};

struct SetNote {
    std::string subject;
    std::vector<SetOutput> outputs;
    std::vector<SetInput> inputs;
    bool noted = false;     // complete in the journal: names may have been given
    bool recorded = false;  // its success record is written
};

// What a journal holds that is still under way.
struct JournalState {
    std::map<std::filesystem::path, platform::FileId> temporaries;
    std::set<std::filesystem::path> parts;
    std::map<uint64_t, SetNote> sets;
};

// One profile's journal file and the lock that guards it.
class JournalFile {
  public:
    // The name a profile's journal, lock and temporary files go by: its lock name encoded.
    static std::string ScopeOf(const std::string& owner);
    // The scopes that have a journal in the folder of journals.
    static std::vector<std::string> Scopes();
    // The journal of scope, its lock taken, never waited for: held tells that another holds
    // it (a handler that runs the profile), and nothing is opened. The lock decides that a
    // profile runs once per account and store, whatever runtime folder each start sees. 0, or
    // the code; folder names the folder of journals, even one that could not be made.
    // A start that is only taking back an idle profile's journal holds it for that short while:
    // the profile's own start waits for it to end (not for a running profile).
    static uint32_t Open(const std::string& scope, std::unique_ptr<JournalFile>& out, bool& held,
                         std::filesystem::path* folder = nullptr);
    // The journal of an idle profile, for a start of another profile that takes back what it
    // left: as Open, and marked as taken for that while alone, so that the profile's own
    // start, should it come meanwhile, waits rather than taking the profile for running.
    static uint32_t OpenToTakeBack(const std::string& scope, std::unique_ptr<JournalFile>& out,
                                   bool& held);

    const std::string& Scope() const { return scope_; }
    const std::filesystem::path& Path() const { return path_; }
    // What the journal holds.
    JournalState Read() const;
    // Replaces the content with state, in one step (a crash leaves the old or the new).
    uint32_t Rewrite(const JournalState& state);
    // Appends lines; with sync, made durable before returning.
    uint32_t Append(const std::string& lines, bool sync);
    uint64_t Size() const { return size_; }

  private:
    static uint32_t OpenOnce(const std::filesystem::path& folder, const std::string& scope,
                             std::unique_ptr<JournalFile>& out, bool& held);

    std::string scope_;
    std::filesystem::path path_;
    platform::UniqueFd takingBack_;  // released after lock_ (members go in reverse order)
    platform::UniqueFd lock_;
    platform::UniqueFd append_;
    uint64_t size_ = 0;
    bool cut_ = false;  // a failed append may have left part of a line
};

// The running profile's journal: what it notes, and the hidden work files of every output the
// process makes (it is the process's part ledger).
class RecoveryJournal final : public platform::PartLedger {
  public:
    // Past this much since it was last written whole, the journal is written anew with what is
    // still under way, the line that crossed it included. The notes of sets still open do not
    // count: a large set (an archive of thousands of files) would otherwise be written a
    // second time while it appears, and it is gone from the journal soon after.
    static constexpr uint64_t kCompactAfter = 1 << 20;

    explicit RecoveryJournal(std::unique_ptr<JournalFile> file) : file_(std::move(file)) {}
    JournalFile& File() { return *file_; }

    // The journal starts over with what the previous run left and is still under way.
    uint32_t Restart(const JournalState& state);

    // A file about to be renamed to its temporary name, noted and synced: the rename may
    // follow only after 0. It left that name.
    uint32_t MarkTemporary(const std::filesystem::path& temporary, const platform::FileId& id);
    void ReleaseTemporary(const std::filesystem::path& temporary);
    // Many that left their names (a batch's inputs deleted), told in one write.
    void ReleaseTemporaries(const std::vector<std::filesystem::path>& temporaries);
    // Files about to be renamed (the next files of a run), marked with one sync for them all:
    // MarkTemporary of one of them then costs nothing. A file marked already is not marked
    // again, however many cycles it waits under its own name; ReleaseUnrenamed lets go the
    // marks of those that neither took the name nor still wait (gone, or replaced).
    uint32_t MarkTemporaries(
        const std::vector<std::pair<std::filesystem::path, platform::FileId>>& marks);
    void ReleaseUnrenamed(const std::vector<std::filesystem::path>& temporaries);

    uint32_t PartStarted(const std::filesystem::path& path) override;
    uint32_t PartsStarted(const std::vector<std::filesystem::path>& paths) override;
    void PartEnded(const std::filesystem::path& path) override;
    void PartsEnded(const std::vector<std::filesystem::path>& paths) override;

    // The set written and synced; its number, for the steps after.
    uint32_t NoteSet(const SetNote& note, uint64_t& id);
    // Several sets written and synced together; ids[i] is notes[i]'s number.
    uint32_t NoteSets(const std::vector<const SetNote*>& notes, std::vector<uint64_t>& ids);
    // An output to be given another name than noted; with sync, made durable before the name
    // is given (0 or the code), else best effort.
    uint32_t SetOutputRenamed(uint64_t id, const std::filesystem::path& part,
                              const std::filesystem::path& final, bool sync = false);
    void SetRecorded(uint64_t id);
    void CloseSet(uint64_t id);

  private:
    // Appends a line, best effort where losing it only leaves the next start less to take
    // back; 0 or the code.
    uint32_t Append(const std::string& line, bool sync = false);
    void CompactIfLarge();
    // A set closed or never noted: its note counts as what a compaction may drop.
    void ForgetNoteBytes(uint64_t id);

    std::mutex mutex_;
    std::unique_ptr<JournalFile> file_;
    JournalState state_;
    uint64_t nextSet_ = 1;
    uint64_t compactedAt_ = 0;
    // The bytes of each open set's note appended since the last compaction, and their sum.
    std::map<uint64_t, uint64_t> openNoteBytes_;
    uint64_t openNotesTotal_ = 0;
};

// The journal of the running profile, or none (nothing is then noted).
RecoveryJournal* CurrentJournal();
void SetCurrentJournal(RecoveryJournal* journal);

}  // namespace daskel::handler
