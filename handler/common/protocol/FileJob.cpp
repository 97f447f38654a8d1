/*
 * Keeps a job's output name and output files in step with each other, and finds which input of a
 * job or its partner was written after it was proved free.
 */
#include "handler/common/protocol/FileJob.h"

#include <unistd.h>

#include "handler/common/protocol/OutputSet.h"
#include "handler/common/types/SystemCodes.h"

namespace daskel::handler {

namespace fs = std::filesystem;

bool PathTaken(const fs::path& path) {
    // symlink_status does not follow links, so a link whose target is gone still occupies its
    // name.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

fs::path OutputName::Path() const {
    return folder / fs::path(base + suffix);
}

void FileJob::SetOutput(const fs::path& folder, const std::string& base, const std::string& suffix,
                        std::optional<std::string> renamedSuffix) {
    wantedName = {folder, base, suffix, std::move(renamedSuffix)};
    outputName = wantedName;
    output = outputName.Path();
}

void FileJob::DropOutputs() {
    if (set != nullptr) {
        set->TakenBack();
    }
    heldOutput.reset();
    for (const auto& path : outputs) {
        ::unlink(path.c_str());
    }
    outputs.clear();
}

const FileJob* WrittenSinceProof(const FileJob& job) {
    for (const FileJob* file : {&job, static_cast<const FileJob*>(job.partner)}) {
        if (file == nullptr || !file->proof.stamp.noted || file->source != file->temporary) {
            continue;
        }
        // Only a sharing violation means the file was written; on any other result the loop goes
        // on to the partner.
        if (platform::ProofHolds(file->temporary, file->proof) == kErrorSharingViolation) {
            return file;
        }
    }
    return nullptr;
}

}  // namespace daskel::handler
