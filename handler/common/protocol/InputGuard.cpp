#include "handler/common/protocol/InputGuard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RecoveryJournal.h"
#include "handler/common/protocol/TemporaryName.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/common/types/WholeFile.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/BusyProof.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace fs = std::filesystem;

InputGuard::InputGuard(const ProfileSettings& profile, int ruleIndex, FileRecords& records)
    : profile_(profile), ruleIndex_(ruleIndex), records_(records) {}

FileJob InputGuard::NewJob(const std::string& name) const {
    FileJob job;
    job.name = name;
    job.input = fs::path(Rule().PathIn) / fs::path(name);
    job.temporary = job.input;
    job.temporary += "." + std::string(kTemporaryExtension);
    job.source = job.input;
    job.errorPath = fs::path(Rule().PathError) / fs::path(name);
    return job;
}

size_t InputGuard::MarkAhead(const std::vector<std::string>& files, size_t from,
                             size_t count) const {
    const size_t end = std::min(files.size(), from + count);
    RecoveryJournal* journal = CurrentJournal();
    if (journal == nullptr) {
        return end;
    }
    // One sync of the journal for the files about to take their temporary names; a file whose
    // mark this cannot write is marked (or refused) by itself when its turn comes.
    std::vector<std::pair<fs::path, platform::FileId>> marks;
    for (size_t i = from; i < end; ++i) {
        const FileJob job = NewJob(files[i]);
        platform::FileId id;
        if (LastExtension(job.name) != kTemporaryExtension && TemporaryNameFits(job.temporary) &&
            !PathTaken(job.temporary) && platform::IdOf(job.input, id) == 0) {
            marks.emplace_back(job.temporary, id);
        }
    }
    journal->MarkTemporaries(marks);
    return end;
}

void InputGuard::ReleaseUnrenamed(const std::vector<std::string>& files, size_t marked) const {
    RecoveryJournal* journal = CurrentJournal();
    if (journal == nullptr) {
        return;
    }
    std::vector<fs::path> temporaries;
    for (size_t i = 0; i < marked && i < files.size(); ++i) {
        temporaries.push_back(NewJob(files[i]).temporary);
    }
    journal->ReleaseUnrenamed(temporaries);
}

bool InputGuard::SkipTemporaryName(FileJob& job) {
    if (LastExtension(job.name) != kTemporaryExtension) {
        return true;
    }
    const std::string description =
        FillPlaceholders(SystemCodeText(kTemporaryNameSkipped),
                         {Quoted(job.input), std::string(kTemporaryExtension)});
    job.result = records_.Record(job, kTemporaryNameSkipped, description);
    return false;
}

bool InputGuard::CheckExists(FileJob& job) {
    if (PathTaken(job.input)) {
        return true;
    }
    const std::string description =
        FillPlaceholders(SystemCodeText(kSelectedFileNotFound), {Quoted(job.input)});
    job.result = records_.Record(job, kSelectedFileNotFound, description);
    return false;
}

bool InputGuard::ProbeFree(FileJob& job) {
    const uint32_t rc = platform::ProbeFileFree(job.source, &job.proof);
    if (rc == 0) {
        return true;
    }
    // Told like a failed rename: the file keeps its name and is tried again next cycle.
    job.result = records_.Record(job, rc, {}, RenameText(job));
    return false;
}

bool InputGuard::KeepIfBusy(FileJob& job) {
    const uint32_t rc = platform::ProbeFileFree(job.source, &job.proof);
    if (rc != kErrorSharingViolation) {
        return true;
    }
    job.result = records_.RecordBusy(job);
    return false;
}

bool InputGuard::RenameToTemporary(FileJob& job) {
    if (!TemporaryNameFits(job.temporary)) {
        // No cycle would ever take it: it goes to the error folder once, not recorded anew
        // each cycle.
        return records_.FailStep(job, kErrorFilenameTooLong, RenameText(job));
    }
    fs::path journal;
    const uint32_t rc = TakeTemporaryName(job.input, job.temporary, &journal);
    if (rc == 0) {
        job.source = job.temporary;
        return true;
    }
    // A rename that failed, or was not made for want of its mark, left the file where it was.
    std::string detail = RenameText(job);
    if (!journal.empty()) {
        detail +=
            FillPlaceholders(Msg(MessageId::JournalNotWritten), {Quoted(journal)}) +
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.input)});
    }
    job.result = records_.Record(job, rc, {}, detail);
    return false;
}

