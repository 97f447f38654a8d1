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

namespace {

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

uint32_t TakeTemporaryName(const fs::path& input, const fs::path& temporary,
                           fs::path* journalPath) {
    RecoveryJournal* journal = CurrentJournal();
    platform::FileId id;
    // A name taken already fails the rename below; its own entry stays as it is.
    const bool noted = journal != nullptr && !Exists(temporary) && platform::IdOf(input, id) == 0;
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

fs::path OutputName::Path() const {
    return folder / fs::path(base + suffix);
}

void FileJob::SetOutput(const fs::path& folder, const std::string& base, const std::string& suffix,
                        std::optional<std::string> renamedSuffix) {
    outputName = {folder, base, suffix, std::move(renamedSuffix)};
    output = outputName.Path();
}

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
    // Short batches: a stop waits for no more than this, and a crash leaves no more than this
    // many inputs beside their outputs (taken again at the next start: duplicates, not losses).
    constexpr size_t kBatchFiles = 16;
    constexpr auto kBatchTime = std::chrono::milliseconds(200);
    auto batchStart = std::chrono::steady_clock::now();
    uint32_t rc = 0;
    size_t marked = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& name = files[i];
        if (ProfileStopRequested()) {
            break;
        }
        if (i == marked) {
            marked = MarkAhead(files, i, kBatchFiles);
        }
        FileJob job = NewJob(name);
        current_ = &job;
        rc = HandleFile(job);
        current_ = nullptr;
        if (job.settled) {
            if (settled_.empty()) {
                batchStart = std::chrono::steady_clock::now();
            }
            settled_.push_back(std::move(job));
        }
        if (rc != 0) {
            break;
        }
        if (settled_.size() >= kBatchFiles ||
            std::chrono::steady_clock::now() - batchStart >= kBatchTime) {
            if ((rc = SettleBatch()) != 0) {
                return rc;
            }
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
            !Exists(job.temporary) && platform::IdOf(job.input, id) == 0) {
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
    std::vector<FileJob> batch = std::move(settled_);
    settled_.clear();
    std::vector<HeldOutcome> outcomes;
    NameHeldOutputs(batch, outcomes);
    for (const auto& folder : unsyncedFolders_) {
        platform::SyncFolder(folder);
    }
    unsyncedFolders_.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
        FileJob& job = batch[i];
        if (outcomes[i].written != nullptr) {
            GiveBack(job, kErrorSharingViolation, *outcomes[i].written);
            if (job.result != 0) {
                return job.result;
            }
            continue;
        }
        if (outcomes[i].code != 0) {
            const fs::path& named = outcomes[i].journal.empty() ? job.output : outcomes[i].journal;
            if (uint32_t rc =
                    Fail(job, outcomes[i].code, {},
                         prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(named)}))) {
                return rc;
            }
            continue;
        }
        if (!InputUnchanged(job)) {
            if (job.result != 0) {
                return job.result;
            }
            continue;
        }
        if (uint32_t rc = Record(job, 0)) {
            return rc;
        }
        job.set = outcomes[i].set.get();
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

void RuleFileTask::NameHeldOutputs(std::vector<FileJob>& batch,
                                   std::vector<HeldOutcome>& outcomes) {
    outcomes.clear();
    outcomes.resize(batch.size());
    std::vector<platform::OutputFile*> held;
    std::vector<size_t> heldBy;
    for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].heldOutput) {
            held.push_back(&*batch[i].heldOutput);
            heldBy.push_back(i);
        }
    }
    if (held.empty()) {
        return;
    }
    std::vector<uint32_t> codes;
    platform::OutputFile::SyncTogether(held, codes);
    std::vector<OutputSet*> sets;
    for (size_t k = 0; k < held.size(); ++k) {
        FileJob& job = batch[heldBy[k]];
        HeldOutcome& outcome = outcomes[heldBy[k]];
        outcome.code = codes[k];
        if (outcome.code == 0) {
            outcome.written = WrittenSinceProof(job);
        }
        if (outcome.code == 0 && outcome.written == nullptr) {
            outcome.set = OutputSet::OfHeldOutput(
                Quoted(job.input), *job.heldOutput, job.output, job.source,
                job.proof.stamp.noted ? job.proof.stamp : platform::StampOf(job.source),
                outcome.code);
            if (outcome.code == 0) {
                sets.push_back(outcome.set.get());
            }
        }
    }
    fs::path journal;
    if (const uint32_t rc = OutputSet::NoteTogether(sets, journal)) {
        for (auto& outcome : outcomes) {
            if (outcome.set != nullptr && outcome.code == 0) {
                outcome.code = rc;
                outcome.journal = journal;
            }
        }
    }
    for (size_t k = 0; k < held.size(); ++k) {
        FileJob& job = batch[heldBy[k]];
        HeldOutcome& outcome = outcomes[heldBy[k]];
        if (outcome.code == 0 && outcome.written == nullptr) {
            outcome.code = job.heldOutput->CommitAs(job.output, platform::FolderSync::Later);
            if (outcome.code == 0) {
                job.outputs.push_back(job.output);
                NoteUnsyncedFolder(job.output.parent_path());
            }
        }
        job.heldOutput.reset();  // an output not named goes with its hidden name
    }
}

