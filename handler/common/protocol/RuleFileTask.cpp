#include "handler/common/protocol/RuleFileTask.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "handler/common/codecs/ParallelWork.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/StopTest.h"

namespace daskel::handler {

namespace fs = std::filesystem;

// What a worker holds of the file it handles.
struct RuleFileTask::WorkerSlot {
    const RuleFileTask* task = nullptr;
    FileTurns* turns = nullptr;
    size_t index = 0;  // the file's place in the list
    size_t worker = 0;
    FileJob* job = nullptr;
    enum class Start { Ahead, Held, Passed } start = Start::Ahead;  // the start (FileTurns)
    bool inputSteps = false;  // in Prepare's input steps, which name no output
    bool working = false;     // in its work
    bool awaited = false;     // every file before it is done
    uint32_t earlierRc = 0;   // the error of earlier files' records written for it
};

thread_local RuleFileTask::WorkerSlot* RuleFileTask::slot_ = nullptr;

RuleFileTask::RuleFileTask(const fs::path& logFolder, const std::string& profileName,
                           ProfileSettings& profile, int ruleIndex)
    : profile_(profile),
      ruleIndex_(ruleIndex),
      records_(logFolder, profileName, profile, RulePrefix(profile.Rules.at(ruleIndex), ruleIndex)),
      input_(profile, ruleIndex, records_),
      namer_(profile, records_,
             [this](const fs::path& path) {
                 return ClaimedEarlier(path) || publisher_.Promised(path);
             }),
      publisher_(records_, input_) {
    // The records keep the order of the files, and none is written before the outputs named
    // so far are durable.
    records_.WriteFirst([this](const FileJob&) {
        if (WorkerSlot* slot = Slot()) {
            AwaitTurn(*slot);
        }
        return publisher_.SettleFirst();
    });
    publisher_.RenameTakenWith(
        [this](FileJob& job, std::string& detail) { return namer_.RenameTaken(job, detail); });
}

size_t RuleFileTask::UsableCores() {
    return ParallelWork::Cores();
}

uint32_t RuleFileTask::Run(const std::vector<std::string>& files) {
    const size_t wanted = std::min(files.size(), UsableCores());
    const size_t workers = wanted > 1 ? std::min(wanted, Workers(wanted)) : 1;
    return workers > 1 ? RunOnWorkers(files, workers) : RunInOrder(files);
}

uint32_t RuleFileTask::RunInOrder(const std::vector<std::string>& files) {
    uint32_t rc = 0;
    size_t marked = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (ProfileStopRequested()) {
            break;
        }
        if (i == marked) {
            marked = MarkFrom(files, i);
        }
        FileJob job = input_.NewJob(files[i]);
        if ((rc = publisher_.BeforeFile(job)) != 0) {
            return rc;
        }
        publisher_.FileStarts(job);
        rc = HandleFile(job);
        publisher_.FileDone(std::move(job));
        if (rc != 0) {
            break;
        }
        publisher_.SyncWhenFull();
    }
    const uint32_t settled = publisher_.SettleAll();
    if (TakesTemporaryNames()) {
        input_.ReleaseUnrenamed(files, marked);
    }
    return rc != 0 ? rc : settled;
}

uint32_t RuleFileTask::RunOnWorkers(const std::vector<std::string>& files, size_t workers) {
    FileTurns turns;
    Marks marked;
    uint32_t rc = 0;
    std::mutex thrownMutex;
    std::exception_ptr thrown;
    {
        std::vector<std::thread> threads;
        auto work = [&](size_t worker) {
            try {
                WorkOn(files, worker, turns, marked, rc);
            } catch (...) {
                // Only a file's own steps can throw here; the others are done (WorkOn).
                const std::lock_guard lock(thrownMutex);
                if (!thrown) {
                    thrown = std::current_exception();
                }
            }
        };
        try {
            for (size_t worker = 1; worker < workers; ++worker) {
                threads.emplace_back(work, worker);
            }
        } catch (const std::system_error&) {
            // No further thread to be had: the files go to those there are.
        }
        work(0);
        for (auto& thread : threads) {
            thread.join();
        }
    }
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    const uint32_t settled = publisher_.SettleAll();
    if (TakesTemporaryNames()) {
        input_.ReleaseUnrenamed(files, marked.end);
    }
    return rc != 0 ? rc : settled;
}

size_t RuleFileTask::MarkFrom(const std::vector<std::string>& files, size_t from) const {
    return TakesTemporaryNames() ? input_.MarkAhead(files, from, OutputBatch::kFiles)
                                 : std::min(files.size(), from + OutputBatch::kFiles);
}

void RuleFileTask::MarkUpTo(const std::vector<std::string>& files, size_t index, Marks& marks) {
    // The files' input steps overlap: the marks are written in order, each before the renames
    // it covers, by whichever file needs them first.
    if (index < marks.covered.load()) {
        return;
    }
    const std::lock_guard lock(marks.mutex);
    while (marks.end <= index) {
        marks.end = MarkFrom(files, marks.end);
    }
    marks.covered.store(marks.end);
}

