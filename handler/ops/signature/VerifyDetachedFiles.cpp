// DCHK: a data file and its detached signature file, verified with their time stamps and the
// rule's signer lists, and moved together into the output folder.
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/signature/DetachedPair.h"
#include "handler/ops/signature/SignatureOperations.h"
#include "handler/ops/signature/SignatureTexts.h"
#include "handler/ops/signature/VerificationSteps.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// Handles one pair for each name it is given, whichever half that name belongs to. Once both
// halves have their temporary names, the signature's job stands for the pair: it collects
// failures, names the outputs and carries the result.
class VerifyDetachedTask final : public RuleFileTask {
  public:
    VerifyDetachedTask(const std::vector<CsProfileContext>& contexts, int ruleIndex,
                       ProfileSettings& profile, const fs::path& logFolder,
                       const std::string& profileName, std::string dsigExt, std::string reportExt)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex),
          context_(ContextAt(contexts, Rule().ContextIndex)),
          settings_(VerifySettingsAt(profile, CsProfileIndex(profile, Rule().ZCSProfile))),
          dsigExt_(std::move(dsigExt)),
          report_(profile.VerifyDetFile != 0),
          reportExt_(std::move(reportExt)) {}

  protected:
    uint32_t HandleFile(FileJob& job) override {
        const DetachedPair pair = PairOf(job.name, dsigExt_);
        PairJobs jobs(NewJob(pair.signature), NewJob(pair.data), pair.signatureSelected);
        FileJob& signature = jobs.signature;
        FileJob& data = jobs.data;
        // Selected is the half whose name was passed in, partner the other one. Until both are
        // renamed, failures are kept on the selected job.
        FileJob& selected = jobs.Selected();
        FileJob& partner = jobs.Partner();
        selected.message = Input().RenameText(selected);
        if (!Input().SkipTemporaryName(selected)) {
            return selected.result;
        }
        // A pair whose other half has not arrived (or was taken with the first name of the
        // pair) waits without a record.
        if (!PairFilePresent(selected.input) || !PairFilePresent(partner.input)) {
            return 0;
        }
        partner.message = Input().RenameText(partner);
        // From here on the contents are read through the temporary paths, while records go on
        // naming the input paths.
        if (!Input().RenamePairToTemporary(selected, partner)) {
            return selected.result;
        }
        // The outputs are named after the data file, with the signature's extension added to that
        // name.
        signature.SetOutput(Rule().PathOut, pair.data, "." + dsigExt_);
        const std::string signatureSize = FileSizeText(signature.temporary);
        const std::string dataSize = FileSizeText(data.temporary);
        signature.message =
            Prefix() +
            FillPlaceholders(Text(SignatureText::VerifyDetachedMessage),
                             {platform::EscapeControls(Rule().ZCSProfile), Quoted(signature.input),
                              signatureSize, Quoted(data.input), dataSize});
        // The steps stop at the first failure. The data file's steps also get the signature's job,
        // so its result is the one to return whichever half failed.
        if (!Input().ReadAttributes(signature, signature) ||
            !Input().ProveExclusive(signature, signature) ||
            !Input().ReadAttributes(signature, data) || !Input().ProveExclusive(signature, data) ||
            !Namer().ResolveOutputConflict(signature, DataAndReportOf())) {
            return signature.result;
        }
        // The base is read only after the name conflict has been resolved, so both paths follow
        // the name settled there. With base a.txt and report extension rep, the data goes to a.txt
        // and the report to a.txt.rep.
        const fs::path dataOutput = Rule().PathOut / fs::path(signature.outputName.base);
        const fs::path report =
            Rule().PathOut / fs::path(signature.outputName.base + "." + reportExt_);

        const SignedInfo info = QuerySignedInfo(context_, signature.temporary);
        // A failed query is not final when the kind still says detached and PKCS#7: such a file
        // goes on, and the verification itself gives the verdict.
        if (info.code != 0 && !(info.Detached() && info.Pkcs7())) {
            // Not a signature at all (unsigned, damaged): the query's own code tells why.
            return Fail(signature, info.code, Text(SignatureText::BadSignatureType),
                        GetInfoDetail(signature, signatureSize), FormatCryptoErrorStack(context_));
        }
        if (info.code == 0 && info.count == 0) {
            return Fail(signature, QCERT_E_NO_SIGNATURE, Text(SignatureText::BadSignatureType),
                        GetInfoDetail(signature, signatureSize), FormatCryptoErrorStack(context_));
        }
        // A failed query gets this far only with both kind bits set, so a file rejected here had a
        // successful query and at least one signature. A file with neither bit is described as
        // attached.
        if (!info.Detached() || !info.Pkcs7()) {
            const SignatureText kind = info.Detached() ? SignatureText::NotPkcs7
                                                       : SignatureText::AttachedInsteadOfDetached;
            return Fail(signature, kBadSignatureType, Text(SignatureText::BadSignatureType),
                        GetInfoDetail(signature, signatureSize) + ". " +
                            FillPlaceholders(Text(kind), {Quoted(signature.input), signatureSize}),
                        FormatCryptoErrorStack(context_));
        }
        // After a failed query the count is not used. With 0 no time stamps are checked, and
        // should the verification still find signatures, the count check rejects the pair.
        const uint32_t count = info.code == 0 ? info.count : 0;

        // Done before the verification, so a failed time stamp ends the pair without the signature
        // being verified.
        const TimestampChecks stamps =
            CheckSignatureTimestamps(context_, signature.temporary, count, settings_);
        if (auto failure = TimestampFailure(
                stamps,
                Prefix() + FillPlaceholders(Text(SignatureText::TspVerificationOfDetached),
                                            {Quoted(data.input), dataSize, Quoted(signature.input),
                                             signatureSize}),
                context_)) {
            return Fail(signature, *failure);
        }

        uint32_t flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED;
        if (settings_.NotCopyToLocal != 0) {
            flags |= QCERT_VERIFY_NO_COPY_TO_LOCAL;
        }
        const VerifyParams params = MakeVerifyParams(flags);
        OwnedVerifyResult result(context_);
        if (const uint32_t rc =
                QCERT_StrVerifyFile(context_, &params, data.temporary.c_str(),
                                    signature.temporary.c_str(), nullptr, result.Out())) {
            // The failure text is built from the result's entries, so it has to be complete before
            // the release below.
            const StepFailure failure =
                SignatureFailure(rc, result.Get(), stamps.records, Prefix(), context_);
            result.Reset();
            return Fail(signature, failure);
        }
        // Declared here because the staged report is used until PublishSet; a narrower scope would
        // leave a dangling pointer in outputs.
        platform::OutputFile reportFile;
        // Releases result, so nothing below may read its entries. The count record names the
        // signature file, the signer record the file that was selected.
        if (auto failure = FinishVerification(
                Rule(), count, result, stamps.records, Prefix(), Quoted(signature.input),
                Quoted(selected.input), signatureSize, report_ ? report : fs::path(), reportFile)) {
            return Fail(signature, *failure);
        }

        // The report, then the signature and the data file moved, appear together in the
        // output folder; a pair that cannot goes into the error folder whole.
        std::vector<StagedOutput> outputs;
        if (report_) {
            outputs.push_back({&reportFile, report, ReportCreateDetail(report, Prefix())});
        }
        // Slot 0 serves the signature and slot 1 the data file. Both live outside the loop because
        // the set is published only after the two moves are staged.
        platform::OutputFile copies[2];
        for (FileJob* file : {&signature, &data}) {
            const bool isSignature = file == &signature;
            const fs::path target = isSignature ? signature.output : dataOutput;
            const std::string detail =
                Prefix() +
                FillPlaceholders(Text(SignatureText::MovingFile),
                                 {Quoted(file->input), isSignature ? signatureSize : dataSize,
                                  Quoted(target), FileSizeText(target)});
            StagedOutput staged;
            if (!Outputs().StageMove(signature, *file, copies[isSignature ? 0 : 1], target, detail,
                                     staged)) {
                return signature.result;
            }
            outputs.push_back(staged);
        }
        OutputSet set(Quoted(selected.input));
        if (!Outputs().PublishSet(signature, set, outputs)) {
            return signature.result;
        }
        // One success record, under the signature's message, covers both files.
        return Succeed(signature, signature.message);
    }

  private:
    // The data file's output and, with the report switch on, the report take the base too.
    CompanionPaths DataAndReportOf() const {
        // The values are copied into the lambda, so it does not depend on this task. For base
        // a.txt it returns a.txt and, with the report on, a.txt.rep if the extension is rep. These
        // must match the paths built in HandleFile, or a conflict would be tested for the wrong
        // names.
        const fs::path out = Rule().PathOut;
        const bool report = report_;
        const std::string ext = "." + reportExt_;
        return [out, report, ext](const std::string& base, bool) {
            std::vector<fs::path> paths{out / base};
            if (report) {
                paths.push_back(out / (base + ext));
            }
            return paths;
        };
    }

    std::string GetInfoDetail(const FileJob& signature, const std::string& size) const {
        return Prefix() + FillPlaceholders(Text(SignatureText::GetSignedInformation),
                                           {Quoted(signature.input), size});
    }

    QCERT_CTX context_;
    VerifySettings settings_;
    // Held without the leading dot, as is reportExt_; the dot is added where names are built.
    std::string dsigExt_;
    bool report_;
    std::string reportExt_;
};

}  // namespace

uint32_t VerifyDetachedSignatureFiles(const std::vector<std::string>& files,
                                      const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                      ProfileSettings profile, fs::path logFolder,
                                      std::string profileName, std::string dsigExt,
                                      std::string reportExt) {
    // The task takes the profile by reference; the by-value parameter is this call's own copy and
    // outlives the task.
    VerifyDetachedTask task(contexts, ruleIndex, profile, logFolder, profileName,
                            std::move(dsigExt), std::move(reportExt));
    return task.Run(files);
}

}  // namespace daskel::handler