uint32_t RuleFileTask::SettleFirst() {
    // The records keep the order of the files, and none is written before the outputs named
    // so far are durable.
    return settled_.empty() && unsyncedFolders_.empty() ? 0 : SettleBatch();
}

uint32_t RuleFileTask::Record(FileJob& job, uint32_t code, std::string_view description,
                              std::string_view detail, std::string_view trailer) {
    if (uint32_t rc = SettleFirst()) {
        return rc;
    }
    return WriteLog(logFolder_, profile_, profileName_, code, job.message, description, detail, {},
                    trailer);
}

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
    if (Exists(job.input)) {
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
    return Record(job, kErrorSharingViolation, {}, prefix_);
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
        if (Exists(name.Path())) {
            return true;
        }
        if (companions) {
            for (const auto& path : companions(name.base, renamed)) {
                if (Exists(path)) {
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

const FileJob* RuleFileTask::WrittenSinceProof(const FileJob& job) {
    for (const FileJob* file : {&job, static_cast<const FileJob*>(job.partner)}) {
        if (file == nullptr || !file->proof.stamp.noted || file->source != file->temporary) {
            continue;
        }
        // A file removed by someone else has nothing left to lose.
        if (platform::ProofHolds(file->temporary, file->proof) == kErrorSharingViolation) {
            return file;
        }
    }
    return nullptr;
}

bool RuleFileTask::InputUnchanged(FileJob& job) {
    if (const FileJob* written = WrittenSinceProof(job)) {
        return GiveBack(job, kErrorSharingViolation, *written);
    }
    return true;
}

void RuleFileTask::NoteLinked(FileJob& file) {
    GoOnFromStamp(file, file.temporary);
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

uint32_t RuleFileTask::WriteBlock(platform::OutputFile& out, const fs::path& path, const void* data,
                                  size_t size, StepFailure& failure, bool staged) const {
    uint32_t rc = out.Create(path, staged);
    if (rc != 0) {
        failure = {
            rc, {}, prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(path)}), {}};
        return rc;
    }
    rc = out.Write(data, size);
    if (rc != 0) {
        out.Discard();
        failure = {
            rc,
            {},
            prefix_ + FillPlaceholders(Msg(MessageId::OpenFileWithSize), {Quoted(path), "0"}),
            {}};
    }
    return rc;
}

bool RuleFileTask::ReserveOutput(FileJob& job, platform::OutputFile& output) {
    if (const uint32_t rc = output.ReservePath(job.output)) {
        job.result =
            Fail(job, rc, {},
                 prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)}));
        return false;
    }
    return true;
}

bool RuleFileTask::PublishOutput(FileJob& job, platform::OutputFile& output) {
    if (!InputUnchanged(job)) {
        output.Discard();
        return false;
    }
    const bool later = Batched(job);
    if (later && !job.heldOutput && job.outputs.empty()) {
        // Made durable with the outputs of the files around it, and named then.
        uint32_t rc = output.Hold();
        struct stat st;
        if (rc == 0 && ::fstat(output.Fd(), &st) != 0) {
            rc = platform::WindowsCodeFromErrno(errno);
        }
        if (rc != 0) {
            output.Discard();
            job.result =
                Fail(job, rc, {},
                     prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)}));
            return false;
        }
        job.outputSize = std::to_string(static_cast<long long>(st.st_size));
        job.heldOutput = std::move(output);
        return true;
    }
    if (const uint32_t rc = output.CommitAs(
            job.output, later ? platform::FolderSync::Later : platform::FolderSync::Now)) {
        output.Discard();
        // What appeared before it (a report, a data copy) does not stay without it.
        DropOutputs(job);
        job.result =
            Fail(job, rc, {},
                 prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)}));
        return false;
    }
    job.outputs.push_back(job.output);
    if (later) {
        NoteUnsyncedFolder(job.output.parent_path());
    }
    return true;
}

void RuleFileTask::NoteUnsyncedFolder(const fs::path& folder) {
    if (std::find(unsyncedFolders_.begin(), unsyncedFolders_.end(), folder) ==
        unsyncedFolders_.end()) {
        unsyncedFolders_.push_back(folder);
    }
}

std::string RuleFileTask::OutputSizeText(const FileJob& job) const {
    return job.outputSize.empty() ? FileSizeText(job.output) : job.outputSize;
}

