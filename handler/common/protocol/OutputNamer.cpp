#include "handler/common/protocol/OutputNamer.h"

#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/protocol/ErrorFolder.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/Messages.h"

namespace daskel::handler {

namespace fs = std::filesystem;

OutputNamer::OutputNamer(const ProfileSettings& profile, FileRecords& records, Promised promised)
    : profile_(profile), records_(records), promised_(std::move(promised)) {}

bool OutputNamer::Taken(const fs::path& path) const {
    // A name an output of the open batch is to have is as taken as one on disk.
    return PathTaken(path) || (promised_ && promised_(path));
}

bool OutputNamer::Occupied(const OutputName& name, bool renamed,
                           const CompanionPaths& companions) const {
    if (Taken(name.Path())) {
        return true;
    }
    if (companions) {
        for (const auto& path : companions(name.base, renamed)) {
            if (Taken(path)) {
                return true;
            }
        }
    }
    return false;
}

bool OutputNamer::ResolveOutputConflict(FileJob& job, const CompanionPaths& companions) {
    if (!Occupied(job.outputName, false, companions)) {
        return true;
    }
    std::string detail = records_.CreateFileDetail(job.output);
    if (profile_.RenameConfFiles != 0) {
        fs::path candidate;
        for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
            OutputName renamed = job.outputName;
            renamed.base = MakeConflictFreeName(job.outputName.base);
            renamed.suffix = renamed.renamedSuffix.value_or(renamed.suffix);
            candidate = renamed.Path();
            if (!Occupied(renamed, true, companions)) {
                job.outputName = renamed;
                job.output = candidate;
                return true;
            }
        }
        detail = records_.CreateFileDetail(candidate) + Msg(MessageId::AttemptsReached100);
    }
    return records_.FailStep(job, kErrorFileExists, detail);
}

}  // namespace daskel::handler
