// DELS: the content of each attached-signature file, its signatures removed without any of
// them being verified.
#include <unistd.h>

#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/TemporaryFile.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/signature/SignatureOperations.h"
#include "handler/ops/signature/SignatureTexts.h"
#include "handler/ops/signature/VerificationSteps.h"
#include "platform/OutputFile.h"
#include "platform/PrivateFolders.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// For each file, Prepare takes the input, the library splits it into a staged content file and a
// temporary signature file, the latter is removed, and the content is published as the output.
class DeleteSignaturesTask final : public RuleFileTask {
  public:
    DeleteSignaturesTask(const std::vector<CsProfileContext>& contexts, int ruleIndex,
                         ProfileSettings& profile, const fs::path& logFolder,
                         const std::string& profileName, std::string sigExt)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex),
          context_(ContextAt(contexts, Rule().ContextIndex)),
          sigExt_(std::move(sigExt)) {}

  protected:
    uint32_t HandleFile(FileJob& job) override {
        // With a sigExt of p7m, a.pdf.p7m gives a.pdf, while a.doc keeps its name.
        job.SetOutput(
            Rule().PathOut,
            LastExtension(job.name) == sigExt_ ? WithoutLastExtension(job.name) : job.name, "");
        // Set before Prepare so that a failure in there has a record text; the output size still
        // stands as 0.
        job.message = Message(job, "0");
        if (!Prepare(job)) {
            return job.result;
        }
        // Built again, since the text takes the input's size from job.temporary and quotes
        // job.output, both of which may be settled only by Prepare.
        job.message = Message(job, "0");

        // The signatures go into a private temporary file that is thrown away.
        platform::TempFile signatures;
        std::string detail;
        // The library creates the file itself: only the name is taken.
        if (const uint32_t rc = MakeTemporaryName(signatures, detail)) {
            return Fail(job, rc, {}, Prefix() + detail);
        }
        // The library writes the content to a work path; it gets its final name in PublishOutput.
        platform::OutputFile content;
        if (!Outputs().ReserveOutput(job, content)) {
            return job.result;
        }
        if (const uint32_t rc =
                QCERT_DetachSignFile(context_, job.temporary.c_str(), content.WorkPath().c_str(),
                                     signatures.Path().c_str())) {
            // The error stack is read before the cleanup and the record. The signature file is
            // removed on this path too.
            const std::string stack = FormatCryptoErrorStack(context_);
            signatures.Remove();
            return Fail(job, rc, {}, Prefix(), stack);
        }
        signatures.Remove();
        if (!Outputs().PublishOutput(job, content)) {
            return job.result;
        }
        // Only now is there an output whose size can replace the 0.
        return Succeed(job, Message(job, Outputs().OutputSizeText(job)));
    }

  private:
    std::string Message(const FileJob& job, const std::string& outputSize) const {
        return Prefix() +
               FillPlaceholders(Text(SignatureText::DeleteSignaturesMessage),
                                {platform::EscapeControls(Rule().ZCSProfile), Quoted(job.input),
                                 FileSizeText(job.temporary), Quoted(job.output), outputSize});
    }

    QCERT_CTX context_;
    std::string sigExt_;
};

}  // namespace

// profile is this call's own copy. The task is given a reference to it, and as a parameter it
// lives longer than the task.
uint32_t DeleteSignaturesFromFiles(const std::vector<std::string>& files,
                                   const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                   ProfileSettings profile, fs::path logFolder,
                                   std::string profileName, std::string sigExt) {
    DeleteSignaturesTask task(contexts, ruleIndex, profile, logFolder, profileName,
                              std::move(sigExt));
    return task.Run(files);
}

}  // namespace daskel::handler