bool RuleFileTask::PublishSet(FileJob& job, OutputSet& set,
                              const std::vector<StagedOutput>& outputs) {
    for (const auto& output : outputs) {
        const uint32_t rc = output.moved != nullptr
                                ? set.AddMoved(output.moved->source, output.path)
                                : set.Add(*output.file, output.path);
        if (rc != 0) {
            job.result = Fail(job, rc, {}, output.detail);
            return false;
        }
    }
    if (!NoteSet(job, set)) {
        return false;
    }
    // A second name staged for an output changed the file's change time, and nothing else.
    for (FileJob* file : {&job, job.partner}) {
        if (file != nullptr) {
            NoteSecondName(*file);
        }
    }
    if (!InputUnchanged(job)) {
        return false;
    }
    std::vector<fs::path> from(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        const StagedOutput& output = outputs[i];
        uint32_t rc = 0;
        if (output.moved != nullptr) {
            // Kept by the proof: written in the moment, it stays (or goes back) where it was.
            FileJob& file = *output.moved;
            from[i] = file.source;
            rc = platform::MoveNoReplace(from[i], output.path,
                                         file.proof.stamp.noted ? &file.proof : nullptr);
            if (rc == 0) {
                file.source = output.path;
            }
        } else {
            rc = output.file->CommitAs(output.path);
        }
        if (rc == 0) {
            continue;
        }
        // The set appears whole or not at all: what appeared goes again, a moved file back.
        for (size_t j = i; j-- > 0;) {
            const StagedOutput& named = outputs[j];
            if (named.moved == nullptr) {
                ::unlink(named.path.c_str());
            } else if (platform::MoveNoReplace(named.path, from[j]) == 0) {
                named.moved->source = from[j];
            }
        }
        job.result =
            rc == kErrorSharingViolation ? RecordBusy(job) : Fail(job, rc, {}, output.detail);
        return false;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].moved == nullptr) {
            job.outputs.push_back(outputs[i].path);
        } else {
            TemporaryNameLeft(from[i]);
        }
    }
    for (FileJob* file : {&job, job.partner}) {
        if (file != nullptr) {
            NoteSecondName(*file);
        }
    }
    job.set = &set;
    return true;
}

bool RuleFileTask::NoteSet(FileJob& job, OutputSet& set) {
    // Every input as the outputs were made of it (one that moves is removed by nobody).
    for (FileJob* file : {&job, job.partner}) {
        if (file == nullptr) {
            continue;
        }
        const platform::FileStamp madeOf =
            file->proof.stamp.noted ? file->proof.stamp : platform::StampOf(file->source);
        if (const uint32_t rc = set.Consumes(file->source, madeOf)) {
            job.result = Fail(job, rc, {}, OpenFileDetail(*file));
            return false;
        }
    }
    fs::path journal;
    if (const uint32_t rc = set.Note(journal)) {
        job.result = Fail(
            job, rc, {}, prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(journal)}));
        return false;
    }
    return true;
}

bool RuleFileTask::StageMove(FileJob& job, FileJob& file, platform::OutputFile& copy,
                             const fs::path& path, const std::string& detail,
                             StagedOutput& staged) {
    if (platform::OnOneMount(file.source, path.parent_path())) {
        staged = {nullptr, path, detail, &file};
        return true;
    }
    if (!StageSameFile(job, file, copy, path, detail)) {
        return false;
    }
    staged = {&copy, path, detail, nullptr};
    return true;
}

bool RuleFileTask::StageSameFile(FileJob& job, FileJob& file, platform::OutputFile& out,
                                 const fs::path& path, const std::string& detail) {
    const uint32_t rc = out.LinkOrCopyFrom(file.source, path);
    if (rc == kErrorSharingViolation) {
        job.result = RecordBusy(job);  // written while it was copied
        return false;
    }
    if (rc != 0) {
        job.result = Fail(job, rc, {}, detail);
        return false;
    }
    NoteSecondName(file);
    return true;
}

void RuleFileTask::NoteSecondName(FileJob& file) {
    GoOnFromStamp(file, file.source);
}

void RuleFileTask::GoOnFromStamp(FileJob& file, const fs::path& path) {
    // A second name, made or renamed, changes the file's change time and nothing else: the
    // proof that nobody wrote it goes on from the new stamp.
    const platform::FileStamp now = platform::StampOf(path);
    platform::FileStamp before = file.proof.stamp;
    before.changed = now.changed;
    if (file.proof.stamp.noted && now == before) {
        file.proof.stamp = now;
    }
}

void RuleFileTask::DropOutputs(FileJob& job) {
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
    return Record(job, code, description, detail, trailer);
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
    return Record(job, code, description, detail, trailer);
}

uint32_t RuleFileTask::Succeed(FileJob& job, const std::string& message) {
    if (!InputUnchanged(job)) {
        return job.result;
    }
    job.message = message;
    // Waits with its batch when there is a folder sync to share; a file without outputs waiting
    // for one is recorded at once (after those before it).
    if (Batched(job) && (job.heldOutput || !unsyncedFolders_.empty())) {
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
