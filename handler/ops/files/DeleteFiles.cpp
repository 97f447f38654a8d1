// DELE: each selected file deleted where it lies, without a temporary name.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/files/FileOperations.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

class DeleteTask final : public RuleFileTask {
  public:
    using RuleFileTask::RuleFileTask;

  protected:
    // Files are taken as they lie.
    bool TakesTemporaryNames() const override { return false; }

    uint32_t HandleFile(FileJob& job) override {
        // Set before the checks, so that the job already carries its message when one of them ends
        // it.
        job.message = Prefix() + FillPlaceholders(Msg(MessageId::DeleteFile),
                                                  {Quoted(job.input), FileSizeText(job.input)});
        // The checks run left to right and the first that fails ends the job with the result it
        // left; the deletion is reached only when all three pass.
        if (!Input().SkipTemporaryName(job) || !Input().CheckExists(job) ||
            !Input().KeepIfBusy(job)) {
            return job.result;
        }
        if (const uint32_t rc = Delete(job.input)) {
            return Fail(job, rc, {}, Prefix());
        }
        return Record(job, 0);
    }

  private:
    // A read-only file (nobody may write it) is kept, as the platform's deletion keeps it.
    static uint32_t Delete(const fs::path& path) {
        struct stat st {};
        // lstat looks at the entry itself, as unlink does: for a symbolic link the link is
        // examined and removed, not its target.
        if (::lstat(path.c_str(), &st) != 0) {
            return platform::WindowsCodeFromErrno(errno);
        }
        // unlink asks for write permission on the folder, not on the file, so without this test a
        // read-only file would go. Mode 0444 has no write bit and is refused; 0464 has the group's
        // bit and is deleted, whoever runs the process.
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            return kErrorAccessDenied;
        }
        if (::unlink(path.c_str()) != 0) {
            return platform::WindowsCodeFromErrno(errno);
        }
        return 0;
    }
};

}  // namespace

uint32_t DeleteRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings profile,
                         fs::path logFolder, std::string profileName) {
    DeleteTask task(logFolder, profileName, profile, ruleIndex);
    return task.Run(files);
}

}  // namespace daskel::handler
