#include "handler/common/protocol/OutputNamer.h"

#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/protocol/ErrorFolder.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/Messages.h"

namespace daskel::handler {

namespace fs = std::filesystem;

OutputNamer::OutputNamer(const ProfileSettings& profile, FileRecords& records, Promised promised)
    : profile_(profile), records_(records), promised_(std::move(promised)) {}

bool OutputNamer::Taken(const fs::path& path) const {
    // A name an output of the open batch is to have is as taken as one on disk. Asked before
    // the disk: an output is given its name before it stops being promised, so one named
    // meanwhile is seen either way.
    return (promised_ && promised_(path)) || PathTaken(path);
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

bool OutputNamer::FindFreeName(FileJob& job, const CompanionPaths& companions,
                               fs::path& candidate) const {
    for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
        OutputName renamed = job.wantedName;
        renamed.base = MakeConflictFreeName(job.wantedName.base);
        renamed.suffix = renamed.renamedSuffix.value_or(renamed.suffix);
        candidate = renamed.Path();
        if (!Occupied(renamed, true, companions)) {
            job.outputName = renamed;
            job.output = candidate;
            return true;
        }
    }
    return false;
}

std::string OutputNamer::ConflictDetail(const FileJob& job, const fs::path& lastTried) const {
    if (lastTried.empty()) {
        return records_.CreateFileDetail(job.output);
    }
    return records_.CreateFileDetail(lastTried) + Msg(MessageId::AttemptsReached100);
}

bool OutputNamer::ResolveOutputConflict(FileJob& job, const CompanionPaths& companions) {
    if (!Occupied(job.outputName, false, companions)) {
        return true;
    }
    fs::path lastTried;
    if (profile_.RenameConfFiles != 0 && FindFreeName(job, companions, lastTried)) {
        return true;
    }
    return records_.FailStep(job, kErrorFileExists, ConflictDetail(job, lastTried));
}

bool OutputNamer::RenameTaken(FileJob& job, std::string& detail) const {
    const fs::path taken = job.output;
    fs::path lastTried;
    if (profile_.RenameConfFiles == 0 || !FindFreeName(job, {}, lastTried)) {
        detail = ConflictDetail(job, lastTried);
        return false;
    }
    // The message was made with the taken name, where it comes after the input's (whose own
    // name may start like it): its last mention is the output's.
    const std::string from = Quoted(taken);
    if (const size_t at = job.message.rfind(from); at != std::string::npos) {
        job.message.replace(at, from.size(), Quoted(job.output));
    }
    return true;
}

}  // namespace daskel::handler
