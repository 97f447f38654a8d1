// How the per-file protocol's outputs appear: one output of a file, alone or with its batch,
// and the outputs of a file that appear together as a set.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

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
    return OutputStarted(job, output.ReservePath(job.output));
}

bool RuleFileTask::CreateOutput(FileJob& job, platform::OutputFile& output) {
    return OutputStarted(job, output.Create(job.output));
}

bool RuleFileTask::OutputStarted(FileJob& job, uint32_t rc) {
    if (rc != 0) {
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
    // Named at once (the output of a pair, say): noted first with what it is made of, as a set
    // is, so that a start after a crash between its name and its inputs' deletion deletes the
    // inputs rather than handle them again.
    std::shared_ptr<OutputSet> set;
    if (!later && job.set == nullptr) {
        set = std::make_shared<OutputSet>(Quoted(job.input));
        if (!NoteOutput(job, output, *set)) {
            output.Discard();
            return false;
        }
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
        batch_.FolderNamed(job.output.parent_path());
    }
    if (set != nullptr) {
        set->Named();
        job.ownedSet = std::move(set);
        job.set = job.ownedSet.get();
    }
    return true;
}

bool RuleFileTask::NoteOutput(FileJob& job, const platform::OutputFile& output, OutputSet& set) {
    platform::FileId id;
    const uint32_t rc = output.WorkPath().empty() ? platform::IdOf(output.Fd(), id)
                                                  : platform::IdOf(output.WorkPath(), id);
    if (rc != 0) {
        job.result =
            Fail(job, rc, {},
                 prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)}));
        return false;
    }
    set.Add(output.WorkPath(), id, job.output);
    return NoteSet(job, set);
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
    platform::NamesGiven names;
    platform::FolderSyncs folders;
    uint32_t rc = 0;
    size_t failed = 0;
    for (; failed < outputs.size(); ++failed) {
        const StagedOutput& output = outputs[failed];
        if (output.moved != nullptr) {
            // Kept by the proof: written in the moment, it stays (or goes back) where it was.
            FileJob& file = *output.moved;
            from[failed] = file.source;
            rc = platform::MoveNoReplace(from[failed], output.path,
                                         file.proof.stamp.noted ? &file.proof : nullptr);
            if (rc != 0) {
                break;
            }
            file.source = output.path;
            names.Moved(from[failed], output.path);
            folders.Add(from[failed].parent_path());
        } else {
            if ((rc = output.file->CommitAs(output.path, platform::FolderSync::Later)) != 0) {
                break;
            }
            names.Named(output.path);
        }
        folders.Add(output.path.parent_path());
    }
    if (rc == 0) {
        // The set's folders synced once each; a name that may not last fails the set.
        for (const auto& [folder, code] : folders.SyncAll()) {
            rc = code;
            const std::filesystem::path& failedFolder = folder;  // a lambda may not name a binding
            failed = std::find_if(outputs.begin(), outputs.end(),
                                  [&](const StagedOutput& o) {
                                      return o.path.parent_path() == failedFolder;
                                  }) -
                     outputs.begin();
            break;
        }
    }
    if (rc != 0) {
        // The set appears whole or not at all: what appeared goes again, a moved file back.
        names.TakeBack();
        for (size_t j = 0; j < outputs.size(); ++j) {
            if (outputs[j].moved != nullptr && !from[j].empty() && PathTaken(from[j])) {
                outputs[j].moved->source = from[j];
            }
        }
        const std::string& detail = outputs[std::min(failed, outputs.size() - 1)].detail;
        job.result = rc == kErrorSharingViolation ? RecordBusy(job) : Fail(job, rc, {}, detail);
        return false;
    }
    names.Keep();
    set.Named();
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
        job.result = KeepUnnoted(job, rc, journal);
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
    // Carried to another file system: the file as it was, its mode and times kept.
    if (!StageCopy(job, copy.CopyFrom(file.source, path), detail)) {
        return false;
    }
    staged = {&copy, path, detail, nullptr};
    return true;
}

bool RuleFileTask::StageDataCopy(FileJob& job, FileJob& file, platform::OutputFile& out,
                                 const fs::path& path, const std::string& detail) {
    // A file of its own, the handler's, never a second name of the input: the input may belong
    // to its writer, be open to others or have a name elsewhere through which it is written.
    return StageCopy(job, out.CopyDataFrom(file.source, path), detail);
}

bool RuleFileTask::StageCopy(FileJob& job, uint32_t rc, const std::string& detail) {
    if (rc == kErrorSharingViolation) {
        job.result = RecordBusy(job);  // written while it was copied
        return false;
    }
    if (rc != 0) {
        job.result = Fail(job, rc, {}, detail);
        return false;
    }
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

}  // namespace daskel::handler
