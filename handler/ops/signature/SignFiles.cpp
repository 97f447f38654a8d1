// SIGN, CDSG and DSIG: a new attached or detached signature of each selected file, or one
// more signature added to the signatures it already has, optionally time-stamped.
#include <unistd.h>

#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/TemporaryFile.h"
#include "handler/common/protocol/TemporaryName.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/WorkerContexts.h"
#include "handler/ops/signature/DetachedPair.h"
#include "handler/ops/signature/SignatureOperations.h"
#include "handler/ops/signature/SignatureTexts.h"
#include "handler/ops/signature/SigningSteps.h"
#include "handler/ops/signature/VerificationSteps.h"
#include "platform/OutputFile.h"
#include "platform/PrivateFolders.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

class SignTask final : public DetachedPairTask {
  public:
    SignTask(const std::vector<CsProfileContext>& contexts, int ruleIndex, ProfileSettings& profile,
             const fs::path& logFolder, const std::string& profileName, std::string ext,
             bool detached, bool add)
        : DetachedPairTask(logFolder, profileName, profile, ruleIndex),
          contexts_(contexts.at(static_cast<size_t>(Rule().ContextIndex))),
          settings_(SignSettingsAt(profile, CsProfileIndex(profile, Rule().ZCSProfile))),
          ext_(std::move(ext)),
          detached_(detached),
          add_(add) {}

  protected:
    uint32_t HandleFile(FileJob& job) override {
        if (add_) {
            return HandlePair(job);
        }
        // A detached signature is made of every file, whatever its name bears.
        const bool signedName = !detached_ && LastExtension(job.name) == ext_;
        const bool taken = TakeInput([&](InputGuard& input) {
            // Until the file has its temporary name, its records tell that step.
            job.message = input.RenameText(job);
            if (!input.SkipTemporaryName(job) || !input.CheckExists(job) || !input.ProbeFree(job) ||
                !input.RenameToTemporary(job)) {
                return false;
            }
            job.SetOutput(Rule().PathOut, job.name, signedName ? "" : "." + ext_);
            job.message = Message(job, job.input, "0");
            return input.ReadAttributes(job) && input.ProveExclusive(job);
        });
        if (!taken || !Namer().ResolveOutputConflict(job, DataCopyOf())) {
            return job.result;
        }
        job.message = Message(job, job.input, "0");

        // Checking what the file holds, signing and stamping run beside other files'.
        ConcurrentWork work(*this);
        // A file that already bears the extension may hold signatures to add to.
        uint32_t existing = 0;
        bool cosign = false;
        if (signedName) {
            const SignedInfo info = QuerySignedInfo(Context(), job.temporary);
            if (info.code != 0 && info.code != QCERT_E_NO_SIGNATURE) {
                return Fail(job, info.code, {},
                            Prefix() + FillPlaceholders(Text(SignatureText::GetSignedInformation),
                                                        {Quoted(job.input), SizeOf(job.temporary)}),
                            FormatCryptoErrorStack(Context()));
            }
            if (info.code == 0 && info.count > 0) {
                existing = info.count;
                cosign = info.Pkcs7();
                if (const uint32_t rc = VerifyExisting(job.temporary, {})) {
                    return Fail(job, rc, {},
                                Prefix() + FillPlaceholders(Text(SignatureText::VerifySignature),
                                                            {CsProfile(), Quoted(job.temporary),
                                                             SizeOf(job.temporary)}),
                                FormatCryptoErrorStack(Context()));
                }
            }
        }

        return SignAndFinish(
            job,
            [&](const fs::path& target) {
                const SignParams params = MakeSignParams(detached_, settings_);
                if (detached_) {
                    return QCERT_StrSignFile(Context(), &params, job.temporary.c_str(), nullptr,
                                             target.c_str());
                }
                return cosign ? QCERT_SignFile(Context(), &params, nullptr, job.temporary.c_str(),
                                               target.c_str())
                              : QCERT_SignFile(Context(), &params, job.temporary.c_str(), nullptr,
                                               target.c_str());
            },
            existing, job.input, job, work);
    }

    // Attached signatures of single files; a pair or a data copy is handled on one thread.
    size_t Workers(size_t wanted) override {
        return add_ || detached_ ? 1 : contexts_.Open(wanted, WorkerContexts::Chains::Checked);
    }

