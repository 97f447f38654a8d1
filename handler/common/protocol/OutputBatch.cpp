#include "handler/common/protocol/OutputBatch.h"

#include <unistd.h>

#include <algorithm>

#include "handler/common/protocol/RuleFileTask.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// Below the pace of every operation on a slow disk (ARCH packs at level 9): a file is
// expected to take at least its size at this rate, and a few milliseconds whatever its size.
constexpr uint64_t kSlowestBytesPerSecond = 16 << 20;
constexpr std::chrono::milliseconds kLeastPerFile{5};

}  // namespace

OutputBatch::OutputBatch(Clock clock) : clock_(std::move(clock)) {}

void OutputBatch::Add(FileJob&& job) {
    if (files_.empty()) {
        oldest_ = clock_();
    }
    files_.push_back(std::move(job));
}

bool OutputBatch::Holds(const fs::path& path) const {
    return std::any_of(files_.begin(), files_.end(), [&](const FileJob& job) {
        return job.heldOutput.has_value() && job.output == path;
    });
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
    if (files_.empty()) {
        return false;
    }
    return clock_() - oldest_ + Expected(size) > kWait;
}

std::vector<FileJob> OutputBatch::Publish(std::vector<Outcome>& outcomes) {
    std::vector<FileJob> files = std::move(files_);
    files_.clear();
    NameHeldOutputs(files, outcomes);
    for (const auto& [folder, code] : folders_.SyncAll()) {
        // The names given there may not survive a power cut: those outputs are none.
        for (size_t i = 0; i < files.size(); ++i) {
            FileJob& job = files[i];
            const bool there =
                std::any_of(job.outputs.begin(), job.outputs.end(),
                            [&](const fs::path& p) { return p.parent_path() == folder; });
            if (there && outcomes[i].code == 0 && outcomes[i].written == nullptr) {
                for (const auto& output : job.outputs) {
                    ::unlink(output.c_str());
                }
                job.outputs.clear();
                outcomes[i].code = code;
            }
        }
    }
    return files;
}

void OutputBatch::NameHeldOutputs(std::vector<FileJob>& batch, std::vector<Outcome>& outcomes) {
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
    for (size_t k = 0; k < held.size(); ++k) {
        FileJob& job = batch[heldBy[k]];
        Outcome& outcome = outcomes[heldBy[k]];
        if (outcome.code == 0 && outcome.written == nullptr) {
            outcome.code = job.heldOutput->CommitAs(job.output, platform::FolderSync::Later);
            if (outcome.code == 0) {
                job.outputs.push_back(job.output);
                folders_.Add(job.output.parent_path());
            }
        }
        job.heldOutput.reset();  // an output not named goes with its hidden name
    }
}

}  // namespace daskel::handler
