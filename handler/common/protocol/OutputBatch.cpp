#include "handler/common/protocol/OutputBatch.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "handler/common/protocol/ErrorFolder.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/types/SystemCodes.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"
#include "platform/Publishing.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// What settling a batch may take (its data syncs, the journal's, the names): a batch is taken
// up this long before its oldest output has waited its time.
constexpr std::chrono::milliseconds kSettling{50};

}  // namespace

thread_local const OutputBatch* OutputBatch::recording_ = nullptr;

OutputBatch::~OutputBatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread* thread : {&namer_, &recorder_}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
}

bool OutputBatch::Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_.empty() && named_.empty();
}

void OutputBatch::Add(FileJob&& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Group& open = OpenGroup();
        if (open.files.empty()) {
            open.oldest = std::chrono::steady_clock::now();
        }
        if (job.heldOutput) {
            promised_.insert(job.output);
            open.promised.push_back(job.output);
        }
        open.files.push_back(std::move(job));
    }
    StartThreads();
    changed_.notify_all();
}

bool OutputBatch::Promised(const fs::path& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return promised_.count(path) > 0;
}

OutputBatch::Group& OutputBatch::OpenGroup() {
    if (groups_.empty() || groups_.back()->state != State::Open) {
        groups_.push_back(std::make_unique<Group>());
    }
    Group& open = *groups_.back();
    for (const auto& folder : named_) {
        open.folders.Add(folder);
    }
    named_.clear();
    return open;
}

void OutputBatch::SettleWhenFull() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (groups_.empty() || groups_.back()->state != State::Open ||
            groups_.back()->files.size() < kFiles) {
            return;
        }
        groups_.back()->state = State::Sealed;
    }
    changed_.notify_all();
}

void OutputBatch::StartThreads() {
    // A thread is a help, never a condition: without one, the rule's thread settles what is
    // due and records what is settled.
    try {
        if (!namer_.joinable()) {
            namer_ = std::thread([this] { RunNamer(); });
        }
        if (!recorder_.joinable()) {
            recorder_ = std::thread([this] { RunRecorder(); });
        }
    } catch (const std::system_error&) {
    }
}

OutputBatch::Group* OutputBatch::FirstUnsettled() {
    // Batches are settled in order: the first not settled (or being settled).
    for (auto& group : groups_) {
        if (group->state != State::Settled && group->state != State::Recording) {
            return group.get();
        }
    }
    return nullptr;
}

OutputBatch::Group* OutputBatch::NextDue(std::chrono::steady_clock::time_point now) {
    Group* group = FirstUnsettled();
    const bool due = group != nullptr && (group->state == State::Sealed ||
                                          (group->state == State::Open && !group->files.empty() &&
                                           now - group->oldest >= wait_ - kSettling));
    return due ? group : nullptr;
}

OutputBatch::Group* OutputBatch::NextToRecord() {
    // In order, and nothing after a record that could not be written.
    if (failure_ != 0 || groups_.empty() || groups_.front()->state != State::Settled) {
        return nullptr;
    }
    return groups_.front().get();
}

void OutputBatch::RunNamer() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (Group* group = NextDue(std::chrono::steady_clock::now())) {
            Settle(lock, *group);
            continue;
        }
        // Woken by a new file, a sealed batch or a settled one; else when the oldest output
        // of the open batch has waited its time.
        const Group* open = FirstUnsettled();
        if (open != nullptr && open->state == State::Open && !open->files.empty()) {
            changed_.wait_until(lock, open->oldest + wait_ - kSettling);
        } else {
            changed_.wait(lock);
        }
    }
}

void OutputBatch::RunRecorder() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (Group* group = NextToRecord()) {
            RecordOldest(lock, *group);
        } else {
            changed_.wait(lock);
        }
    }
}

