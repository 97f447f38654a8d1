#include "handler/common/protocol/RuleFileTask.h"

#include <algorithm>

#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/StopTest.h"

namespace daskel::handler {

namespace fs = std::filesystem;

RuleFileTask::RuleFileTask(const fs::path& logFolder, const std::string& profileName,
                           ProfileSettings& profile, int ruleIndex)
    : profile_(profile),
      ruleIndex_(ruleIndex),
      records_(logFolder, profileName, profile, RulePrefix(profile.Rules.at(ruleIndex), ruleIndex)),
      input_(profile, ruleIndex, records_),
      namer_(profile, records_, [this](const fs::path& path) { return publisher_.Promised(path); }),
      publisher_(records_, input_) {
    // The records keep the order of the files, and none is written before the outputs named
    // so far are durable.
    records_.WriteFirst([this] { return publisher_.SettleFirst(); });
    publisher_.RenameTakenWith(
        [this](FileJob& job, std::string& detail) { return namer_.RenameTaken(job, detail); });
}

uint32_t RuleFileTask::Run(const std::vector<std::string>& files) {
    uint32_t rc = 0;
    size_t marked = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (ProfileStopRequested()) {
            break;
        }
        if (i == marked) {
            marked = TakesTemporaryNames() ? input_.MarkAhead(files, i, OutputBatch::kFiles)
                                           : std::min(files.size(), i + OutputBatch::kFiles);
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

bool RuleFileTask::Prepare(FileJob& job, const CompanionPaths& companions) {
    return input_.Prepare(job) && namer_.ResolveOutputConflict(job, companions);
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
