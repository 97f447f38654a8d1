#include "handler/common/protocol/RuleFileTask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/protocol/RecoveryJournal.h"
#include "handler/common/protocol/StopTest.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/common/types/WholeFile.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/BusyProof.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace fs = std::filesystem;

uint32_t TakeTemporaryName(const fs::path& input, const fs::path& temporary,
                           fs::path* journalPath) {
    RecoveryJournal* journal = CurrentJournal();
    platform::FileId id;
    // A name taken already fails the rename below; its own entry stays as it is.
    const bool noted =
        journal != nullptr && !PathTaken(temporary) && platform::IdOf(input, id) == 0;
    if (noted) {
        if (const uint32_t rc = journal->MarkTemporary(temporary, id)) {
            if (journalPath != nullptr) {
                *journalPath = journal->File().Path();
            }
            return rc;
        }
    }
    const uint32_t rc = platform::MoveNoReplace(input, temporary);
    if (rc != 0 && noted) {
        journal->ReleaseTemporary(temporary);
    }
    return rc;
}

uint32_t ReturnTemporaryName(const fs::path& temporary, const fs::path& input) {
    const uint32_t rc = platform::MoveNoReplace(temporary, input);
    if (rc == 0) {
        TemporaryNameLeft(temporary);
    }
    return rc;
}

void TemporaryNameLeft(const fs::path& temporary) {
    if (RecoveryJournal* journal = CurrentJournal()) {
        journal->ReleaseTemporary(temporary);
    }
}

std::string RulePrefix(const RuleSettings& rule, int ruleIndex) {
    const std::string format = FillNumbers(Msg(MessageId::RulePrefix), {ruleIndex + 1});
    const std::string description = rule.Descryption.empty()
                                        ? std::string()
                                        : " ('" + platform::EscapeControls(rule.Descryption) + "')";
    return FillPlaceholders(format, {description});
}

std::string_view Extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string WithoutExtension(const std::string& name) {
    return name.substr(0, name.rfind('.'));
}

std::string Quoted(const fs::path& path) {
    return platform::EscapeControls(path.string());
}

namespace {

// The crypto library names the file it was given, the temporary name that a failed input no
// longer has once it is in the error folder: text with `given` named as `now`.
std::string NamedWhereItIs(std::string_view text, const fs::path& given, const fs::path& now) {
    std::string out(text);
    if (given == now) {
        return out;
    }
    const std::string from = Quoted(given);
    const std::string to = Quoted(now);
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
        out.replace(at, from.size(), to);
    }
    return out;
}

}  // namespace

RuleFileTask::RuleFileTask(const fs::path& logFolder, const std::string& profileName,
                           ProfileSettings& profile, int ruleIndex)
    : logFolder_(logFolder),
      profileName_(profileName),
      profile_(profile),
      ruleIndex_(ruleIndex),
      prefix_(RulePrefix(profile.Rules.at(ruleIndex), ruleIndex)) {}

FileJob RuleFileTask::NewJob(const std::string& name) const {
    FileJob job;
    job.name = name;
    job.input = fs::path(Rule().PathIn) / fs::path(name);
    job.temporary = job.input;
    job.temporary += "." + std::string(kTemporaryExtension);
    job.source = job.input;
    job.errorPath = fs::path(Rule().PathError) / fs::path(name);
    return job;
}