void RuleFileTask::WorkOn(const std::vector<std::string>& files, size_t worker, FileTurns& turns,
                          Marks& marks, uint32_t& rc) {
    size_t index = 0;
    while (turns.NextFile(files.size(), index, [] { return ProfileStopRequested(); })) {
        MarkUpTo(files, index, marks);
        FileJob job = input_.NewJob(files[index]);
        WorkerSlot slot{this, &turns, index, worker, &job};
        slot_ = &slot;
        publisher_.FileStarts(job);
        uint32_t fileRc = 0;
        std::exception_ptr thrown;
        try {
            fileRc = HandleFile(job);
        } catch (...) {
            thrown = std::current_exception();
        }
        PassStart(slot);
        AwaitTurn(slot);
        publisher_.FileDone(std::move(job));
        if (fileRc == 0) {
            fileRc = slot.earlierRc;
        }
        if (fileRc == 0 && !thrown) {
            publisher_.SyncWhenFull();
        }
        {
            const std::lock_guard claims(claimsMutex_);
            for (auto it = claims_.begin(); it != claims_.end();) {
                it = it->second == index ? claims_.erase(it) : std::next(it);
            }
        }
        slot_ = nullptr;
        if ((fileRc != 0 || thrown) && rc == 0) {
            rc = fileRc;
            turns.Halt();
        }
        turns.Done(index);
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    }
}

RuleFileTask::WorkerSlot* RuleFileTask::Slot() const {
    return slot_ != nullptr && slot_->task == this ? slot_ : nullptr;
}

size_t RuleFileTask::Worker() const {
    const WorkerSlot* slot = Slot();
    return slot != nullptr ? slot->worker : 0;
}

void RuleFileTask::TakeStart() {
    WorkerSlot* slot = Slot();
    if (slot != nullptr && slot->start == WorkerSlot::Start::Ahead) {
        slot->turns->AwaitStart(slot->index);
        slot->start = WorkerSlot::Start::Held;
    }
}

void RuleFileTask::PassStart(WorkerSlot& slot) {
    if (slot.start != WorkerSlot::Start::Passed) {
        slot.start = WorkerSlot::Start::Passed;
        slot.turns->PassStart(slot.index);
    }
}

void RuleFileTask::AwaitTurn(WorkerSlot& slot) {
    if (slot.inputSteps) {
        PassStart(slot);  // a file that fails in its input steps names nothing: the next go on
    }
    slot.working = false;
    if (!slot.awaited) {
        slot.turns->AwaitEarlierDone(slot.index);
        slot.awaited = true;
        // As before a file of its own: a batch whose data is synced, or that has waited long,
        // is named and recorded before this file's output joins one.
        slot.earlierRc = publisher_.BeforeFile(*slot.job);
    }
    publisher_.FileStarts(*slot.job);
}

RuleFileTask::ConcurrentWork::ConcurrentWork(RuleFileTask& task) : task_(task) {
    WorkerSlot* slot = task.Slot();
    if (slot == nullptr || slot->working) {
        return;
    }
    task.TakeStart();
    task.Claim(*slot->job, {slot->job->output});
    task.PassStart(*slot);
    slot->working = true;
}

void RuleFileTask::ConcurrentWork::End() {
    if (WorkerSlot* slot = task_.Slot(); slot != nullptr && slot->working) {
        task_.AwaitTurn(*slot);
    }
}

void RuleFileTask::Claim(const FileJob& job, const std::vector<fs::path>& paths) {
    const WorkerSlot* slot = Slot();
    if (slot == nullptr || job.output.empty()) {
        return;
    }
    const std::lock_guard claims(claimsMutex_);
    for (const auto& path : paths) {
        const auto [first, last] = claims_.equal_range(path);
        if (std::none_of(first, last,
                         [&](const auto& claim) { return claim.second == slot->index; })) {
            claims_.emplace(path, slot->index);
        }
    }
}

bool RuleFileTask::ClaimedEarlier(const fs::path& path) {
    WorkerSlot* slot = Slot();
    if (slot == nullptr) {
        return false;
    }
    {
        const std::lock_guard claims(claimsMutex_);
        const auto [first, last] = claims_.equal_range(path);
        if (std::none_of(first, last,
                         [&](const auto& claim) { return claim.second < slot->index; })) {
            return false;
        }
    }
    // Judged as one thread would have: once the file before has given it or not.
    AwaitTurn(*slot);
    return PathTaken(path);
}

bool RuleFileTask::Prepare(FileJob& job, const CompanionPaths& companions) {
    // The file's own input steps go on beside other files'; its output's name is chosen in
    // the files' order.
    if (!TakeInput([&job](InputGuard& input) { return input.Prepare(job); })) {
        return false;
    }
    TakeStart();
    WorkerSlot* slot = Slot();
    const fs::path wanted = job.output;
    if (!namer_.ResolveOutputConflict(job, companions)) {
        return false;
    }
    if (slot != nullptr) {
        std::vector<fs::path> names{job.output};
        if (companions) {
            for (auto& path : companions(job.outputName.base, job.output != wanted)) {
                names.push_back(std::move(path));
            }
        }
        Claim(job, names);
    }
    return true;
}

bool RuleFileTask::TakeInput(const std::function<bool(InputGuard&)>& steps) {
    WorkerSlot* slot = Slot();
    if (slot == nullptr) {
        return steps(input_);
    }
    slot->inputSteps = true;
    bool taken = false;
    try {
        taken = steps(input_);
    } catch (...) {
        slot->inputSteps = false;
        throw;
    }
    slot->inputSteps = false;
    return taken;
}

uint32_t RuleFileTask::Succeed(FileJob& job, const std::string& message) {
    if (!input_.InputUnchanged(job)) {
        return job.result;  // told with the work's message, not the success's
    }
    job.message = message;
    if (publisher_.WaitsForBatch(job)) {
        job.waitsForBatch = true;  // recorded with its batch
        return 0;
    }
    if (const uint32_t rc = records_.Record(job, 0)) {
        return rc;
    }
    return input_.RemoveRecorded(job);
}

}  // namespace daskel::handler
