// CHCK and CHKX: the attached signatures of each selected file verified, with their time
// stamps and the rule's signer lists; CHCK moves the file unchanged into the output folder,
// CHKX writes its content without the signatures there.
#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/WorkerContexts.h"
#include "handler/ops/signature/SignatureOperations.h"
#include "handler/ops/signature/SignatureTexts.h"
#include "handler/ops/signature/VerificationSteps.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

class VerifyTask final : public RuleFileTask {
  public:
    VerifyTask(const std::vector<CsProfileContext>& contexts, int ruleIndex,
               ProfileSettings& profile, const fs::path& logFolder, const std::string& profileName,
               std::string sigExt, bool strip, bool report, std::string reportExt)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex),
          contexts_(contexts.at(static_cast<size_t>(Rule().ContextIndex))),
          settings_(VerifySettingsAt(profile, CsProfileIndex(profile, Rule().ZCSProfile))),
          sigExt_(std::move(sigExt)),
          strip_(strip),
          report_(report),
          reportExt_(std::move(reportExt)) {}

  protected:
    uint32_t HandleFile(FileJob& job) override {
        const bool signedName = LastExtension(job.name) == sigExt_;
        job.SetOutput(Rule().PathOut,
                      strip_ && signedName ? WithoutLastExtension(job.name) : job.name, "");
        const fs::path firstOutput = job.output;
        job.message = Message(job, "0", "0", "0");
        if (!Prepare(job, ReportOf(job))) {
            return job.result;
        }
        // The report takes the name of the selected file, or the conflict-free one.
        const fs::path report =
            Rule().PathOut / fs::path((job.output == firstOutput ? job.name : job.outputName.base) +
                                      "." + reportExt_);
        std::string size = FileSizeText(job.temporary);
        job.message = Message(job, size, "0", "0");

        // The signatures and their time stamps are checked beside other files'.
        ConcurrentWork work(*this);
        const QCERT_CTX context = contexts_.At(Worker());
        const SignedInfo info = QuerySignedInfo(context, job.temporary);
        if (info.code != 0) {
            return Fail(
                job, info.code, {},
                Prefix() + FillPlaceholders(Text(SignatureText::GettingSignatureInformation),
                                            {Quoted(job.input), size}),
                FormatCryptoErrorStack(context));
        }
        if (info.Detached()) {
            return Fail(job, kBadSignatureType, Text(SignatureText::BadSignatureType),
                        Prefix() + KindText(SignatureText::GetSignedInformation, job, size) + ". " +
                            KindText(SignatureText::DetachedInsteadOfAttached, job, size));
        }

        const TimestampChecks stamps =
            CheckSignatureTimestamps(context, job.temporary, info.count, settings_);
        if (auto failure = TimestampFailure(
                stamps, Prefix() + KindText(SignatureText::TspVerificationOfSignatures, job, size),
                context)) {
            return Fail(job, *failure);
        }

        uint32_t flags = info.count > 0 && info.Pkcs7() ? QCERT_VERIFY_PKCS7 : 0;
        if (strip_) {
            flags |= QCERT_VERIFY_STRIP;
        }
        if (settings_.NotCopyToLocal != 0) {
            flags |= QCERT_VERIFY_NO_COPY_TO_LOCAL;
        }
        const VerifyParams params = MakeVerifyParams(flags, strip_ ? info.count : 0);
        // The content is written under a hidden name, and given its own at the end.
        platform::OutputFile stripped;
        if (strip_ && !Outputs().ReserveOutput(job, stripped)) {
            return job.result;
        }
        OwnedVerifyResult result(context);
        if (const uint32_t rc =
                QCERT_VerifyFile(context, &params, nullptr, job.temporary.c_str(),
                                 strip_ ? stripped.WorkPath().c_str() : nullptr, result.Out())) {
            const StepFailure failure =
                SignatureFailure(rc, result.Get(), stamps.records, Prefix(), context);
            result.Reset();
            return Fail(job, failure);
        }

        work.End();

        // From here on, what the library wrote is dropped with a file that fails, unseen.
        platform::OutputFile reportFile;
        if (auto failure = FinishVerification(Rule(), info.count, result, stamps.records, Prefix(),
                                              Quoted(job.input), Quoted(job.input), size,
                                              report_ ? report : fs::path(), reportFile)) {
            return Fail(job, *failure);
        }

        size = FileSizeText(job.temporary);
        const std::string movingDetail =
            Prefix() + FillPlaceholders(Text(SignatureText::MovingFile),
                                        {Quoted(job.temporary), size, Quoted(job.output),
                                         Outputs().OutputSizeText(job)});
        OutputSet set(Quoted(job.input));  // lives until the input is deleted
        if (report_) {
            // The report and the file (its content, or the file moved) appear together.
            StagedOutput output{
                &stripped, job.output,
                Prefix() + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)})};
            platform::OutputFile copy;
            if (!strip_ && !Outputs().StageMove(job, job, copy, job.output, movingDetail, output)) {
                return job.result;
            }
            if (!Outputs().PublishSet(
                    job, set,
                    {{&reportFile, report, ReportCreateDetail(report, Prefix())}, output})) {
                return job.result;
            }
        } else if (strip_) {
            if (!Outputs().PublishOutput(job, stripped)) {
                return job.result;
            }
        } else {
            // The file moved on as a set of its own: noted before it has its new name, which
            // is durable before the record, and taken as it was proved free.
            StagedOutput output;
            platform::OutputFile copy;
            if (!Outputs().StageMove(job, job, copy, job.output, movingDetail, output) ||
                !Outputs().PublishSet(job, set, {output})) {
                return job.result;
            }
        }
        return Succeed(
            job, Message(job, size, std::to_string(info.count), Outputs().OutputSizeText(job)));
    }

    size_t Workers(size_t wanted) override {
        return contexts_.Open(wanted, WorkerContexts::Chains::Checked);
    }

  private:
    // With the report switch on, its name is taken too: the selected name's at first, the
    // conflict-free output name's after a renaming.
    CompanionPaths ReportOf(const FileJob& job) const {
        if (!report_) {
            return {};
        }
        const fs::path out = Rule().PathOut;
        const std::string first = job.name + "." + reportExt_;
        const std::string ext = "." + reportExt_;
        return [out, first, ext](const std::string& base, bool renamed) {
            return std::vector<fs::path>{out / (renamed ? base + ext : first)};
        };
    }

    std::string KindText(SignatureText id, const FileJob& job, const std::string& size) const {
        return FillPlaceholders(Text(id), {Quoted(job.input), size});
    }

    std::string Message(const FileJob& job, const std::string& size, const std::string& removed,
                        const std::string& outputSize) const {
        const std::string profile = platform::EscapeControls(Rule().ZCSProfile);
        if (!strip_) {
            return Prefix() + FillPlaceholders(Text(SignatureText::VerifyMessage),
                                               {profile, Quoted(job.input), size});
        }
        return Prefix() + FillPlaceholders(Text(SignatureText::VerifyAndStripMessage),
                                           {profile, Quoted(job.input), size, removed,
                                            Quoted(job.output), outputSize});
    }

    WorkerContexts contexts_;
    VerifySettings settings_;
    std::string sigExt_;
    bool strip_;
    bool report_;
    std::string reportExt_;
};

}  // namespace

uint32_t VerifyRuleFiles(const std::vector<std::string>& files,
                         const std::vector<CsProfileContext>& contexts, int ruleIndex,
                         ProfileSettings profile, fs::path logFolder, std::string profileName,
                         std::string sigExt, int strip, int report, std::string reportExt) {
    VerifyTask task(contexts, ruleIndex, profile, logFolder, profileName, std::move(sigExt),
                    strip != 0, report != 0, std::move(reportExt));
    return task.Run(files);
}

}  // namespace daskel::handler