  private:
    using SignCall = std::function<uint32_t(const fs::path& target)>;

    // DSIG: the data file and its detached signature, handled together.
    uint32_t HandlePair(FileJob& job);

    // The data copy that goes with a detached signature.
    CompanionPaths DataCopyOf() const {
        if (!detached_) {
            return {};
        }
        const fs::path out = Rule().PathOut;
        return [out](const std::string& base, bool) { return std::vector<fs::path>{out / base}; };
    }

    std::string CsProfile() const { return platform::EscapeControls(Rule().ZCSProfile); }
    static std::string SizeOf(const fs::path& path) { return FileSizeText(path); }

    // The operation message; data names the signed file, whose temporary name gives the size.
    std::string Message(const FileJob& job, const fs::path& data,
                        const std::string& outputSize) const {
        fs::path temporary = data;
        temporary += "." + std::string(kTemporaryExtension);
        const SignatureText format =
            add_ ? SignatureText::AddDetachedSignMessage
                 : (detached_ ? SignatureText::DetachedSignMessage : SignatureText::SignMessage);
        return Prefix() +
               FillPlaceholders(Text(format), {CsProfile(), Quoted(data), FileSizeText(temporary),
                                               Quoted(job.output), outputSize});
    }

    // Verifies the signatures a file holds (a detached one over data); the library's code.
    uint32_t VerifyExisting(const fs::path& signatures, const fs::path& data) {
        VerifyParams params{};
        params.Flags =
            data.empty() ? QCERT_VERIFY_PKCS7 : QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED;
        OwnedVerifyResult result(Context());
        return data.empty() ? QCERT_VerifyFile(Context(), &params, nullptr, signatures.c_str(),
                                               nullptr, result.Out())
                            : QCERT_StrVerifyFile(Context(), &params, data.c_str(),
                                                  signatures.c_str(), nullptr, result.Out());
    }

    // Signs into job.output, then (detached) copies the data file beside it, and writes the
    // success record. With a time stamp the signature is made in a private temporary file and
    // stamped into the output, so that no unstamped signature ever shows under the output's
    // name. existing is the number of signatures before the new one (its index for the stamp);
    // named is the file the records name.
    uint32_t SignAndFinish(FileJob& job, const SignCall& sign, uint32_t existing,
                           const fs::path& named, FileJob& data, ConcurrentWork& work) {
        platform::OutputFile output;
        if (!Outputs().ReserveOutput(job, output)) {
            return job.result;
        }
        const fs::path target = output.WorkPath();
        if (settings_.AutoUseTSP == 0) {
            if (const uint32_t rc = sign(target)) {
                return Fail(job, rc, {}, Prefix(), FormatCryptoErrorStack(Context()));
            }
        } else {
            platform::TempFile unstamped;
            std::string detail;
            // The library creates its output itself and never replaces a file: only the name
            // is taken.
            if (const uint32_t rc = MakeTemporaryName(unstamped, detail)) {
                return Fail(job, rc, {}, Prefix() + detail);
            }
            if (const uint32_t rc = sign(unstamped.Path())) {
                return Fail(job, rc, {}, Prefix(), FormatCryptoErrorStack(Context()));
            }
            const TspStampRequest request = MakeStampRequest(existing);
            const std::string address = TspAddress(settings_.ServerTSP);
            if (const uint32_t rc =
                    QCERT_TspUrlStampPkcs7File(Context(), &request, address.c_str(),
                                               unstamped.Path().c_str(), target.c_str())) {
                const std::string stack = FormatCryptoErrorStack(Context());
                return Fail(job, rc, {},
                            Prefix() + FillPlaceholders(
                                           Text(SignatureText::SettingTsp),
                                           {LoggedAddress(settings_.ServerTSP), Quoted(named),
                                            FileSizeText(job.temporary), Quoted(job.output), "0"}),
                            stack);
            }
        }
        work.End();
        if (!detached_) {
            if (!Outputs().PublishOutput(job, output)) {
                return job.result;
            }
            return Succeed(job, Message(job, data.input, Outputs().OutputSizeText(job)));
        }
        // The signature and the data copy (the data file under a second name where one can be
        // made) appear together.
        const fs::path copyPath = Rule().PathOut / fs::path(job.outputName.base);
        const std::string copyDetail =
            Prefix() + FillPlaceholders(Text(SignatureText::CopingFile),
                                        {Quoted(data.input), FileSizeText(data.temporary),
                                         Quoted(copyPath), FileSizeText(copyPath)});
        platform::OutputFile copy;
        if (!Outputs().StageDataCopy(job, data, copy, copyPath, copyDetail)) {
            return job.result;
        }
        OutputSet set(Quoted(named));
        const std::string createDetail =
            Prefix() + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)});
        if (!Outputs().PublishSet(
                job, set, {{&output, job.output, createDetail}, {&copy, copyPath, copyDetail}})) {
            return job.result;
        }
        return Succeed(job, Message(job, data.input, Outputs().OutputSizeText(job)));
    }

    QCERT_CTX Context() const { return contexts_.At(Worker()); }

    WorkerContexts contexts_;
    SignSettings settings_;
    std::string ext_;
    bool detached_;
    bool add_;
};

