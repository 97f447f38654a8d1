// DCCX: each selected file decrypted, unpacked, verified with its time stamps and the rule's
// signer lists, and stripped of its signatures, all in memory; the content (and, when the
// profile asks for it, a verification report) is written into the output folder.

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/ZipKit.h"
#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/common/types/WholeFile.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/encryption/EncryptionOperations.h"
#include "handler/ops/encryption/EncryptionTexts.h"
#include "handler/ops/signature/SignatureTexts.h"
#include "handler/ops/signature/VerificationSteps.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// Each file passes through a chain of memory blocks (encrypted, decrypted, unpacked, content), and
// each block is freed once the next step no longer reads it. Nothing is written for the content
// until decryption, time stamp checks, verification and the rule's own checks have passed, so a
// file that fails one of them leaves no content in the output folder. All library calls share
// context_, and unlike DecryptTask this class neither overrides Workers nor opens a
// ConcurrentWork.
class DecryptAndVerifyTask final : public RuleFileTask {
  public:
    // The base class is built before the members, which is what lets their initialisers call
    // Rule(). The context is found by the rule's ContextIndex, the verification settings by the
    // name of its CS profile. profile is taken by reference and extExt is kept as one, so both
    // must outlive the task.
    DecryptAndVerifyTask(const std::vector<CsProfileContext>& contexts, int ruleIndex,
                         ProfileSettings& profile, const fs::path& logFolder,
                         const std::string& profileName, std::string sigExt, std::string archiveExt,
                         std::string encExt, const std::vector<std::string>& extExt, bool report,
                         std::string reportExt)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex),
          context_(ContextAt(contexts, Rule().ContextIndex)),
          settings_(VerifySettingsAt(profile, CsProfileIndex(profile, Rule().ZCSProfile))),
          sigExt_(std::move(sigExt)),
          archiveExt_(std::move(archiveExt)),
          encExt_(std::move(encExt)),
          extExt_(extExt),
          report_(report),
          reportExt_(std::move(reportExt)) {}

  protected:
    // Returns the job's result code. Each step that fails returns at once through Fail, or returns
    // job.result when a helper has already reported the failure.
    uint32_t HandleFile(FileJob& job) override {
        // report.txt.p7s.zip.p7e and report.txt.p7s.p7e both give report.txt.
        std::string name =
            DecryptedName(job.name, encExt_, extExt_, Rule().ZipFile != 0 ? archiveExt_ : "");
        // The signature extension lies inside the other two, so it can be tested only after
        // DecryptedName has removed those. One is removed at most, and a name that ends otherwise
        // is left as it is.
        if (LastExtension(name) == sigExt_) {
            name = WithoutLastExtension(name);
        }
        // The name must stay a leading part of job.name, because the report suffix is cut from
        // job.name at its length. With the report extension html, report.txt.p7s.zip.p7e gives the
        // name report.txt (10 characters) and the suffix .p7s.zip.p7e.html.
        job.SetOutput(Rule().PathOut, name, "");
        // The report keeps what the output name left out of the selected name (.p7s.p7e).
        const std::string reportSuffix = job.name.substr(name.size()) + "." + reportExt_;
        job.message = Message(job, "0", "0");
        if (!Prepare(job, ReportOf(reportSuffix))) {
            return job.result;
        }
        // The text holds the size of job.temporary and the output path, so it is built again now
        // that Prepare has run. The report path below likewise takes its base name from the job
        // only after Prepare.
        job.message = Message(job, "0", "0");
        const fs::path report = Rule().PathOut / fs::path(job.outputName.base + reportSuffix);
        const std::string size = FileSizeText(job.temporary);

        HeapBlock encrypted;
        uint32_t step = 0;
        if (const uint32_t rc = ReadWholeFile(job.temporary, step, encrypted)) {
            return Fail(job, Input().ReadFailure(rc, step, job));
        }

        // The library allocates this block, so it is tied to the context, unlike the HeapBlocks
        // that hold the file as read and the unpacked content.
        LibraryBlock decrypted(context_);
        {
            // The inner scope ends the life of data together with the call. It is a mere view of
            // encrypted, which is released right after decrypting and would leave the view
            // dangling.
            DecryptParams params{};
            params.Flags = QCERT_DECRYPT_FLAGS;
            params.Parameter = QCERT_DECRYPT_PARAMETER;
            DecryptResult result{};
            const ::MemoryBlock data = LibraryView(encrypted);
            const uint32_t rc =
                QCERT_DecryptMem(context_, &params, &data, decrypted.Out(), &result);
            // The ciphertext is no longer needed whether or not the call succeeded. Releasing it
            // here keeps it from taking up memory beside the decrypted and unpacked copies.
            encrypted.Reset();
            // Comes before the test of rc, so that the failing path releases the result too.
            QCERT_FreeDecryptResult(context_, &result);
            if (rc != 0) {
                return Fail(job, rc, {},
                            Prefix() + FillPlaceholders(Text(EncryptionText::DecryptStep),
                                                        {CsProfile(), Quoted(job.input), size,
                                                         Quoted(job.output), "0"}),
                            FormatCryptoErrorStack(context_));
            }
        }

        // The signed file: the decrypted content itself, or what it holds packed.
        HeapBlock unpacked;
        // ZipFile 0 means the decrypted content is itself the signed file; any other value sends
        // it through Unpack.
        if (Rule().ZipFile != 0) {
            std::string description;
            const uint32_t rc = Unpack(decrypted, unpacked, description);
            // The unpacked content has a block of its own, so the archive can go at once, on
            // failure as well.
            decrypted.Reset();
            if (rc != 0) {
                return Fail(
                    job, rc, description,
                    Prefix() + WithArchiveRefusal(FillPlaceholders(
                                   Text(EncryptionText::Unarchiving), {Quoted(job.input), size})));
            }
        }
        // A view without ownership, into unpacked when the file was packed and into decrypted
        // otherwise. That block must stay untouched until QCERT_VerifyMem has returned.
        const ::MemoryBlock signedData =
            Rule().ZipFile != 0 ? LibraryView(unpacked) : decrypted.Get();

        // The number and kind of signatures are needed before verifying: the count goes into the
        // time stamp checks, the verify parameters and the final message.
        const SignedInfo info = QuerySignedInfo(context_, signedData);
        if (info.code != 0) {
            return Fail(
                job, info.code, {},
                Prefix() + FillPlaceholders(Text(SignatureText::GettingSignatureInformation),
                                            {Quoted(job.input), size}),
                FormatCryptoErrorStack(context_));
        }
        // A detached signature does not carry the content it signs, so there would be nothing to
        // write into the output folder.
        if (info.Detached()) {
            return Fail(job, kBadSignatureType, Text(SignatureText::BadSignatureType),
                        Prefix() +
                            FillPlaceholders(Text(SignatureText::GetSignedInformation),
                                             {Quoted(job.input), size}) +
                            ". " +
                            FillPlaceholders(Text(SignatureText::DetachedInsteadOfAttached),
                                             {Quoted(job.input), size}));
        }

        // Every check is listed, passed or not, when one of them fails.
        const TimestampChecks stamps =
            CheckSignatureTimestamps(context_, signedData, info.count, settings_);
        // Time stamps are checked while the signatures are still in place, as the stripped content
        // no longer has them. The job gets the code of the last failing check, and the records are
        // kept for later failures and for the report.
        if (stamps.failed) {
            return Fail(job, stamps.lastFailingCode, {},
                        Prefix() +
                            FillPlaceholders(Text(SignatureText::TspVerificationOfSignatures),
                                             {Quoted(job.input), size}) +
                            "\r\n\r\n" + FormatTimestampList(stamps.records),
                        FormatCryptoErrorStack(context_));
        }

        // Verified and stripped in one call; certificates of the signers are not copied into
        // the local store whatever the CS profile says.
        const bool pkcs7 = info.count != 0 && info.Pkcs7();
        // The PKCS7 flag is added to the strip flag only if there is at least one signature and
        // its format is PKCS7. With a count of 0 the strip flag stands alone.
        const VerifyParams params =
            MakeVerifyParams(QCERT_VERIFY_STRIP | (pkcs7 ? QCERT_VERIFY_PKCS7 : 0), info.count);
        // Holds the library's findings on the signers. It has to live past the verify call,
        // because both SignatureFailure and FinishVerification read it.
        OwnedVerifyResult result(context_);
        LibraryBlock content(context_);
        // The null argument is the place of separate content; here the signed data brings its own,
        // and the stripped content comes back in content.
        const uint32_t verified =
            QCERT_VerifyMem(context_, &params, nullptr, &signedData, content.Out(), result.Out());
        // One of the two blocks holds what signedData points to, and resetting both covers either
        // case. signedData must not be read from here on.
        decrypted.Reset();
        unpacked.Reset();
        if (verified != 0) {
            // The failure text is put together from result and the context's error stack, so it
            // must be complete before result is reset.
            const StepFailure failure =
                SignatureFailure(verified, result.Get(), stamps.records, Prefix(), context_);
            result.Reset();
            return Fail(job, failure);
        }
        platform::OutputFile reportFile;
        // Applies the rule's demands to signatures the library has already accepted. An empty path
        // stands for no report; otherwise the report goes into reportFile, which is not published
        // until the content has been written as well. A returned failure ends the job before the
        // content is written.
        if (auto failure = FinishVerification(Rule(), info.count, result, stamps.records, Prefix(),
                                              Quoted(job.input), Quoted(job.input), size,
                                              report_ ? report : fs::path(), reportFile)) {
            return Fail(job, *failure);
        }

        // With a report, the two appear together.
        platform::OutputFile output;
        StepFailure writeFailure;
        // A failure is described in writeFailure, which Fail then takes whole, code and texts
        // together.
        const uint32_t written = Outputs().WriteBlock(output, job.output, content.Get().Data,
                                                      content.Length(), writeFailure, report_);
        // The content is in the output file or the write has failed; neither case needs the block
        // any more.
        content.Reset();
        if (written != 0) {
            return Fail(job, writeFailure);
        }
        OutputSet set(Quoted(job.input));  // lives until the input is deleted
        // With a report, both files go through PublishSet, each with the detail text for its own
        // failure. Without one, the content is published alone. On false the job already carries
        // its result.
        if (report_) {
            if (!Outputs().PublishSet(job, set,
                                      {{&reportFile, report, ReportCreateDetail(report, Prefix())},
                                       {&output, job.output,
                                        Prefix() + FillPlaceholders(Msg(MessageId::CreateFile),
                                                                    {Quoted(job.output)})}})) {
                return job.result;
            }
        } else if (!Outputs().PublishOutput(job, output)) {
            return job.result;
        }
        // The message is built a third time, now with real numbers. For a file with two signatures
        // the first "0" becomes "2", and the second becomes the size of the output.
        return Succeed(job,
                       Message(job, std::to_string(info.count), Outputs().OutputSizeText(job)));
    }

  private:
    // Control characters in the profile's name are escaped, so that a line break in it cannot
    // split a log record.
    std::string CsProfile() const { return platform::EscapeControls(Rule().ZCSProfile); }

    // Both texts take the same six values in this order, so a change to the placeholders of one
    // must suit the other. Until the file is done, callers pass "0" for removed and outputSize.
    std::string Message(const FileJob& job, const std::string& removed,
                        const std::string& outputSize) const {
        const EncryptionText format = Rule().ZipFile != 0
                                          ? EncryptionText::DecryptUnarchiveAndVerify
                                          : EncryptionText::DecryptAndVerify;
        return Prefix() + FillPlaceholders(Text(format), {CsProfile(), Quoted(job.input),
                                                          FileSizeText(job.temporary), removed,
                                                          Quoted(job.output), outputSize});
    }

    // With the report switch on, an existing report is an occupied output name too.
    CompanionPaths ReportOf(const std::string& suffix) const {
        // Without a report there is no companion, and the output name is judged on its own.
        if (!report_) {
            return {};
        }
        const fs::path out = Rule().PathOut;
        // The folder and suffix are captured by value because the function is called after this
        // method has returned. For the base report.txt and the suffix .p7s.p7e.html it names
        // report.txt.p7s.p7e.html in the output folder.
        return [out, suffix](const std::string& base, bool) {
            return std::vector<fs::path>{out / (base + suffix)};
        };
    }

    // The one file of a ZIP archive (ZipFile 1) or the content of a GZIP stream (any other
    // value), bounded like a whole file.
    uint32_t Unpack(const LibraryBlock& archive, HeapBlock& unpacked, std::string& description) {
        // A view of the archive, length first. It is valid as long as the caller keeps the
        // decrypted block.
        const MemoryBlock data{archive.Length(), archive.Get().Data};
        if (Rule().ZipFile != 1) {
            return GunzipBuffer(data, unpacked, description);
        }
        uint32_t rc = 0;
        // A null reader leaves its reason in rc, and there is nothing to close.
        ZipReaderPtr reader = ZipReaderOpen(data.data, data.length, rc);
        if (!reader) {
            description = ZipResultText(rc);
            return rc;
        }
        rc = ExtractOnlyEntry(*reader, unpacked);
        // The reader can be closed before rc is looked at, since the entry has been copied into
        // unpacked. This way it is closed on every outcome of the extraction.
        ZipReaderClose(std::move(reader));
        // Two codes have wordings of their own; all other failures, running out of memory
        // included, are worded by ZipResultText.
        if (rc == kNotOneZipEntry) {
            description = SystemCodeText(kNotOneZipEntry);
        } else if (rc == kBadWholeFileSize) {
            description = Msg(MessageId::FileSizeMoreThan2GbOrZero);
        } else if (rc != 0) {
            description = ZipResultText(rc);
        }
        return rc;
    }

    // Inflates the archive's single entry into a new block. On failure unpacked holds no partial
    // content.
    static uint32_t ExtractOnlyEntry(ZipReader& reader, HeapBlock& unpacked) {
        ZipEntryInfo info;
        uint32_t rc = ZipReaderSetBaseDir(reader);
        if (rc == 0) {
            rc = ZipReaderGetOnlyEntry(reader, info);
        }
        if (rc != 0) {
            return rc;
        }
        // The stated size is checked against what the entry really holds while it inflates.
        if (info.uncompressedSize > kMaxWholeFile) {
            // The stated size is tested before memory is allocated, so a small archive cannot ask
            // for a block beyond the limit for whole files.
            return kBadWholeFileSize;
        }
        // The extra byte keeps the request above zero for an empty entry: a size of 0 allocates 1
        // byte, and Shorten then brings the length back to 0.
        if (!unpacked.Allocate(info.uncompressedSize + 1)) {
            return kZipNoMemory;
        }
        // Index 0 is right because ZipReaderGetOnlyEntry has succeeded, so the archive has exactly
        // one entry.
        rc = ZipReaderExtractToMemory(reader, 0, unpacked.Data(), info.uncompressedSize);
        unpacked.Shorten(info.uncompressedSize);
        if (rc != 0) {
            unpacked.Reset();
        }
        return rc;
    }

    // A handle copied from the caller's contexts. This class does not close it.
    QCERT_CTX context_;
    VerifySettings settings_;
    std::string sigExt_;
    std::string archiveExt_;
    std::string encExt_;
    // Refers to the caller's vector, which must live as long as the task.
    const std::vector<std::string>& extExt_;
    bool report_;
    std::string reportExt_;
};

}  // namespace

// Runs the task to its end within the call, so the references it holds to the parameters stay
// valid. profile is a copy, and changes the task makes to it do not reach the caller. Any report
// value other than 0 asks for a report.
uint32_t DecryptAndVerifyRuleFiles(const std::vector<std::string>& files,
                                   const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                   ProfileSettings profile, fs::path logFolder,
                                   std::string profileName, std::string sigExt,
                                   std::string archiveExt, std::string encExt,
                                   const std::vector<std::string>& extExt, int report,
                                   std::string verifyFileExt) {
    DecryptAndVerifyTask task(contexts, ruleIndex, profile, logFolder, profileName,
                              std::move(sigExt), std::move(archiveExt), std::move(encExt), extExt,
                              report != 0, std::move(verifyFileExt));
    return task.Run(files);
}

}  // namespace daskel::handler
