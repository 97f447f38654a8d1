// The two files of a detached signature lying in one folder: the data file D and its
// signature D.<dsigExt>. Either may be the one selected.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RuleFileTask.h"

namespace daskel::handler {

struct DetachedPair {
    std::string data;
    std::string signature;
    bool signatureSelected = false;
};

// A selected name bearing dsigExt (compared exactly) is the signature; any other is the data.
inline DetachedPair PairOf(const std::string& selected, const std::string& dsigExt) {
    if (LastExtension(selected) == dsigExt) {
        return {WithoutLastExtension(selected), selected, true};
    }
    return {selected, selected + "." + dsigExt, false};
}

// The jobs of a pair: the signature's, which has the data file's as its partner.
struct PairJobs {
    PairJobs(FileJob signatureJob, FileJob dataJob, bool signatureSelected)
        : signature(std::move(signatureJob)),
          data(std::move(dataJob)),
          selectedSignature(signatureSelected) {
        signature.partner = &data;
    }
    PairJobs(const PairJobs&) = delete;
    PairJobs& operator=(const PairJobs&) = delete;

    FileJob& Selected() { return selectedSignature ? signature : data; }
    FileJob& Partner() { return selectedSignature ? data : signature; }

    FileJob signature;
    FileJob data;
    bool selectedSignature;
};

// Whether a file of the pair lies in the folder (a folder or link by its name is none: a data
// name left empty by a selected ".<dsigExt>" names the folder itself).
inline bool PairFilePresent(const std::filesystem::path& path) {
    struct stat st;
    return !path.filename().empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A selected signature file that is gone: recorded as any vanished file is, or passed over
// without a record (its data file, selected before it, took it along).
enum class VanishedSignature { Recorded, Unrecorded };

// A rule task that takes a data file together with its detached signature.
class DetachedPairTask : public RuleFileTask {
  protected:
    using RuleFileTask::RuleFileTask;

    // The selected file checked, then both files renamed to their temporary names, the
    // selected first. False when the pair is not taken; the caller then returns
    // jobs.Selected().result (0 for a pair that waits for its partner, or one passed over).
    bool TakePair(PairJobs& jobs, VanishedSignature vanished);
};

}  // namespace daskel::handler
