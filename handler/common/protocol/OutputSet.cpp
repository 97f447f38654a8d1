/*
 * Gathers the outputs and inputs of one set in memory, copies them into the current journal with
 * one synced write, and reports later changes under the number the journal gave. Everything must
 * be added before Note, since the journal keeps its own copy and does not see later additions.
 * Without a current journal the pointer stays null, and the later steps leave the journal alone.
 */
#include "handler/common/protocol/OutputSet.h"

#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

OutputSet::OutputSet(std::string subject) {
    note_.subject = std::move(subject);
}

std::unique_ptr<OutputSet> OutputSet::OfHeldOutput(std::string subject,
                                                   const platform::OutputFile& output,
                                                   const fs::path& finalPath, const fs::path& input,
                                                   const platform::FileStamp& madeOf,
                                                   uint32_t& code) {
    auto set = std::make_unique<OutputSet>(std::move(subject));
    platform::FileId id;
    // The id comes from the open descriptor, so it belongs to the file actually held, whatever its
    // path leads to by now.
    code = platform::IdOf(output.Fd(), id);
    if (code == 0) {
        set->Add(output.WorkPath(), id, finalPath);
        code = set->Consumes(input, madeOf);
    }
    // The set is returned even when code is not 0, so the caller has to test code first.
    return set;
}

OutputSet::~OutputSet() {
    // A set noted but not named is closed here, and so is a recorded one. One named without a
    // record keeps its note.
    if (journal_ != nullptr && (!named_ || recorded_)) {
        journal_->CloseSet(id_);
    }
}

uint32_t OutputSet::Add(platform::OutputFile& staged, const fs::path& finalPath) {
    platform::FileId id;
    if (const uint32_t rc = staged.Stage(id)) {
        return rc;
    }
    Add(staged.WorkPath(), id, finalPath);
    return 0;
}

void OutputSet::Add(const fs::path& part, const platform::FileId& id, const fs::path& finalPath) {
    note_.outputs.push_back({part, id, finalPath, false});
}

uint32_t OutputSet::AddMoved(const fs::path& from, const fs::path& finalPath) {
    platform::FileId id;
    if (const uint32_t rc = platform::IdOf(from, id)) {
        return rc;
    }
    note_.outputs.push_back({from, id, finalPath, true});
    return 0;
}

uint32_t OutputSet::Consumes(const fs::path& input, const platform::FileStamp& madeOf) {
    SetInput noted;
    noted.path = input;
    if (const uint32_t rc = platform::IdOf(input, noted.id)) {
        return rc;
    }
    noted.size = madeOf.size;
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    noted.modified =
        static_cast<int64_t>(madeOf.modified.tv_sec) * 1000000000 + madeOf.modified.tv_nsec;
    note_.inputs.push_back(noted);
    return 0;
}

uint32_t OutputSet::Note(fs::path& journalPath) {
    return NoteTogether({this}, journalPath);
}

uint32_t OutputSet::NoteTogether(const std::vector<OutputSet*>& sets, fs::path& journalPath) {
    RecoveryJournal* journal = CurrentJournal();
    if (journal == nullptr || sets.empty()) {
        return 0;  // no profile runs (tests of one operation): nothing to recover from
    }
    // Set before the write, so that the caller can report the path when the write fails.
    journalPath = journal->File().Path();
    std::vector<const SetNote*> notes;
    for (const OutputSet* set : sets) {
        notes.push_back(&set->note_);
    }
    std::vector<uint64_t> ids;
    if (const uint32_t rc = journal->NoteSets(notes, ids)) {
        return rc;
    }
    // The numbers come back in the order of sets. After a failure no set gets here, so none would
    // try to close a note.
    for (size_t i = 0; i < sets.size(); ++i) {
        sets[i]->journal_ = journal;
        sets[i]->id_ = ids[i];
    }
    return 0;
}

void OutputSet::Renamed(const fs::path& part, const fs::path& finalPath) {
    if (journal_ != nullptr) {
        journal_->SetOutputRenamed(id_, part, finalPath);
    }
}

uint32_t OutputSet::RenamedDurably(const fs::path& part, const fs::path& finalPath,
                                   fs::path& journalPath) {
    if (journal_ == nullptr) {
        return 0;
    }
    journalPath = journal_->File().Path();
    return journal_->SetOutputRenamed(id_, part, finalPath, true);
}

void OutputSet::Recorded() {
    recorded_ = true;
    if (journal_ != nullptr) {
        journal_->SetRecorded(id_);
    }
}

void OutputSet::InputLeft() {
    // The destructor tests this pointer, so clearing it is what keeps the note open.
    journal_ = nullptr;  // never closed in this run
}

}  // namespace daskel::handler