uint32_t SignTask::HandlePair(FileJob& job) {
    const DetachedPair pair = PairOf(job.name, ext_);
    PairJobs jobs(NewJob(pair.signature), NewJob(pair.data), pair.signatureSelected);
    FileJob& signature = jobs.signature;
    FileJob& data = jobs.data;
    FileJob& selected = jobs.Selected();
    if (!TakePair(jobs, VanishedSignature::Recorded)) {
        return selected.result;
    }
    signature.SetOutput(Rule().PathOut, pair.data, "." + ext_);
    signature.message = Message(signature, data.input, "0");
    if (!Input().ReadAttributes(signature, signature) ||
        !Input().ProveExclusive(signature, signature) || !Input().ReadAttributes(signature, data) ||
        !Input().ProveExclusive(signature, data) ||
        !Namer().ResolveOutputConflict(signature, DataCopyOf())) {
        return signature.result;
    }
    signature.message = Message(signature, data.input, "0");

    const std::string signatureSize = FileSizeText(signature.temporary);
    const SignedInfo info = QuerySignedInfo(Context(), signature.temporary);
    const std::string getInfo =
        Prefix() + FillPlaceholders(Text(SignatureText::GetSignedInformation),
                                    {Quoted(signature.input), signatureSize});
    if (info.code != 0 || info.count == 0 || !info.Detached() || !info.Pkcs7()) {
        std::string stack = FormatCryptoErrorStack(Context());
        if (info.code != 0 || info.count == 0) {
            // A query that succeeds without a signature is no success either.
            return Fail(signature, info.code != 0 ? info.code : QCERT_E_NO_SIGNATURE,
                        Text(SignatureText::BadSignatureType), getInfo, stack);
        }
        const SignatureText kind =
            info.Detached() ? SignatureText::NotPkcs7 : SignatureText::AttachedInsteadOfDetached;
        return Fail(
            signature, kBadSignatureType, Text(SignatureText::BadSignatureType),
            getInfo + ". " + FillPlaceholders(Text(kind), {Quoted(signature.input), signatureSize}),
            stack);
    }
    if (const uint32_t rc = VerifyExisting(signature.temporary, data.temporary)) {
        return Fail(
            signature, rc, {},
            Prefix() + FillPlaceholders(Text(SignatureText::VerifyDetachedSignature),
                                        {CsProfile(), Quoted(signature.input), signatureSize,
                                         Quoted(data.input), FileSizeText(data.temporary)}),
            FormatCryptoErrorStack(Context()));
    }

    ConcurrentWork work(*this);
    return SignAndFinish(
        signature,
        [&](const fs::path& target) {
            const SignParams params = MakeSignParams(true, settings_);
            return QCERT_StrSignFile(Context(), &params, data.temporary.c_str(),
                                     signature.temporary.c_str(), target.c_str());
        },
        info.count, selected.input, data, work);
}

}  // namespace

uint32_t SignRuleFiles(const std::vector<std::string>& files,
                       const std::vector<CsProfileContext>& contexts, int ruleIndex,
                       ProfileSettings profile, fs::path logFolder, std::string profileName,
                       std::string ext, int detached, int add) {
    SignTask task(contexts, ruleIndex, profile, logFolder, profileName, std::move(ext),
                  detached != 0, add != 0);
    return task.Run(files);
}

}  // namespace daskel::handler
