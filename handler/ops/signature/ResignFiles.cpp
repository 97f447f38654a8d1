// RESG: every signature of a file verified with the rule's CS profile and replaced by one new
// signature of its ResignProfile, attached or detached on either side. The signers are
// checked against the rule's signer lists before anything is signed or written, and the
// outputs appear only once all of them are complete.
#include <unistd.h>

#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/common/types/WholeFile.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/signature/ChunkedResign.h"
#include "handler/ops/signature/DetachedPair.h"
#include "handler/ops/signature/SignatureOperations.h"
#include "handler/ops/signature/SignatureTexts.h"
#include "handler/ops/signature/SigningSteps.h"
#include "handler/ops/signature/VerificationSteps.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// An attached input's base: the name without its last extension, unless its only dot is the
// first character.
std::string BaseOf(const std::string& name) {
    // report.pdf.p7m gives report.pdf, README stays README and .profile stays .profile, so the
    // base is empty only for an empty name.
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Handles the four combinations of attached or detached input and output. HandleFile takes the
// input (one file, or a pair), Resign checks and verifies it and makes the new signature in
// memory, and Finish stamps, stages and publishes the outputs. Only detached to detached streams
// the data through ResignInChunks; the other three hold the whole content in memory.
class ResignTask final : public DetachedPairTask {
  public:
    // The old signatures are checked with the context at ContextIndex and the settings of
    // ZCSProfile; the new one is made with the context at ResignContextIndex and the settings of
    // ResignProfile. Rule() can be used in these initializers because the base class is built
    // before the members.
    ResignTask(const std::vector<CsProfileContext>& contexts, int ruleIndex,
               ProfileSettings& profile, const fs::path& logFolder, const std::string& profileName,
               std::string sigExt, std::string dsigExt, std::string reportExt, uint32_t chunkSize)
        : DetachedPairTask(logFolder, profileName, profile, ruleIndex),
          verifyContext_(ContextAt(contexts, Rule().ContextIndex)),
          signContext_(ContextAt(contexts, Rule().ResignContextIndex)),
          verifySettings_(VerifySettingsAt(profile, CsProfileIndex(profile, Rule().ZCSProfile))),
          signSettings_(SignSettingsAt(profile, CsProfileIndex(profile, Rule().ResignProfile))),
          sigExt_(std::move(sigExt)),
          dsigExt_(std::move(dsigExt)),
          reportExt_(std::move(reportExt)),
          inDetached_(Rule().InFormatDet != 0),
          outDetached_(Rule().OutFormatDet != 0),
          report_(profile.VerifyResignFile != 0),
          chunkSize_(chunkSize) {}

  protected:
    uint32_t HandleFile(FileJob& job) override {
        // An attached input is a single file. The checks run left to right and stop at the first
        // refusal, so the file is renamed only after it has passed the others.
        if (!inDetached_) {
            job.message = Input().RenameText(job);
            if (!Input().SkipTemporaryName(job) || !Present(job) || !Input().ProbeFree(job) ||
                !Input().RenameToTemporary(job)) {
                return job.result;
            }
            // The one file holds both signatures and data, so the same job fills all three roles.
            return Resign(job, job, job, BaseOf(job.name), job.name);
        }
        const DetachedPair pair = PairOf(job.name, dsigExt_);
        // Both jobs are made afresh from the pair's names; job itself serves only for its name,
        // and for a pair that is not taken the selected one's result is returned.
        PairJobs jobs(NewJob(pair.signature), NewJob(pair.data), pair.signatureSelected);
        FileJob& selected = jobs.Selected();
        if (!TakePair(jobs, VanishedSignature::Unrecorded)) {
            return selected.result;
        }
        // The signature's job leads here even when the data file was the one selected; selected is
        // passed along just for the signer list record.
        return Resign(jobs.signature, jobs.data, selected, pair.data, pair.data + "." + sigExt_);
    }

  private:
    // A name gone since it was selected is recorded, except a detached signature's: its
    // data file took it along.
    bool Present(FileJob& job) {
        if (LastExtension(job.name) == dsigExt_ && !PairFilePresent(job.input)) {
            return false;
        }
        return Input().CheckExists(job);
    }

    // The arguments must follow the placeholders of the chosen text. Attached to attached has 7:
    // profile, input, its size, signature count, output, its size, new profile. A detached input
    // adds the data file and its size after the third, a detached output the copy and its size
    // after the count, so detached to detached has 11.
    std::string Message(const FileJob& job, const FileJob& data, const std::string& count,
                        const std::string& copySize, const std::string& signatureSize) const {
        const std::string cs = platform::EscapeControls(Rule().ZCSProfile);
        const std::string resign = platform::EscapeControls(Rule().ResignProfile);
        const std::string copy = Quoted(DataCopy(job));
        std::vector<std::string> args{cs, Quoted(job.input), FileSizeText(job.temporary)};
        if (inDetached_) {
            args.insert(args.end(), {Quoted(data.input), FileSizeText(data.temporary)});
        }
        args.push_back(count);
        if (outDetached_) {
            args.insert(args.end(), {copy, copySize});
        }
        args.insert(args.end(), {Quoted(job.output), signatureSize, resign});
        const SignatureText format = inDetached_
                                         ? (outDetached_ ? SignatureText::ResignDetachedToDetached
                                                         : SignatureText::ResignDetachedToAttached)
                                         : (outDetached_ ? SignatureText::ResignAttachedToDetached
                                                         : SignatureText::ResignAttachedToAttached);
        return Prefix() + FillPlaceholders(Text(format), args.data(), args.size());
    }

    // The path follows the output's base, so it must be asked for again after
    // ResolveOutputConflict rather than kept from before.
    fs::path DataCopy(const FileJob& job) const {
        return fs::path(Rule().PathOut) / fs::path(job.outputName.base);
    }
    fs::path ReportPath(const FileJob& job) const {
        return fs::path(Rule().PathOut) / fs::path(job.outputName.base + "." + reportExt_);
    }

    // The data copy (detached output) and, with the report switch on, the report take the
    // new signature's base too.
    CompanionPaths Companions() const {
        const fs::path out = Rule().PathOut;
        const bool copy = outDetached_;
        const bool report = report_;
        const std::string ext = "." + reportExt_;
        // Captures copies, so the function does not depend on the task. With a detached output and
        // a report extension of txt, base a.pdf gives out/a.pdf and out/a.pdf.txt; with an
        // attached output and no report the list is empty.
        return [out, copy, report, ext](const std::string& base, bool) {
            std::vector<fs::path> paths;
            if (copy) {
                paths.push_back(out / base);
            }
            if (report) {
                paths.push_back(out / (base + ext));
            }
            return paths;
        };
    }

    // job holds the signatures (the signed input, or the detached signature with data as its
    // partner); base names the outputs, attachedName the new signed file of an attached
    // output.
    uint32_t Resign(FileJob& job, FileJob& data, const FileJob& selected, const std::string& base,
                    const std::string& attachedName);

    uint32_t Finish(FileJob& job, FileJob& data, uint32_t count, LibraryBlock& newSignature,
                    const ::MemoryBlock& content, platform::OutputFile& copy, bool copyWritten,
                    const OwnedVerifyResult& result, const TimestampChecks& stamps,
                    const std::string& signedFileSize);

    QCERT_CTX verifyContext_;
    QCERT_CTX signContext_;
    VerifySettings verifySettings_;
    SignSettings signSettings_;
    std::string sigExt_;
    std::string dsigExt_;
    std::string reportExt_;
    bool inDetached_;
    bool outDetached_;
    bool report_;
    uint32_t chunkSize_;
};

// The order matters: outputs are named, the signatures read and their kind checked, time stamps
// checked, the signatures verified, the signers compared with the lists, and only then is anything
// published. A failing step ends the file there.
uint32_t ResignTask::Resign(FileJob& job, FileJob& data, const FileJob& selected,
                            const std::string& base, const std::string& attachedName) {
    if (outDetached_) {
        job.SetOutput(Rule().PathOut, base, "." + dsigExt_);
    } else if (inDetached_) {
        job.SetOutput(Rule().PathOut, base, "." + sigExt_);
    } else {
        // The signed file keeps the input's name; one free in its place is X.SigExt.
        job.SetOutput(Rule().PathOut, base, attachedName.substr(base.size()), "." + sigExt_);
    }
    // Set before the checks so that their failure records have a text; count and sizes are not
    // known yet and stand as 0.
    job.message = Message(job, data, "0", "0", "0");
    // The data file of a detached input passes the same checks as the signature, with job passed
    // along because its result is the one returned. The output name is settled last, together with
    // its companions, so that the whole set shares one base.
    if (!Input().ReadAttributes(job, job) || !Input().ProveExclusive(job, job) ||
        (inDetached_ &&
         (!Input().ReadAttributes(job, data) || !Input().ProveExclusive(job, data))) ||
        !Namer().ResolveOutputConflict(job, Companions())) {
        return job.result;
    }
    job.message = Message(job, data, "0", "0", "0");
    const std::string cs = platform::EscapeControls(Rule().ZCSProfile);
    const std::string signatureSize = FileSizeText(job.temporary);
    const std::string dataSize = FileSizeText(data.temporary);
    const bool chunked = inDetached_ && outDetached_;

    // The signatures, and the data of a detached input that is signed from memory.
    HeapBlock signatures;
    HeapBlock dataBlock;
    uint32_t step = 0;
    // Only the data is streamed in the chunked case; the signature is still read whole. step tells
    // ReadFailure where the reading stopped.
    if (const uint32_t rc = ReadWholeFile(job.temporary, step, signatures)) {
        return Fail(job, Input().ReadFailure(rc, step, job));
    }
    const uint32_t signaturesLength = static_cast<uint32_t>(signatures.Size());
    if (inDetached_ && !chunked) {
        if (const uint32_t rc = ReadWholeFile(data.temporary, step, dataBlock)) {
            return Fail(job, Input().ReadFailure(rc, step, data));
        }
    }

    const SignedInfo info = QuerySignedInfo(verifyContext_, LibraryView(signatures));
    const bool kindOk = info.Pkcs7() && info.Detached() == inDetached_;
    // Three ways to fail, told apart below. A query error keeps the library's code, a count of 0
    // becomes QCERT_E_NO_SIGNATURE, and signatures of the wrong kind become kBadSignatureType, for
    // example 2 attached signatures where the rule expects detached ones.
    if (info.code != 0 || info.count == 0 || !kindOk) {
        std::string detail =
            Prefix() + FillPlaceholders(Text(SignatureText::GetSignedInformationResign),
                                        {Quoted(job.input), signatureSize});
        uint32_t code = info.code != 0 ? info.code : QCERT_E_NO_SIGNATURE;
        std::string description;
        if (info.code == 0 && info.count != 0) {
            // A query that succeeds without a signature is no success either.
            const SignatureText kind = !info.Pkcs7() ? SignatureText::NotPkcs7
                                       : inDetached_ ? SignatureText::AttachedInsteadOfDetached
                                                     : SignatureText::DetachedInsteadOfAttached;
            detail += ". " + FillPlaceholders(Text(kind), {Quoted(job.input), signatureSize});
            code = kBadSignatureType;
            description = Text(SignatureText::BadSignatureType);
        }
        return Fail(job, code, description, detail, FormatCryptoErrorStack(verifyContext_));
    }

    // Checked before the signatures themselves. The records are kept, since a verification failure
    // and the report both use them later.
    const TimestampChecks stamps = CheckSignatureTimestamps(verifyContext_, LibraryView(signatures),
                                                            info.count, verifySettings_);
    const std::string stampHead =
        Prefix() +
        (inDetached_
             ? FillPlaceholders(Text(SignatureText::TspVerificationOfDetached),
                                {Quoted(data.input), dataSize, Quoted(job.input), signatureSize})
             : FillPlaceholders(Text(SignatureText::TspVerificationOfSignatures),
                                {Quoted(job.input), signatureSize}));
    if (auto failure = TimestampFailure(stamps, stampHead, verifyContext_)) {
        return Fail(job, *failure);
    }

    // A detached input gives PKCS7 and DETACHED; an attached one gives PKCS7 and STRIP, the
    // content then being delivered in stripped to be signed or copied out.
    uint32_t verifyFlags = QCERT_VERIFY_PKCS7 | (inDetached_ ? QCERT_VERIFY_DETACHED : 0);
    if (verifySettings_.NotCopyToLocal != 0) {
        verifyFlags |= QCERT_VERIFY_NO_COPY_TO_LOCAL;
    }
    if (!inDetached_) {
        verifyFlags |= QCERT_VERIFY_STRIP;
    }
    const VerifyParams verifyParams = MakeVerifyParams(verifyFlags, inDetached_ ? 0 : info.count);
    const SignParams signParams = MakeSignParams(outDetached_, signSettings_);

    // Verified: in chunks while the data is copied and signed anew, or whole in memory.
    OwnedVerifyResult result(verifyContext_);
    // Each holder is tied to the context whose calls fill it: the new signature to the signing
    // one, the result and the stripped content to the verifying one.
    LibraryBlock newSignature(signContext_);
    LibraryBlock stripped(verifyContext_);
    platform::OutputFile copy;
    if (chunked) {
        ChunkedResignJob chunks;
        chunks.verifyContext = verifyContext_;
        chunks.signContext = signContext_;
        chunks.verifyParams = verifyParams;
        chunks.signParams = signParams;
        chunks.verifyProfile = cs;
        chunks.signProfile = platform::EscapeControls(Rule().ResignProfile);
        chunks.prefix = Prefix();
        chunks.signature = &job;
        chunks.data = &data;
        chunks.dataCopy = DataCopy(job);
        chunks.newSignature = job.output;
        chunks.chunkSize = chunkSize_;
        // When this succeeds the copy is staged and the new signature is in memory; the signer
        // check, the stamp and the publishing still follow.
        if (auto failure = ResignInChunks(chunks, signatures, copy, newSignature, result)) {
            result.Reset();
            return Fail(job, *failure);
        }
    } else {
        const ::MemoryBlock signaturesView = LibraryView(signatures);
        const ::MemoryBlock dataView = LibraryView(dataBlock);
        const uint32_t rc =
            QCERT_VerifyMem(verifyContext_, &verifyParams, inDetached_ ? &dataView : nullptr,
                            &signaturesView, stripped.Out(), result.Out());
        // Freed at once, as for an attached input this is the whole signed file, content included.
        // signaturesView is not to be used after this.
        signatures.Reset();
        if (inDetached_) {
            stripped.Reset();  // a detached verification has no content to give
        }
        if (rc != 0) {
            const std::string head =
                Prefix() + (inDetached_
                                ? FillPlaceholders(Text(SignatureText::VerifyDetachedSignature),
                                                   {cs, Quoted(job.input), signatureSize,
                                                    Quoted(data.input), dataSize})
                                : FillPlaceholders(Text(SignatureText::VerifySignature),
                                                   {cs, Quoted(job.input), signatureSize}));
            // Built before result is released, because the failure is drawn from it.
            const StepFailure failure =
                SignatureFailure(rc, result.Get(), stamps.records, head, verifyContext_);
            result.Reset();
            return Fail(job, failure);
        }
    }

    // Who signed is known now: a file of a signer outside the lists is neither signed anew
    // nor copied out.
    if (auto failure = SignerListFailure(Rule().SignerLists, result.Get(), Prefix(),
                                         Quoted(selected.input), signatureSize)) {
        result.Reset();
        copy.Discard();
        return Fail(job, *failure);
    }

    // Only a view: dataBlock or stripped owns the bytes and must stay alive until Finish returns.
    // The chunked case does not use it, its copy being written already.
    const ::MemoryBlock content = inDetached_ ? LibraryView(dataBlock) : stripped.Get();
    const std::string signedFileSize = FileSizeText(inDetached_ ? data.temporary : job.temporary);
    if (!chunked) {
        const FileJob& signedFile = inDetached_ ? data : job;
        const auto signText = [&](SignatureText id) {
            return Prefix() +
                   FillPlaceholders(Text(id), {platform::EscapeControls(Rule().ResignProfile),
                                               Quoted(signedFile.input), signedFileSize,
                                               Quoted(job.output), "0"});
        };
        uint32_t rc = 0;
        // Names the step under way, so that the record tells which call went wrong: if the update
        // fails, the final call is skipped and failed stays UpdateSignStream.
        SignatureText failed = SignatureText::CreateSignature;
        if (!outDetached_) {
            const ::MemoryBlock none{};
            rc = QCERT_SignMem(signContext_, &signParams, &content, &none, newSignature.Out());
        } else {
            // One chunk: the whole content.
            QCERT_STREAM stream = nullptr;
            const ::MemoryBlock none{};
            failed = SignatureText::InitSignStream;
            rc = QCERT_StrSignInitMem(signContext_, &signParams, &none, &stream);
            if (rc == 0) {
                failed = SignatureText::UpdateSignStream;
                rc = QCERT_StrSignUpdateMem(signContext_, &signParams, &stream, &content);
            }
            if (rc == 0) {
                failed = SignatureText::FinalSignStream;
                rc = QCERT_StrSignFinalMem(signContext_, &signParams, &stream, newSignature.Out());
            }
        }
        if (rc != 0) {
            result.Reset();
            return Fail(job, rc, {}, signText(failed), FormatCryptoErrorStack(signContext_));
        }
    }
    // The last argument is the size named if stamping fails: the data file's when chunked, empty
    // for detached to attached, else the length of the signed input as it was read.
    return Finish(job, data, info.count, newSignature, content, copy, chunked, result, stamps,
                  inDetached_ ? (chunked ? signedFileSize : std::string())
                              : std::to_string(signaturesLength));
}

// Enters with a verified input and one new signature in memory. Stamping and writing come before
// publishing, so a failure up to there makes no output appear.
uint32_t ResignTask::Finish(FileJob& job, FileJob& data, uint32_t count, LibraryBlock& newSignature,
                            const ::MemoryBlock& content, platform::OutputFile& copy,
                            bool copyWritten, const OwnedVerifyResult& result,
                            const TimestampChecks& stamps, const std::string& stampedSize) {
    // The stamp goes on the new signature, the only one.
    if (signSettings_.AutoUseTSP != 0) {
        // Done before WriteBlock, so that the file written carries the stamp.
        if (const uint32_t rc = StampSignedMemory(signContext_, signSettings_, 0, newSignature)) {
            const std::string stack = FormatCryptoErrorStack(signContext_);
            copy.Discard();
            // Detached to detached is recorded under the data file's name, the other cases under
            // that of the job holding the signatures.
            const FileJob& named = inDetached_ && outDetached_ ? data : job;
            return Fail(job, rc, {},
                        Prefix() + FillPlaceholders(
                                       Text(SignatureText::SettingTsp),
                                       {LoggedAddress(TspAddress(signSettings_.ServerTSP)),
                                        Quoted(named.input), stampedSize, Quoted(job.output), "0"}),
                        stack);
        }
    }

    // Every output is written under a hidden name first; they appear together at the end.
    const bool several = outDetached_ || report_;
    platform::OutputFile signatureFile;
    StepFailure failure;
    if (Outputs().WriteBlock(signatureFile, job.output, newSignature.Get().Data,
                             newSignature.Length(), failure, several) != 0) {
        copy.Discard();
        return Fail(job, failure);
    }
    newSignature.Reset();
    const fs::path dataCopy = DataCopy(job);
    // Holds only for attached to detached: the chunked step has already written its copy, and an
    // attached output has none. content is then what the verification stripped out of the input.
    if (outDetached_ && !copyWritten &&
        Outputs().WriteBlock(copy, dataCopy, content.Data, content.Length, failure, true) != 0) {
        return Fail(job, failure);
    }
    const fs::path report = ReportPath(job);
    platform::OutputFile reportFile;
    if (report_) {
        if (auto reportFailure =
                ReportFailure(report, result.Get(), stamps.records, Prefix(), reportFile)) {
            return Fail(job, *reportFailure);
        }
    }
    OutputSet set(Quoted(job.input));  // lives until the input is deleted
    if (!several) {
        if (!Outputs().PublishOutput(job, signatureFile)) {
            return job.result;
        }
    } else {
        const auto createDetail = [&](const fs::path& path) {
            return Prefix() + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(path)});
        };
        // The entries point at the local OutputFile objects, which must outlive PublishSet. The
        // order is data copy, signature, report, each with the text for a failure to create it.
        std::vector<StagedOutput> outputs;
        if (outDetached_) {
            outputs.push_back({&copy, dataCopy, createDetail(dataCopy)});
        }
        outputs.push_back({&signatureFile, job.output, createDetail(job.output)});
        if (report_) {
            outputs.push_back({&reportFile, report, ReportCreateDetail(report, Prefix())});
        }
        if (!Outputs().PublishSet(job, set, outputs)) {
            return job.result;
        }
    }
    // The copy can be measured under its final name only after publishing. Without a detached
    // output the empty text is never shown, as Message leaves that argument out.
    const std::string copySize = outDetached_ ? FileSizeText(dataCopy) : std::string();
    return Succeed(
        job, Message(job, data, std::to_string(count), copySize, Outputs().OutputSizeText(job)));
}

}  // namespace

// The task gets a reference to profile, which as a parameter of this call outlives it. chunkSize
// matters only for detached to detached, and since each read is also capped at kResignSliceSize,
// values above 1048576 change nothing.
uint32_t ResignRuleFilesInChunks(const std::vector<std::string>& files,
                                 const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                 ProfileSettings profile, fs::path logFolder,
                                 std::string profileName, std::string sigExt, std::string dsigExt,
                                 std::string reportExt, uint32_t chunkSize) {
    ResignTask task(contexts, ruleIndex, profile, logFolder, profileName, std::move(sigExt),
                    std::move(dsigExt), std::move(reportExt), chunkSize);
    return task.Run(files);
}

uint32_t ResignRuleFiles(const std::vector<std::string>& files,
                         const std::vector<CsProfileContext>& contexts, int ruleIndex,
                         ProfileSettings profile, fs::path logFolder, std::string profileName,
                         std::string sigExt, std::string dsigExt, std::string reportExt) {
    return ResignRuleFilesInChunks(files, contexts, ruleIndex, std::move(profile),
                                   std::move(logFolder), std::move(profileName), std::move(sigExt),
                                   std::move(dsigExt), std::move(reportExt), kResignChunkSize);
}

}  // namespace daskel::handler