std::string InputGuard::RenameText(const FileJob& job) const {
    return records_.Prefix() +
           FillPlaceholders(Msg(MessageId::RenameToTemporary),
                            {Quoted(job.input), FileSizeText(job.input), Quoted(job.temporary)});
}

bool InputGuard::ReadAttributes(FileJob& job, FileJob& file) {
    struct stat st;
    if (::lstat(file.source.c_str(), &st) == 0) {
        // The read-only attribute: nobody may write it, its owner included.
        file.readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        return true;
    }
    const uint32_t rc = platform::WindowsCodeFromErrno(errno);
    std::string detail = records_.OpenFileDetail(file);
    for (const FileJob* remaining : std::initializer_list<const FileJob*>{&job, job.partner}) {
        if (remaining != nullptr) {
            detail += FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory),
                                       {Quoted(remaining->source)});
        }
    }
    job.result = records_.Record(job, rc, {}, detail);
    return false;
}

bool InputGuard::ProveExclusive(FileJob& job, FileJob& file) {
    uint32_t rc = 0;
    {
        // Read-only: the proof needs no right to write, so another account's file that
        // this one may read (0644, say) is taken like any other.
        platform::UniqueFd fd;
        rc = platform::OpenRegularFile(file.source, false, fd);
        // The read-only attribute: a file nobody may write, as the platform refuses to open
        // it for writing whoever asks.
        if (rc == 0 && file.readOnly) {
            rc = kErrorAccessDenied;
        }
        // Nobody but us holds it: from here on the proof is kept.
        if (rc == 0) {
            rc = platform::ProbeOpenFileFree(file.source, fd.Get(), &file.proof);
        }
        if (rc == 0 && keepExclusiveOpen_) {
            file.exclusiveOpen = std::move(fd);
        }
    }
    if (rc == 0) {
        return true;
    }
    // No proof was given here: the probe's before the rename is not the file's now.
    file.proof = {};
    if (rc == kErrorSharingViolation) {
        // Still being written: it stays in the input folder, as at the first probe.
        return records_.GiveBack(job, rc, file);
    }
    std::string detail = records_.OpenFileDetail(file);
    if (file.readOnly) {
        detail += Msg(MessageId::FileIsReadOnly);
    }
    return records_.FailStep(job, rc, detail);
}

bool InputGuard::RenamePairToTemporary(FileJob& selected, FileJob& partner) {
    if (!ProbeFree(selected) || !ProbeFree(partner)) {
        return false;
    }
    if (!TemporaryNameFits(selected.temporary) || !TemporaryNameFits(partner.temporary)) {
        // The pair stays together: both go to the error folder, under the signature's record.
        FileJob& first = selected.partner == &partner ? selected : partner;
        const FileJob& tooLong = TemporaryNameFits(selected.temporary) ? partner : selected;
        selected.result = records_.Fail(first, kErrorFilenameTooLong, {}, RenameText(tooLong));
        return false;
    }
    if (!RenameToTemporary(selected)) {
        return false;
    }
    if (!RenameToTemporary(partner)) {
        if (ReturnTemporaryName(selected.temporary, selected.input) == 0) {
            selected.source = selected.input;
        }
        selected.result = partner.result;
        return false;
    }
    return true;
}

bool InputGuard::Prepare(FileJob& job) {
    return SkipTemporaryName(job) && CheckExists(job) && ProbeFree(job) && RenameToTemporary(job) &&
           ReadAttributes(job) && ProveExclusive(job);
}

bool InputGuard::InputUnchanged(FileJob& job) {
    if (const FileJob* written = WrittenSinceProof(job)) {
        return records_.GiveBack(job, kErrorSharingViolation, *written);
    }
    return true;
}

