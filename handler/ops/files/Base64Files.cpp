// B64E and B64D: each selected file converted to the Base64 text form, or back, into the
// output folder.
#include "handler/common/codecs/Base64File.h"
#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/log/Messages.h"
#include "handler/ops/files/ConvertingTask.h"
#include "handler/ops/files/FileOperations.h"
#include "handler/ops/files/FileTexts.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

class Base64Task final : public ConvertingTask {
  public:
    Base64Task(int ruleIndex, ProfileSettings& profile, const fs::path& logFolder,
               const std::string& profileName, bool encode, std::string b64Ext,
               const std::vector<std::string>& extExt)
        : ConvertingTask(logFolder, profileName, profile, ruleIndex),
          encode_(encode),
          b64Ext_(std::move(b64Ext)),
          extExt_(extExt) {}

  protected:
    // Encoding appends the extension; decoding removes it, or the further ones.
    bool NameOutput(FileJob& job) override {
        if (encode_) {
            job.SetOutput(Rule().PathOut, job.name, "." + b64Ext_);
        } else {
            job.SetOutput(Rule().PathOut, StripKnownExtensions(job.name, b64Ext_, extExt_), "");
        }
        return true;
    }

    std::string Message(const FileJob& job, const std::string& inputSize,
                        const std::string& outputSize) const override {
        return Prefix() +
               FillPlaceholders(Text(encode_ ? FileText::Base64Encode : FileText::Base64Decode),
                                {Quoted(job.input), inputSize, Quoted(job.output), outputSize});
    }

    uint32_t Convert(const FileJob& job, platform::OutputFile& output, std::string& description,
                     std::string& detail) override {
        uint64_t groupAt = 0;
        const int32_t rc = Base64ConvertFile(job.temporary, output, encode_, &groupAt);
        if (rc != 0 && !encode_) {
            description = Base64ResultText(rc);
        }
        detail = Prefix();
        if (rc == kB64IncompleteGroup) {
            detail += FillPlaceholders(Text(FileText::IncompleteBase64),
                                       {Quoted(job.input), std::to_string(groupAt)});
        }
        return static_cast<uint32_t>(rc);
    }

  private:
    bool encode_;
    std::string b64Ext_;
    const std::vector<std::string>& extExt_;
};

}  // namespace

uint32_t Base64EncodeRuleFiles(std::vector<std::string>& files, int ruleIndex,
                               ProfileSettings profile, fs::path logFolder, std::string profileName,
                               std::string b64Ext) {
    const std::vector<std::string> none;
    Base64Task task(ruleIndex, profile, logFolder, profileName, true, std::move(b64Ext), none);
    return task.Run(files);
}

uint32_t Base64DecodeRuleFiles(std::vector<std::string>& files, int ruleIndex,
                               ProfileSettings profile, fs::path logFolder, std::string profileName,
                               std::string b64Ext, const std::vector<std::string>& extExt) {
    Base64Task task(ruleIndex, profile, logFolder, profileName, false, std::move(b64Ext), extExt);
    return task.Run(files);
}

}  // namespace daskel::handler
