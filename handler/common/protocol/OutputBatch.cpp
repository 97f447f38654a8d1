#include "handler/common/protocol/OutputBatch.h"

#include <unistd.h>

#include <algorithm>

#include "handler/common/protocol/ErrorFolder.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/types/SystemCodes.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"
#include "platform/Publishing.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// Below the pace of every operation on a slow disk (ARCH packs at level 9): a file is
// expected to take at least its size at this rate, and a few milliseconds whatever its size.
constexpr uint64_t kSlowestBytesPerSecond = 16 << 20;
constexpr std::chrono::milliseconds kLeastPerFile{5};

}  // namespace

OutputBatch::OutputBatch(Clock clock) : clock_(std::move(clock)) {}

OutputBatch::~OutputBatch() {
    if (syncing_ && syncing_->thread.joinable()) {
        syncing_->thread.join();  // what it syncs goes unnamed with the batch
    }
}

void OutputBatch::Add(FileJob&& job) {
    if (files_.empty()) {
        oldest_ = clock_();
    }
    files_.push_back(std::move(job));
}

bool OutputBatch::Promised(const fs::path& path) const {
    const auto holds = [&](const std::vector<FileJob>& files) {
        return std::any_of(files.begin(), files.end(), [&](const FileJob& job) {
            return job.heldOutput.has_value() && job.output == path;
        });
    };
    return holds(files_) || (syncing_ && holds(syncing_->files));
}

std::chrono::steady_clock::duration OutputBatch::Expected(uint64_t size) {
    return kLeastPerFile +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(static_cast<double>(size) / kSlowestBytesPerSecond));
}

bool OutputBatch::DueBefore(uint64_t size) const {
    if (Full()) {
        return true;
    }
    const bool waiting = !files_.empty() || syncing_;
    if (!waiting) {
        return false;
    }
    const auto oldest = syncing_ ? syncing_->oldest : oldest_;
    return clock_() - oldest + Expected(size) > kWait;
}

std::unique_ptr<OutputBatch::Group> OutputBatch::TakeOpen() {
    auto group = std::make_unique<Group>();
    group->files = std::move(files_);
    files_.clear();
    group->folders = std::move(folders_);
    folders_ = platform::FolderSyncs();
    group->oldest = oldest_;
    for (FileJob& job : group->files) {
        if (job.heldOutput) {
            group->held.push_back(&*job.heldOutput);
        }
    }
    return group;
}

void OutputBatch::SyncHeld(Group& group) {
    platform::OutputFile::SyncTogether(group.held, group.codes);
    group.done.store(true);
}

void OutputBatch::StartSync() {
    if (syncing_) {
        return;  // one at a time: Publish the one under way first
    }
    syncing_ = TakeOpen();
    if (syncing_->held.empty()) {
        syncing_->done.store(true);
        return;
    }
    Group& group = *syncing_;
    try {
        group.thread = std::thread([&group] { SyncHeld(group); });
    } catch (const std::system_error&) {
        SyncHeld(group);  // a thread is a help, never a condition
    }
}

std::vector<FileJob> OutputBatch::Publish(std::vector<Outcome>& outcomes) {
    std::unique_ptr<Group> group = syncing_ ? std::move(syncing_) : TakeOpen();
    if (group->thread.joinable()) {
        group->thread.join();
    } else if (!group->done.load()) {
        SyncHeld(*group);
    }
    return Finish(*group, outcomes);
}

std::vector<FileJob> OutputBatch::Finish(Group& group, std::vector<Outcome>& outcomes) {
    std::vector<FileJob> files = std::move(group.files);
    NameHeldOutputs(group, files, outcomes);
    for (const auto& [folder, code] : group.folders.SyncAll()) {
        // The names given there may not survive a power cut: those outputs are none.
        const fs::path& failedFolder = folder;  // a lambda may not name a structured binding
        for (size_t i = 0; i < files.size(); ++i) {
            FileJob& job = files[i];
            const bool there =
                std::any_of(job.outputs.begin(), job.outputs.end(),
                            [&](const fs::path& p) { return p.parent_path() == failedFolder; });
            if (there && outcomes[i].code == 0 && outcomes[i].written == nullptr) {
                for (const auto& output : job.outputs) {
                    ::unlink(output.c_str());
                }
                job.outputs.clear();
                outcomes[i].code = code;
                if (outcomes[i].set != nullptr) {
                    outcomes[i].set->TakenBack();
                }
            }
        }
    }
    return files;
}

void OutputBatch::NameHeldOutputs(Group& group, std::vector<FileJob>& batch,
                                  std::vector<Outcome>& outcomes) {
    outcomes.clear();
    outcomes.resize(batch.size());
    std::vector<size_t> heldBy;
    for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].heldOutput) {
            heldBy.push_back(i);
        }
    }
    if (heldBy.empty()) {
        return;
    }
    const std::vector<uint32_t>& codes = group.codes;
    std::vector<OutputSet*> sets;
    for (size_t k = 0; k < heldBy.size(); ++k) {
        FileJob& job = batch[heldBy[k]];
        Outcome& outcome = outcomes[heldBy[k]];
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
    for (size_t k = 0; k < heldBy.size(); ++k) {
        FileJob& job = batch[heldBy[k]];
        Outcome& outcome = outcomes[heldBy[k]];
        if (outcome.code == 0 && outcome.written == nullptr) {
            outcome.code = GiveName(job, outcome);
            if (outcome.code == 0) {
                job.outputs.push_back(job.output);
                group.folders.Add(job.output.parent_path());
                if (outcome.set != nullptr) {
                    outcome.set->Named();
                }
            }
        }
        job.heldOutput.reset();  // an output not named goes with its hidden name
    }
}

uint32_t OutputBatch::GiveName(FileJob& job, Outcome& outcome) const {
    platform::OutputFile& output = *job.heldOutput;
    uint32_t rc = output.CommitAs(job.output, platform::FolderSync::Later);
    // Taken since the file was prepared: another name now, where the profile allows it, noted
    // before it is given, so that the journal names the output wherever it appears.
    for (int attempt = 0; rc == kErrorFileExists && renameTaken_ && attempt < kConflictAttempts;
         ++attempt) {
        if (!renameTaken_(job, outcome.detail)) {
            return rc;
        }
        if (outcome.set != nullptr && (rc = outcome.set->RenamedDurably(
                                           output.WorkPath(), job.output, outcome.journal)) != 0) {
            return rc;
        }
        outcome.journal.clear();
        rc = output.CommitAs(job.output, platform::FolderSync::Later);
    }
    return rc;
}

}  // namespace daskel::handler