uint32_t RuleFileTask::Run(const std::vector<std::string>& files) {
    uint32_t rc = 0;
    size_t marked = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& name = files[i];
        if (ProfileStopRequested()) {
            break;
        }
        if (i == marked) {
            marked = MarkAhead(files, i, OutputBatch::kFiles);
        }
        FileJob job = NewJob(name);
        // No output waits long for the files after it: not for a large one, nor for many.
        struct stat st {};
        const uint64_t size =
            ::lstat(job.input.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        if (batch_.SyncDone()) {
            if ((rc = SettleStage()) != 0) {
                return rc;
            }
        }
        if (!batch_.Empty() && batch_.DueBefore(size)) {
            if ((rc = SettleBatch()) != 0) {
                return rc;
            }
        }
        current_ = &job;
        rc = HandleFile(job);
        current_ = nullptr;
        if (job.settled) {
            batch_.Add(std::move(job));
        }
        if (rc != 0) {
            break;
        }
        if (batch_.Full()) {
            batch_.StartSync();  // synced while the next files are worked on
        }
    }
    const uint32_t settled = SettleBatch();
    if (RecoveryJournal* journal = CurrentJournal(); journal != nullptr && TakesTemporaryNames()) {
        std::vector<fs::path> temporaries;
        for (size_t i = 0; i < marked; ++i) {
            temporaries.push_back(NewJob(files[i]).temporary);
        }
        journal->ReleaseUnrenamed(temporaries);
    }
    return rc != 0 ? rc : settled;
}

size_t RuleFileTask::MarkAhead(const std::vector<std::string>& files, size_t from,
                               size_t count) const {
    const size_t end = std::min(files.size(), from + count);
    RecoveryJournal* journal = CurrentJournal();
    if (journal == nullptr || !TakesTemporaryNames()) {
        return end;
    }
    // One sync of the journal for the files about to take their temporary names; a file whose
    // mark this cannot write is marked (or refused) by itself when its turn comes.
    std::vector<std::pair<fs::path, platform::FileId>> marks;
    for (size_t i = from; i < end; ++i) {
        const FileJob job = NewJob(files[i]);
        platform::FileId id;
        if (Extension(job.name) != kTemporaryExtension && TemporaryNameFits(job) &&
            !PathTaken(job.temporary) && platform::IdOf(job.input, id) == 0) {
            marks.emplace_back(job.temporary, id);
        }
    }
    journal->MarkTemporaries(marks);
    return end;
}

bool RuleFileTask::Batched(const FileJob& job) const {
    return &job == current_ && job.partner == nullptr && job.set == nullptr;
}

uint32_t RuleFileTask::SettleBatch() {
    while (!batch_.Empty()) {
        if (const uint32_t rc = SettleStage()) {
            return rc;
        }
    }
    return 0;
}

uint32_t RuleFileTask::SettleStage() {
    std::vector<OutputBatch::Outcome> outcomes;
    std::vector<FileJob> batch = batch_.Publish(outcomes);
    // These files come before any the batch still holds: their records go first.
    settling_ = true;
    const uint32_t rc = RecordSettled(batch, outcomes);
    settling_ = false;
    return rc;
}

uint32_t RuleFileTask::RecordSettled(std::vector<FileJob>& batch,
                                     std::vector<OutputBatch::Outcome>& outcomes) {
    for (size_t i = 0; i < batch.size(); ++i) {
        FileJob& job = batch[i];
        if (outcomes[i].written != nullptr) {
            GiveBack(job, kErrorSharingViolation, *outcomes[i].written);
            if (job.result != 0) {
                return job.result;
            }
            continue;
        }
        if (outcomes[i].code != 0 && !outcomes[i].journal.empty()) {
            if (uint32_t rc = KeepUnnoted(job, outcomes[i].code, outcomes[i].journal)) {
                return rc;
            }
            continue;
        }
        if (outcomes[i].code != 0) {
            if (uint32_t rc = Fail(
                    job, outcomes[i].code, {},
                    prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)}))) {
                return rc;
            }
            continue;
        }
        job.set = outcomes[i].set.get();
        if (!InputUnchanged(job)) {
            job.set = nullptr;
            if (job.result != 0) {
                return job.result;
            }
            continue;
        }
        if (uint32_t rc = Record(job, 0)) {
            return rc;  // the set keeps its note: the next start completes and records it
        }
        if (job.set != nullptr) {
            job.set->Recorded();
        }
        const uint32_t rc = RemoveInput(job);
        job.set = nullptr;
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

uint32_t RuleFileTask::SettleFirst() {
    // The records keep the order of the files, and none is written before the outputs named
    // so far are durable.
    return settling_ || batch_.Empty() ? 0 : SettleBatch();
}

