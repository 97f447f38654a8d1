#include "handler/common/protocol/OutputPublisher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/TemporaryName.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"
#include "platform/Publishing.h"
#include "platform/Text.h"

namespace daskel::handler {

thread_local OutputPublisher::Current OutputPublisher::current_;

namespace fs = std::filesystem;

OutputPublisher::OutputPublisher(FileRecords& records, InputGuard& input)
    : records_(records), input_(input) {
    batch_.RecordWith(
        [this](std::vector<FileJob>& files, std::vector<OutputBatch::Outcome>& outcomes) {
            return RecordSettled(files, outcomes);
        });
}

uint32_t OutputPublisher::WriteBlock(platform::OutputFile& out, const fs::path& path,
                                     const void* data, size_t size, StepFailure& failure,
                                     bool staged) const {
    uint32_t rc = out.Create(path, staged);
    if (rc != 0) {
        failure = {rc, {}, records_.CreateFileDetail(path), {}};
        return rc;
    }
    rc = out.Write(data, size);
    if (rc != 0) {
        out.Discard();
        failure = {rc,
                   {},
                   records_.Prefix() +
                       FillPlaceholders(Msg(MessageId::OpenFileWithSize), {Quoted(path), "0"}),
                   {}};
    }
    return rc;
}

bool OutputPublisher::ReserveOutput(FileJob& job, platform::OutputFile& output) {
    return OutputStarted(job, output.ReservePath(job.output));
}

bool OutputPublisher::CreateOutput(FileJob& job, platform::OutputFile& output) {
    return OutputStarted(job, output.Create(job.output));
}

bool OutputPublisher::OutputStarted(FileJob& job, uint32_t rc) {
    if (rc != 0) {
        job.result = records_.Fail(job, rc, {}, records_.CreateFileDetail(job.output));
        return false;
    }
    return true;
}

bool OutputPublisher::PublishOutput(FileJob& job, platform::OutputFile& output) {
    const bool later = Batched(job);
    if (later && !job.heldOutput && job.outputs.empty()) {
        // The batch proves the input unchanged before it names the output.
        // Made durable with the outputs of the files around it, and named then.
        uint32_t rc = output.Hold();
        struct stat st;
        if (rc == 0 && ::fstat(output.Fd(), &st) != 0) {
            rc = platform::WindowsCodeFromErrno(errno);
        }
        if (rc != 0) {
            output.Discard();
            job.result = records_.Fail(job, rc, {}, records_.CreateFileDetail(job.output));
            return false;
        }
        job.outputSize = std::to_string(static_cast<long long>(st.st_size));
        job.heldOutput = std::move(output);
        return true;
    }
    if (!input_.InputUnchanged(job)) {
        output.Discard();
        return false;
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
        job.DropOutputs();
        job.result = records_.Fail(job, rc, {}, records_.CreateFileDetail(job.output));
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

bool OutputPublisher::NoteOutput(FileJob& job, const platform::OutputFile& output, OutputSet& set) {
    platform::FileId id;
    const uint32_t rc = output.WorkPath().empty() ? platform::IdOf(output.Fd(), id)
                                                  : platform::IdOf(output.WorkPath(), id);
    if (rc != 0) {
        job.result = records_.Fail(job, rc, {}, records_.CreateFileDetail(job.output));
        return false;
    }
    set.Add(output.WorkPath(), id, job.output);
    return NoteSet(job, set);
}

std::string OutputPublisher::OutputSizeText(const FileJob& job) const {
    return job.outputSize.empty() ? FileSizeText(job.output) : job.outputSize;
}

bool OutputPublisher::PublishSet(FileJob& job, OutputSet& set,
                                 const std::vector<StagedOutput>& outputs) {
    for (const auto& output : outputs) {
        const uint32_t rc = output.moved != nullptr
                                ? set.AddMoved(output.moved->source, output.path)
                                : set.Add(*output.file, output.path);
        if (rc != 0) {
            job.result = records_.Fail(job, rc, {}, output.detail);
            return false;
        }
    }
    if (!NoteSet(job, set)) {
        return false;
    }
    // A second name staged for an output changed the file's change time, and nothing else.
    for (FileJob* file : {&job, job.partner}) {
        if (file != nullptr) {
            InputGuard::ProofGoesOn(*file);
        }
    }
    if (!input_.InputUnchanged(job)) {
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
        job.result = rc == kErrorSharingViolation ? records_.RecordBusy(job)
                                                  : records_.Fail(job, rc, {}, detail);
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
            InputGuard::ProofGoesOn(*file);
        }
    }
    job.set = &set;
    return true;
}

bool OutputPublisher::NoteSet(FileJob& job, OutputSet& set) {
    // Every input as the outputs were made of it (one that moves is removed by nobody).
    for (FileJob* file : {&job, job.partner}) {
        if (file == nullptr) {
            continue;
        }
        const platform::FileStamp madeOf =
            file->proof.stamp.noted ? file->proof.stamp : platform::StampOf(file->source);
        if (const uint32_t rc = set.Consumes(file->source, madeOf)) {
            job.result = records_.Fail(job, rc, {}, records_.OpenFileDetail(*file));
            return false;
        }
    }
    fs::path journal;
    if (const uint32_t rc = set.Note(journal)) {
        job.result = records_.KeepUnnoted(job, rc, journal);
        return false;
    }
    return true;
}

bool OutputPublisher::StageMove(FileJob& job, FileJob& file, platform::OutputFile& copy,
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

bool OutputPublisher::StageDataCopy(FileJob& job, FileJob& file, platform::OutputFile& out,
                                    const fs::path& path, const std::string& detail) {
    // A file of its own, the handler's, never a second name of the input: the input may belong
    // to its writer, be open to others or have a name elsewhere through which it is written.
    return StageCopy(job, out.CopyDataFrom(file.source, path), detail);
}

bool OutputPublisher::StageCopy(FileJob& job, uint32_t rc, const std::string& detail) {
    if (rc == kErrorSharingViolation) {
        job.result = records_.RecordBusy(job);  // written while it was copied
        return false;
    }
    if (rc != 0) {
        job.result = records_.Fail(job, rc, {}, detail);
        return false;
    }
    return true;
}

bool OutputPublisher::Batched(const FileJob& job) const {
    return current_.publisher == this && current_.job == &job && job.partner == nullptr &&
           job.set == nullptr;
}

uint32_t OutputPublisher::SettleAll() {
    return batch_.Recorded(true);
}

uint32_t OutputPublisher::RecordSettled(std::vector<FileJob>& batch,
                                        std::vector<OutputBatch::Outcome>& outcomes) {
    for (size_t i = 0; i < batch.size(); ++i) {
        FileJob& job = batch[i];
        if (outcomes[i].written != nullptr) {
            records_.GiveBack(job, kErrorSharingViolation, *outcomes[i].written);
            if (job.result != 0) {
                return job.result;
            }
            continue;
        }
        if (outcomes[i].code != 0 && !outcomes[i].journal.empty()) {
            if (uint32_t rc = records_.KeepUnnoted(job, outcomes[i].code, outcomes[i].journal)) {
                return rc;
            }
            continue;
        }
        if (outcomes[i].code != 0) {
            const std::string detail = outcomes[i].detail.empty()
                                           ? records_.CreateFileDetail(job.output)
                                           : outcomes[i].detail;
            if (uint32_t rc = records_.Fail(job, outcomes[i].code, {}, detail)) {
                return rc;
            }
            continue;
        }
        job.set = outcomes[i].set.get();
        if (!input_.InputUnchanged(job)) {
            job.set = nullptr;
            if (job.result != 0) {
                return job.result;
            }
            continue;
        }
        if (uint32_t rc = records_.Record(job, 0)) {
            return rc;  // the set keeps its note: the next start completes and records it
        }
        const uint32_t rc = input_.RemoveRecorded(job);
        job.set = nullptr;
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

uint32_t OutputPublisher::SettleFirst() {
    // The records keep the order of the files, and none is written before the outputs named
    // so far are durable; a batch's own records are written in its order already.
    return batch_.RecordingHere() ? 0 : SettleAll();
}

uint32_t OutputPublisher::BeforeFile(const FileJob&) {
    // The outputs are named and recorded in their time by the batch, whatever job takes; a
    // record that could not be written meanwhile ends the operation.
    return batch_.Recorded(false);
}

void OutputPublisher::FileDone(FileJob&& job) {
    current_ = {};
    if (job.waitsForBatch) {
        batch_.Add(std::move(job));
    }
}

bool OutputPublisher::WaitsForBatch(const FileJob& job) const {
    // Waits with its batch when there is a folder sync to share; a file without outputs waiting
    // for one is recorded at once (after those before it).
    return Batched(job) && (job.heldOutput || !batch_.Empty());
}

}  // namespace daskel::handler
