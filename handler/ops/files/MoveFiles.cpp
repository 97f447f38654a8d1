// MOVE: each selected file moved into the output folder (below its dated sub-folders), its
// name changed by DelExt and AddExt, after a copy into the second output folder when one is
// set. The file is moved as it lies: there is no temporary name.
#include <unistd.h>

#include "handler/common/codecs/NameTemplates.h"
#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/files/FileOperations.h"
#include "handler/ops/files/FileTexts.h"
#include "platform/BusyProof.h"
#include "platform/Files.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

std::string MovedName(const std::string& name, const std::string& delExt,
                      const std::string& addExt) {
    std::string result = name;
    if (!delExt.empty() && LastExtension(result) == delExt) {
        result = WithoutLastExtension(result);
    }
    if (!addExt.empty()) {
        result += "." + addExt;
    }
    return result;
}

namespace {

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The folder below base that a dated template names.
fs::path DatedFolder(const std::string& base, const std::string& folders,
                     const platform::Clock& clock) {
    fs::path folder = base;
    if (folders.empty()) {
        return folder;
    }
    std::vector<std::string> parts;
    ExpandFolderDateMacros(folders, parts, clock);
    for (const auto& part : parts) {
        folder /= part;
    }
    return folder;
}

class MoveTask final : public RuleFileTask {
  public:
    using RuleFileTask::RuleFileTask;

  protected:
    // Files are taken as they lie.
    bool TakesTemporaryNames() const override { return false; }

    uint32_t HandleFile(FileJob& job) override {
        const RuleSettings& rule = Rule();
        const std::string outputName = MovedName(job.name, rule.DelExt, rule.AddExt);
        const bool copying = !rule.PathOut2.empty();
        const std::string inputSize = FileSizeText(job.input);
        fs::path destination = fs::path(rule.PathOut) / outputName;
        fs::path copyTarget = copying ? fs::path(rule.PathOut2) / outputName : fs::path();
        job.message = Message(job, inputSize, destination, "0", copyTarget, "0");

        if (!Input().SkipTemporaryName(job)) {
            return job.result;
        }
        // One reading of the clock dates both folders of the file.
        const platform::FixedClock now(platform::CurrentClock().Now());
        const fs::path folder = DatedFolder(rule.PathOut, rule.Folders, now);
        const fs::path copyFolder =
            copying ? DatedFolder(rule.PathOut2, rule.Copyfolders, now) : fs::path();
        const struct {
            const fs::path& path;
            bool dated;
        } created[] = {{folder, !rule.Folders.empty()},
                       {copyFolder, copying && !rule.Copyfolders.empty()}};
        for (const auto& needed : created) {
            if (!needed.dated) {
                continue;
            }
            if (const uint32_t rc = platform::MakeDirectories(needed.path)) {
                return Fail(job, rc, {},
                            Prefix() + FillPlaceholders(Text(FileText::CreatingDirectory),
                                                        {Quoted(needed.path)}));
            }
        }
        destination = folder / outputName;
        if (copying) {
            copyTarget = copyFolder / outputName;
        }
        if (!Input().CheckExists(job) || !Input().KeepIfBusy(job)) {
            return job.result;
        }

        if ((copying && Exists(copyTarget)) || Exists(destination)) {
            if (Profile().RenameConfFiles == 0) {
                return Fail(job, kErrorFileExists, {}, MovingDetail(job, inputSize, destination));
            }
            bool found = false;
            for (int attempt = 0; attempt < kConflictAttempts && !found; ++attempt) {
                const std::string candidate = MakeConflictFreeName(outputName);
                destination = folder / candidate;
                copyTarget = copying ? copyFolder / candidate : fs::path();
                found = !Exists(destination) && !(copying && Exists(copyTarget));
            }
            if (!found) {
                return Fail(
                    job, kErrorFileExists, {},
                    MovingDetail(job, inputSize, destination) + Msg(MessageId::AttemptsReached100));
            }
        }

        return MoveToOutputs(job, inputSize, destination, copyTarget);
    }

  private:
    // The file in the output folder, and its copy in the second one when there is one, appear
    // together as a set: noted with the file before they are named, their folders synced
    // before the record, so that a start after a crash completes the move and records it.
    uint32_t MoveToOutputs(FileJob& job, const std::string& inputSize, const fs::path& destination,
                           const fs::path& copyTarget) {
        const bool copying = !copyTarget.empty();
        const std::string copyDetail =
            copying ? Prefix() + FillPlaceholders(Text(FileText::CopyingFile),
                                                  {Quoted(job.input), inputSize, Quoted(copyTarget),
                                                   FileSizeText(copyTarget)})
                    : std::string();
        platform::OutputFile copy;
        if (copying) {
            if (const uint32_t rc = copy.CopyFrom(job.input, copyTarget)) {
                return rc == kErrorSharingViolation ? Records().RecordBusy(job)
                                                    : Fail(job, rc, {}, copyDetail);
            }
        }
        StagedOutput moved;
        platform::OutputFile carried;
        if (!Outputs().StageMove(job, job, carried, destination, Prefix(), moved)) {
            return job.result;
        }
        // Every place gets the file as it was proved free, or it stays where it is, whole.
        if (job.proof.stamp.noted &&
            platform::ProofHolds(job.input, job.proof) == kErrorSharingViolation) {
            return Records().RecordBusy(job);
        }
        std::vector<StagedOutput> outputs;
        if (copying) {
            outputs.push_back({&copy, copyTarget, copyDetail});
        }
        outputs.push_back(moved);
        OutputSet set(Quoted(job.input));
        if (!Outputs().PublishSet(job, set, outputs)) {
            return job.result;
        }
        if (job.source == job.input) {
            // Carried to another file system as a copy: the file goes only while the proof
            // holds. Written since, its copies go instead and it stays, whole.
            if (job.proof.stamp.noted &&
                platform::ProofHolds(job.input, job.proof) == kErrorSharingViolation) {
                return Records().RecordBusy(job);
            }
            ::unlink(job.input.c_str());
        }
        job.message = Message(job, inputSize, destination, FileSizeText(destination), copyTarget,
                              copying ? FileSizeText(copyTarget) : "0");
        const uint32_t rc = Record(job, 0);
        if (rc == 0) {
            set.Recorded();
        }
        return rc;
    }

    std::string Message(const FileJob& job, const std::string& inputSize,
                        const fs::path& destination, const std::string& destinationSize,
                        const fs::path& copyTarget, const std::string& copySize) const {
        if (Rule().PathOut2.empty()) {
            return Prefix() + FillPlaceholders(Text(FileText::MovingFile),
                                               {Quoted(job.input), inputSize, Quoted(destination),
                                                destinationSize});
        }
        return Prefix() + FillPlaceholders(Text(FileText::MovingAndCopyingFile),
                                           {Quoted(job.input), inputSize, Quoted(destination),
                                            destinationSize, Quoted(copyTarget), copySize});
    }

    std::string MovingDetail(const FileJob& job, const std::string& inputSize,
                             const fs::path& destination) const {
        return Prefix() + FillPlaceholders(Text(FileText::MovingFile),
                                           {Quoted(job.input), inputSize, Quoted(destination),
                                            FileSizeText(destination)});
    }
};

}  // namespace

uint32_t MoveRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings profile,
                       fs::path logFolder, std::string profileName) {
    MoveTask task(logFolder, profileName, profile, ruleIndex);
    return task.Run(files);
}

}  // namespace daskel::handler
