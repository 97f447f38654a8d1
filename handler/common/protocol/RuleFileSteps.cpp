// The per-file protocol's steps up to the work: the input proved free, given its temporary
// name and opened exclusively, and the output given a name that is free.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/protocol/RecoveryJournal.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/common/types/WholeFile.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/BusyProof.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace fs = std::filesystem;

bool RuleFileTask::SkipTemporaryName(FileJob& job) {
    if (Extension(job.name) != kTemporaryExtension) {
        return true;
    }
    const std::string description =
        FillPlaceholders(SystemCodeText(kTemporaryNameSkipped),
                         {Quoted(job.input), std::string(kTemporaryExtension)});
    job.result = Record(job, kTemporaryNameSkipped, description);
    return false;
}

bool RuleFileTask::CheckExists(FileJob& job) {
    if (PathTaken(job.input)) {
        return true;
    }
    const std::string description =
        FillPlaceholders(SystemCodeText(kSelectedFileNotFound), {Quoted(job.input)});
    job.result = Record(job, kSelectedFileNotFound, description);
    return false;
}

bool RuleFileTask::ProbeFree(FileJob& job) {
    const uint32_t rc = platform::ProbeFileFree(job.source, &job.proof);
    if (rc == 0) {
        return true;
    }
    // Told like a failed rename: the file keeps its name and is tried again next cycle.
    job.result = Record(job, rc, {}, RenameText(job));
    return false;
}

bool RuleFileTask::KeepIfBusy(FileJob& job) {
    const uint32_t rc = platform::ProbeFileFree(job.source, &job.proof);
    if (rc != kErrorSharingViolation) {
        return true;
    }
    job.result = RecordBusy(job);
    return false;
}

uint32_t RuleFileTask::RecordBusy(FileJob& job) {
    if (job.source == job.temporary) {
        GiveBack(job, kErrorSharingViolation, job);
        return job.result;
    }
    DropOutputs(job);
    job.message +=
        FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    return Record(job, kErrorSharingViolation, {}, OpenFileDetail(job));
}

bool RuleFileTask::RenameToTemporary(FileJob& job) {
    if (!TemporaryNameFits(job)) {
        // No cycle would ever take it: it goes to the error folder once, not recorded anew
        // each cycle.
        return FailStep(job, kErrorFilenameTooLong, RenameText(job));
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
    job.result = Record(job, rc, {}, detail);
    return false;
}

bool RuleFileTask::TemporaryNameFits(const FileJob& job) {
    return job.temporary.filename().native().size() <= kNameMax;
}

std::string RuleFileTask::RenameText(const FileJob& job) const {
    return prefix_ +
           FillPlaceholders(Msg(MessageId::RenameToTemporary),
                            {Quoted(job.input), FileSizeText(job.input), Quoted(job.temporary)});
}

std::string RuleFileTask::OpenFileDetail(const FileJob& job) const {
    return prefix_ + FillPlaceholders(Msg(MessageId::OpenFileWithSize),
                                      {Quoted(job.input), FileSizeText(job.source)});
}

bool RuleFileTask::ReadAttributes(FileJob& job) {
    return ReadAttributes(job, job);
}

bool RuleFileTask::ReadAttributes(FileJob& job, FileJob& file) {
    struct stat st;
    if (::lstat(file.source.c_str(), &st) == 0) {
        // The read-only attribute: nobody may write it, its owner included.
        file.readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        return true;
    }
    const uint32_t rc = platform::WindowsCodeFromErrno(errno);
    std::string detail = OpenFileDetail(file);
    for (const FileJob* remaining : std::initializer_list<const FileJob*>{&job, job.partner}) {
        if (remaining != nullptr) {
            detail += FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory),
                                       {Quoted(remaining->source)});
        }
    }
    job.result = Record(job, rc, {}, detail);
    return false;
}

bool RuleFileTask::ProveExclusive(FileJob& job) {
    return ProveExclusive(job, job);
}

bool RuleFileTask::ProveExclusive(FileJob& job, FileJob& file) {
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
            file.held = std::move(fd);
        }
    }
    if (rc == 0) {
        return true;
    }
    // No proof was given here: the probe's before the rename is not the file's now.
    file.proof = {};
    if (rc == kErrorSharingViolation) {
        // Still being written: it stays in the input folder, as at the first probe.
        return GiveBack(job, rc, file);
    }
    std::string detail = OpenFileDetail(file);
    if (file.readOnly) {
        detail += Msg(MessageId::FileIsReadOnly);
    }
    return FailStep(job, rc, detail);
}