bool InputGuard::OpenTemporary(FileJob& job, platform::UniqueFd& fd, struct stat& st) {
    if (job.exclusiveOpen) {
        fd = std::move(job.exclusiveOpen);
    } else if (const uint32_t rc = platform::OpenRegularFile(job.temporary, false, fd)) {
        job.result = records_.Fail(job, rc, {}, records_.OpenFileDetail(job));
        return false;
    }
    if (::fstat(fd.Get(), &st) != 0) {
        const uint32_t rc = platform::WindowsCodeFromErrno(errno);
        job.result =
            records_.Fail(job, rc, {},
                          records_.Prefix() +
                              FillPlaceholders(Msg(MessageId::GetSizeOfFile), {Quoted(job.input)}));
        return false;
    }
    return true;
}

StepFailure InputGuard::ReadFailure(uint32_t code, uint32_t step, const FileJob& file) const {
    switch (step) {
        case kStepOpen:
            return {code, {}, records_.OpenFileDetail(file), {}};
        case kStepSize:
            return {code,
                    code == kBadWholeFileSize ? Msg(MessageId::FileSizeMoreThan2GbOrZero) : "",
                    records_.Prefix() +
                        FillPlaceholders(Msg(MessageId::GetSizeOfFile), {Quoted(file.input)}),
                    {}};
        default:
            return {code,
                    {},
                    records_.Prefix() +
                        FillPlaceholders(Msg(MessageId::ReadFileWithSize),
                                         {Quoted(file.input), FileSizeText(file.temporary)}),
                    {}};
    }
}

void InputGuard::ProofGoesOn(FileJob& file) {
    // A second name, made or renamed, changes the file's change time and nothing else: the
    // proof that nobody wrote it goes on from the new stamp.
    const platform::FileStamp now = platform::StampOf(file.source);
    platform::FileStamp before = file.proof.stamp;
    before.changed = now.changed;
    if (file.proof.stamp.noted && now == before) {
        file.proof.stamp = now;
    }
}

uint32_t InputGuard::RemoveRecorded(FileJob& job) {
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

uint32_t InputGuard::RemoveInput(FileJob& job, std::vector<fs::path>* left) {
    for (FileJob* file : {&job, job.partner}) {
        if (file != nullptr) {
            if (const uint32_t rc = AfterRemoval(job, *file, RemoveUnwritten(*file), left)) {
                return rc;
            }
        }
    }
    return 0;
}

InputGuard::Removal InputGuard::RemoveUnwritten(const FileJob& file) {
    if (file.source != file.temporary) {
        return Removal::NotOurs;
    }
    // Written in the last moment after all: what has been done stands, and the file comes
    // back under its name to be taken again (a duplicate rather than a loss).
    if (file.proof.stamp.noted &&
        platform::ProofHolds(file.temporary, file.proof) == kErrorSharingViolation) {
        return Removal::WrittenSince;
    }
    return ::unlink(file.temporary.c_str()) == 0 || errno == ENOENT ? Removal::Removed
                                                                    : Removal::Failed;
}

uint32_t InputGuard::AfterRemoval(FileJob& job, FileJob& file, Removal removal,
                                  std::vector<fs::path>* left) {
    switch (removal) {
        case Removal::NotOurs:
            return 0;
        case Removal::WrittenSince: {
            if (ReturnTemporaryName(file.temporary, file.input) == 0) {
                file.source = file.input;
            }
            std::string detail = records_.OpenFileDetail(file) +
                                 FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory),
                                                  {Quoted(file.source)});
            return records_.Record(job, kErrorSharingViolation, {}, detail);
        }
        case Removal::Removed:
            if (left != nullptr) {
                left->push_back(file.temporary);
            } else {
                TemporaryNameLeft(file.temporary);
            }
            return 0;
        case Removal::Failed:
            // A file that could not be deleted stays ours: the next start deletes it when its
            // outputs were a set, else gives it its name back (a duplicate rather than a file
            // skipped under its temporary name for ever).
            if (job.set != nullptr) {
                job.set->InputLeft();
            }
            return 0;
    }
    return 0;
}

bool InputGuard::NoteLeavingPair(FileJob& job, OutputSet& inputs) {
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

}  // namespace daskel::handler