uint32_t RuleFileTask::Record(FileJob& job, uint32_t code, std::string_view description,
                              std::string_view detail, std::string_view trailer) {
    if (uint32_t rc = SettleFirst()) {
        return rc;
    }
    return WriteLog(logFolder_, profile_, profileName_, code, job.message, description, detail, {},
                    trailer);
}

void RuleFileTask::DropOutputs(FileJob& job) {
    if (job.set != nullptr) {
        job.set->TakenBack();
    }
    job.heldOutput.reset();
    for (const auto& output : job.outputs) {
        ::unlink(output.c_str());
    }
    job.outputs.clear();
}

std::string RuleFileTask::ReturnToInputFolder(FileJob& job) {
    DropOutputs(job);
    std::string remains;
    for (FileJob* file : {&job, job.partner}) {
        if (file == nullptr) {
            continue;
        }
        if (file->source == file->temporary &&
            ReturnTemporaryName(file->temporary, file->input) == 0) {
            file->source = file->input;
        }
        remains +=
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(file->source)});
    }
    return remains;
}

uint32_t RuleFileTask::KeepUnnoted(FileJob& job, uint32_t code, const fs::path& journal) {
    const std::string detail =
        prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)}) +
        FillPlaceholders(Msg(MessageId::JournalNotWritten), {Quoted(journal)});
    job.message += ReturnToInputFolder(job);
    return Record(job, code, {}, detail);
}

bool RuleFileTask::GiveBack(FileJob& job, uint32_t code, const FileJob& busy) {
    const std::string detail = OpenFileDetail(busy) + ReturnToInputFolder(job);
    job.result = Record(job, code, {}, detail);
    return false;
}

uint32_t RuleFileTask::KeepForNextRun(FileJob& job, uint32_t code, std::string_view description,
                                      std::string_view detail, std::string_view trailer) {
    job.message += ReturnToInputFolder(job);
    // An ordinary stop is no failure and raises no alert; only a file left under another
    // name than its own is worth a record that says where it is.
    const bool returned = job.source == job.input &&
                          (job.partner == nullptr || job.partner->source == job.partner->input);
    return returned ? 0 : Record(job, code, description, detail, trailer);
}

bool RuleFileTask::FailStep(FileJob& job, uint32_t code, const std::string& detail) {
    job.result = Fail(job, code, {}, detail);
    return false;
}

uint32_t RuleFileTask::Fail(FileJob& job, uint32_t code, std::string_view description,
                            std::string_view detail, std::string_view trailer,
                            const fs::path& deleteFirst) {
    // A failed move to the error folder writes its own record.
    if (uint32_t rc = SettleFirst()) {
        return rc;
    }
    if (code == kStoppedOnRequest && deleteFirst.empty() && ProfileStopRequested()) {
        return KeepForNextRun(job, code, description, detail, trailer);
    }
    // Written after it was taken (a library that read it found it grown, say): whatever
    // failed, the file as it is now was never handled. It goes back under its name, to be
    // taken whole once its writer is done, never into the error folder.
    if (const FileJob* written = WrittenSinceProof(job)) {
        if (!deleteFirst.empty()) {
            ::unlink(deleteFirst.c_str());
        }
        GiveBack(job, kErrorSharingViolation, *written);
        return job.result;
    }
    if (job.partner != nullptr) {
        return FailPair(job, code, description, detail, trailer, deleteFirst);
    }
    bool moved = false;
    if (uint32_t rc = MoveToErrorFolder(Log(), job.source, job.errorPath, deleteFirst, &moved)) {
        return rc;
    }
    if (moved) {
        job.message +=
            FillPlaceholders(Msg(MessageId::MovedToErrorFolder), {Quoted(job.errorPath)});
        TemporaryNameLeft(job.temporary);
        job.source = job.errorPath;
    } else {
        // Say where the file really is rather than where it should have gone.
        job.message +=
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    }
    return Record(job, code, description, detail,
                  NamedWhereItIs(trailer, job.temporary, job.source));
}