bool RuleFileTask::RenamePairToTemporary(FileJob& selected, FileJob& partner) {
    if (!ProbeFree(selected) || !ProbeFree(partner)) {
        return false;
    }
    if (!TemporaryNameFits(selected) || !TemporaryNameFits(partner)) {
        // The pair stays together: both go to the error folder, under the signature's record.
        FileJob& first = selected.partner == &partner ? selected : partner;
        const FileJob& tooLong = TemporaryNameFits(selected) ? partner : selected;
        selected.result = Fail(first, kErrorFilenameTooLong, {}, RenameText(tooLong));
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

bool RuleFileTask::ResolveOutputConflict(FileJob& job) {
    return ResolveOutputConflict(job, {});
}

bool RuleFileTask::ResolveOutputConflict(FileJob& job, const CompanionPaths& companions) {
    const auto occupied = [&](const OutputName& name, bool renamed) {
        // A name an output of the open batch is to have is as taken as one on disk.
        const auto taken = [&](const fs::path& path) {
            return PathTaken(path) || batch_.Holds(path);
        };
        if (taken(name.Path())) {
            return true;
        }
        if (companions) {
            for (const auto& path : companions(name.base, renamed)) {
                if (taken(path)) {
                    return true;
                }
            }
        }
        return false;
    };
    if (!occupied(job.outputName, false)) {
        return true;
    }
    std::string detail =
        prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)});
    if (profile_.RenameConfFiles != 0) {
        fs::path candidate;
        for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
            OutputName renamed = job.outputName;
            renamed.base = MakeConflictFreeName(job.outputName.base);
            renamed.suffix = renamed.renamedSuffix.value_or(renamed.suffix);
            candidate = renamed.Path();
            if (!occupied(renamed, true)) {
                job.outputName = renamed;
                job.output = candidate;
                return true;
            }
        }
        detail = prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(candidate)}) +
                 Msg(MessageId::AttemptsReached100);
    }
    return FailStep(job, kErrorFileExists, detail);
}

bool RuleFileTask::PrepareInput(FileJob& job) {
    return SkipTemporaryName(job) && CheckExists(job) && ProbeFree(job) && RenameToTemporary(job) &&
           ReadAttributes(job) && ProveExclusive(job);
}

bool RuleFileTask::Prepare(FileJob& job) {
    return Prepare(job, {});
}

bool RuleFileTask::Prepare(FileJob& job, const CompanionPaths& companions) {
    return PrepareInput(job) && ResolveOutputConflict(job, companions);
}

bool RuleFileTask::InputUnchanged(FileJob& job) {
    if (const FileJob* written = WrittenSinceProof(job)) {
        return GiveBack(job, kErrorSharingViolation, *written);
    }
    return true;
}

bool RuleFileTask::OpenTemporary(FileJob& job, platform::UniqueFd& fd, struct stat& st) {
    if (job.held) {
        fd = std::move(job.held);
    } else if (const uint32_t rc = platform::OpenRegularFile(job.temporary, false, fd)) {
        job.result = Fail(job, rc, {}, OpenFileDetail(job));
        return false;
    }
    if (::fstat(fd.Get(), &st) != 0) {
        const uint32_t rc = platform::WindowsCodeFromErrno(errno);
        job.result =
            Fail(job, rc, {},
                 prefix_ + FillPlaceholders(Msg(MessageId::GetSizeOfFile), {Quoted(job.input)}));
        return false;
    }
    return true;
}

StepFailure RuleFileTask::ReadFailure(uint32_t code, uint32_t stage, const FileJob& file) const {
    switch (stage) {
        case kStageOpen:
            return {code, {}, OpenFileDetail(file), {}};
        case kStageSize:
            return {code,
                    code == kBadWholeFileSize ? Msg(MessageId::FileSizeMoreThan2GbOrZero) : "",
                    prefix_ + FillPlaceholders(Msg(MessageId::GetSizeOfFile), {Quoted(file.input)}),
                    {}};
        default:
            return {code,
                    {},
                    prefix_ + FillPlaceholders(Msg(MessageId::ReadFileWithSize),
                                               {Quoted(file.input), FileSizeText(file.temporary)}),
                    {}};
    }
}

}  // namespace daskel::handler
