// ARCH and UNAR: each selected file packed into an archive of its own (a one-entry ZIP
// archive, or a gzip file when the rule's ZipFile is 2), or the one file of each archive
// restored, in the output folder.
#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/SingleFileZip.h"
#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/TemporaryName.h"
#include "handler/log/Messages.h"
#include "handler/ops/files/ConvertingTask.h"
#include "handler/ops/files/FileOperations.h"
#include "handler/ops/files/FileTexts.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

class ArchiveTask final : public ConvertingTask {
  public:
    ArchiveTask(int ruleIndex, ProfileSettings& profile, const fs::path& logFolder,
                const std::string& profileName, bool unarchive, std::string archiveExt)
        : ConvertingTask(logFolder, profileName, profile, ruleIndex),
          unarchive_(unarchive),
          archiveExt_(std::move(archiveExt)) {}

  protected:
    bool NameOutput(FileJob& job) override {
        if (!unarchive_) {
            job.SetOutput(Rule().PathOut, job.name, archiveExt_.empty() ? "" : "." + archiveExt_);
            return true;
        }
        // A file under its temporary name is another task's: passed over without a word.
        if (LastExtension(job.name) == kTemporaryExtension) {
            return false;
        }
        const bool named = LastExtension(job.name) == archiveExt_;
        job.SetOutput(Rule().PathOut, named ? WithoutLastExtension(job.name) : job.name, "");
        return true;
    }

    std::string Message(const FileJob& job, const std::string& inputSize,
                        const std::string& outputSize) const override {
        return Prefix() +
               FillPlaceholders(Text(unarchive_ ? FileText::UnarchiveFile : FileText::ArchiveFile),
                                {Quoted(job.input), inputSize, Quoted(job.output), outputSize});
    }

    // ZipFile 2 is gzip, any other value ZIP.
    uint32_t Convert(const FileJob& job, platform::OutputFile& output, std::string& description,
                     std::string& detail) override {
        const bool gzip = Rule().ZipFile == 2;
        uint32_t rc = 0;
        if (unarchive_) {
            rc = gzip ? GunzipFile(job.temporary, output, description)
                      : UnzipSingleFile(job.temporary, output, description);
        } else {
            rc = gzip ? GzipFile(job.temporary, output, job.name, description)
                      : ZipSingleFile(job.temporary, output, job.name, description);
        }
        if (rc == 0) {
            return 0;
        }
        // A disk that is full or failing says so rather than the helper's code; any other
        // failure names the archive, and the entry and the reason where they are known.
        if (ArchiveSystemError() == 0 &&
            (unarchive_ || LatestArchiveRefusal().why != ArchiveRefusal::None)) {
            detail = Prefix() + ArchiveRefusalDetail(Quoted(unarchive_ ? job.input : job.output));
        }
        return ArchiveFailure(rc, description);
    }

  private:
    bool unarchive_;
    std::string archiveExt_;
};

}  // namespace

uint32_t ArchiveRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings profile,
                          fs::path logFolder, std::string profileName, std::string archiveExt) {
    ArchiveTask task(ruleIndex, profile, logFolder, profileName, false, std::move(archiveExt));
    return task.Run(files);
}

uint32_t UnarchiveRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings profile,
                            fs::path logFolder, std::string profileName, std::string archiveExt) {
    ArchiveTask task(ruleIndex, profile, logFolder, profileName, true, std::move(archiveExt));
    return task.Run(files);
}

}  // namespace daskel::handler