uint32_t RuleFileTask::FailPair(FileJob& job, uint32_t code, std::string_view description,
                                std::string_view detail, std::string_view trailer,
                                const fs::path& deleteFirst) {
    FileJob& second = *job.partner;
    PairMove outcome;
    if (uint32_t rc = MovePairToErrorFolder(Log(), job.source, job.errorPath, deleteFirst,
                                            second.source, second.errorPath, {}, &outcome)) {
        return rc;
    }
    if (outcome.firstMoved) {
        TemporaryNameLeft(job.temporary);
        job.source = job.errorPath;
    }
    if (outcome.secondMoved) {
        TemporaryNameLeft(second.temporary);
        second.source = second.errorPath;
    }
    if (outcome.firstMoved && outcome.secondMoved) {
        job.message += FillPlaceholders(Msg(MessageId::PairMovedToErrorFolder),
                                        {Quoted(job.errorPath), Quoted(second.errorPath)});
    } else if (outcome.firstMoved) {
        job.message +=
            FillPlaceholders(Msg(MessageId::MovedToErrorFolder), {Quoted(job.errorPath)}) +
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(second.source)});
    } else {
        job.message +=
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    }
    return Record(job, code, description, detail,
                  NamedWhereItIs(NamedWhereItIs(trailer, job.temporary, job.source),
                                 second.temporary, second.source));
}

uint32_t RuleFileTask::Succeed(FileJob& job, const std::string& message) {
    if (!InputUnchanged(job)) {
        return job.result;
    }
    job.message = message;
    // Waits with its batch when there is a folder sync to share; a file without outputs waiting
    // for one is recorded at once (after those before it).
    if (Batched(job) && (job.heldOutput || !batch_.Empty())) {
        job.settled = true;  // Run records it with its batch
        return 0;
    }
    if (uint32_t rc = Record(job, 0)) {
        return rc;
    }
    // A start after a crash between the two removals of a pair then removes the second too,
    // rather than give back half a pair that would wait for its partner for ever.
    OutputSet pair(Quoted(job.input));
    if (job.set == nullptr && NoteLeavingPair(job, pair)) {
        job.set = &pair;
    }
    if (job.set != nullptr) {
        job.set->Recorded();
    }
    const uint32_t rc = RemoveInput(job);
    if (job.set == &pair) {
        job.set = nullptr;
    }
    return rc;
}

bool RuleFileTask::NoteLeavingPair(FileJob& job, OutputSet& inputs) {
    if (job.partner == nullptr) {
        return false;
    }
    for (FileJob* file : {&job, job.partner}) {
        if (file->source != file->temporary) {
            return false;
        }
        const platform::FileStamp madeOf =
            file->proof.stamp.noted ? file->proof.stamp : platform::StampOf(file->source);
        if (inputs.Consumes(file->source, madeOf) != 0) {
            return false;
        }
    }
    fs::path journal;
    return inputs.Note(journal) == 0;
}

uint32_t RuleFileTask::RemoveInput(FileJob& job) {
    for (FileJob* file : {&job, job.partner}) {
        if (file == nullptr || file->source != file->temporary) {
            continue;
        }
        // Written in the last moment after all: what has been done stands, and the file
        // comes back under its name to be taken again (a duplicate rather than a loss).
        if (file->proof.stamp.noted &&
            platform::ProofHolds(file->temporary, file->proof) == kErrorSharingViolation) {
            if (ReturnTemporaryName(file->temporary, file->input) == 0) {
                file->source = file->input;
            }
            std::string detail = OpenFileDetail(*file) +
                                 FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory),
                                                  {Quoted(file->source)});
            if (uint32_t rc = Record(job, kErrorSharingViolation, {}, detail)) {
                return rc;
            }
            continue;
        }
        // A file that could not be deleted stays ours: the next start deletes it when its
        // outputs were a set, else gives it its name back (a duplicate rather than a file
        // skipped under its temporary name for ever).
        if (::unlink(file->temporary.c_str()) == 0 || errno == ENOENT) {
            TemporaryNameLeft(file->temporary);
        } else if (job.set != nullptr) {
            job.set->InputLeft();
        }
    }
    return 0;
}

}  // namespace daskel::handler