uint32_t OutputBatch::Recorded(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait && !named_.empty()) {
        OpenGroup();  // folders named by a file that does not wait for a batch: synced now
    }
    while (failure_ == 0 && !groups_.empty()) {
        if (Group* settled = NextToRecord();
            settled != nullptr && (wait || !recorder_.joinable())) {
            RecordOldest(lock, *settled);
            continue;
        }
        Group* unsettled = FirstUnsettled();
        if (unsettled != nullptr && wait && unsettled->state == State::Open) {
            unsettled->state = State::Sealed;
        }
        const bool mine =
            unsettled != nullptr &&
            (wait ? unsettled->state == State::Sealed
                  : !namer_.joinable() && NextDue(std::chrono::steady_clock::now()) == unsettled);
        if (mine) {
            Settle(lock, *unsettled);
        } else if (wait) {
            changed_.wait(lock);  // the namer settles it, or the recorder records it
        } else {
            break;
        }
    }
    return failure_;
}

void OutputBatch::RecordOldest(std::unique_lock<std::mutex>& lock, Group& group) {
    group.state = State::Recording;
    lock.unlock();
    uint32_t rc = 0;
    if (record_) {
        recording_ = this;
        rc = record_(group.files, group.outcomes);
        recording_ = nullptr;
    }
    lock.lock();
    if (failure_ == 0) {
        failure_ = rc;
    }
    groups_.pop_front();  // group, the oldest: no other thread takes a batch being recorded
    changed_.notify_all();
}

void OutputBatch::Settle(std::unique_lock<std::mutex>& lock, Group& group) {
    group.state = State::Settling;
    lock.unlock();
    NameHeldOutputs(group);
    SyncFolders(group);
    lock.lock();
    for (const auto& name : group.promised) {
        promised_.erase(promised_.find(name));
    }
    group.promised.clear();
    group.state = State::Settled;
    changed_.notify_all();
}

void OutputBatch::SyncFolders(Group& group) {
    for (const auto& [folder, code] : group.folders.SyncAll()) {
        // The names given there may not survive a power cut: those outputs are none.
        const fs::path& failedFolder = folder;  // a lambda may not name a structured binding
        for (size_t i = 0; i < group.files.size(); ++i) {
            FileJob& job = group.files[i];
            Outcome& outcome = group.outcomes[i];
            const bool there =
                std::any_of(job.outputs.begin(), job.outputs.end(),
                            [&](const fs::path& p) { return p.parent_path() == failedFolder; });
            if (there && outcome.code == 0 && outcome.written == nullptr) {
                for (const auto& output : job.outputs) {
                    ::unlink(output.c_str());
                }
                job.outputs.clear();
                outcome.code = code;
                if (outcome.set != nullptr) {
                    outcome.set->TakenBack();
                }
            }
        }
    }
}

void OutputBatch::NameHeldOutputs(Group& group) {
    std::vector<FileJob>& batch = group.files;
    std::vector<Outcome>& outcomes = group.outcomes;
    outcomes.clear();
    outcomes.resize(batch.size());
    std::vector<size_t> heldBy;
    std::vector<platform::OutputFile*> held;
    for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].heldOutput) {
            heldBy.push_back(i);
            held.push_back(&*batch[i].heldOutput);
        }
    }
    if (heldBy.empty()) {
        return;
    }
    std::vector<uint32_t> codes;
    platform::OutputFile::SyncTogether(held, codes);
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
            outcome.code = GiveName(group, job, outcome);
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

uint32_t OutputBatch::GiveName(Group& group, FileJob& job, Outcome& outcome) {
    platform::OutputFile& output = *job.heldOutput;
    uint32_t rc = output.CommitAs(job.output, platform::FolderSync::Later);
    // Taken since the file was prepared: another name now, where the profile allows it, noted
    // before it is given, so that the journal names the output wherever it appears.
    for (int attempt = 0; rc == kErrorFileExists && renameTaken_ && attempt < kConflictAttempts;
         ++attempt) {
        if (!renameTaken_(job, outcome.detail)) {
            return rc;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            promised_.insert(job.output);
        }
        group.promised.push_back(job.output);  // given out until the batch is settled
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
