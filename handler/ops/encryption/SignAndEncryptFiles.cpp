// SGEN: each selected file signed (or given one more signature when it already holds
// attached ones), optionally time-stamped and packed, and encrypted for the rule's
// recipients, all in memory; only the encrypted file is written.
#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/ZipEntryName.h"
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
#include "handler/ops/signature/SigningSteps.h"
#include "handler/ops/signature/VerificationSteps.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

class SignAndEncryptTask final : public RuleFileTask {
  public:
    SignAndEncryptTask(const std::vector<CsProfileContext>& contexts, int ruleIndex,
                       ProfileSettings& profile, const fs::path& logFolder,
                       const std::string& profileName, std::string sigExt, std::string archiveExt,
                       std::string encExt, const CertificateEntry* certificates,
                       uint32_t certificateCount)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex),
          context_(ContextAt(contexts, Rule().ContextIndex)),
          settings_(SignSettingsAt(profile, CsProfileIndex(profile, Rule().ZCSProfile))),
          sigExt_(std::move(sigExt)),
          archiveExt_(std::move(archiveExt)),
          encExt_(std::move(encExt)),
          certificates_(certificates),
          certificateCount_(certificateCount) {}

  protected:
    uint32_t HandleFile(FileJob& job) override {
        // report.txt gives report.txt.p7s[.zip].p7e, report.txt.p7s gives report.txt.p7s.p7e.
        const bool signedName = LastExtension(job.name) == sigExt_;
        const std::string signedSuffix = signedName ? "" : "." + sigExt_;
        std::string suffix = signedSuffix;
        if (Rule().ZipFile != 0 && !archiveExt_.empty()) {
            suffix += "." + archiveExt_;
        }
        suffix += "." + encExt_;
        job.SetOutput(Rule().PathOut, job.name, suffix);
        const std::string entryName = job.name + signedSuffix;
        job.message = Message(job, "0", "0", "0");
        if (!Prepare(job)) {
            return job.result;
        }
        // A name that may not be stored is refused before a signature and a time stamp are
        // spent on it.
        if (Rule().ZipFile != 0 && !CheckStorableName(entryName)) {
            const uint32_t rc = Rule().ZipFile == 1 ? kZipBadArguments : kArcArchivedWriteFailed;
            return Fail(job, PackingRefused(job, rc, PackingFailureText(rc)));
        }
        job.message = Message(job, "0", "0", "0");
        const std::string size = FileSizeText(job.temporary);

        // A file named as signed may already hold attached signatures: one more is added.
        uint32_t existing = 0;
        bool cosign = false;
        if (signedName) {
            const SignedInfo info = QuerySignedInfo(context_, job.temporary);
            const std::string getInfo =
                Prefix() + FillPlaceholders(Text(SignatureText::GetSignedInformation),
                                            {Quoted(job.input), size});
            if (info.code != 0 && info.code != QCERT_E_NO_SIGNATURE) {
                return Fail(job, info.code, {}, getInfo, FormatCryptoErrorStack(context_));
            }
            if (info.Detached()) {
                return Fail(job, kBadSignatureType, Text(SignatureText::BadSignatureType),
                            getInfo + ". " +
                                FillPlaceholders(Text(SignatureText::DetachedInsteadOfAttached),
                                                 {Quoted(job.input), size}),
                            FormatCryptoErrorStack(context_));
            }
            if (info.code == 0 && info.count != 0 && info.Pkcs7()) {
                existing = info.count;
                cosign = true;
            }
        }

        HeapBlock content;
        uint32_t step = 0;
        if (const uint32_t rc = ReadWholeFile(job.temporary, step, content)) {
            return Fail(job, Input().ReadFailure(rc, step, job));
        }

        // Signed: the content is released at once, whatever the result.
        LibraryBlock current(context_);
        {
            const SignParams params = MakeSignParams(false, settings_);
            const ::MemoryBlock data = LibraryView(content);
            const ::MemoryBlock none{};
            const uint32_t rc = QCERT_SignMem(context_, &params, cosign ? &none : &data,
                                              cosign ? &data : &none, current.Out());
            content.Reset();
            if (rc != 0) {
                return Fail(job, rc, {},
                            Prefix() + FillPlaceholders(Text(SignatureText::CreateSignature),
                                                        {CsProfile(), Quoted(job.input), size,
                                                         Quoted(job.output), "0"}),
                            FormatCryptoErrorStack(context_));
            }
        }

        // The new signature is the last one: its index is the number there were before.
        if (settings_.AutoUseTSP != 0) {
            if (const uint32_t rc = StampSignedMemory(context_, settings_, existing, current)) {
                return Fail(
                    job, rc, {},
                    Prefix() + FillPlaceholders(Text(SignatureText::SettingTsp),
                                                {LoggedAddress(settings_.ServerTSP),
                                                 Quoted(job.input), size, Quoted(job.output), "0"}),
                    FormatCryptoErrorStack(context_));
            }
        }

        // Packed: the signed file is released as soon as the archive holds it.
        HeapBlock archive;
        if (Rule().ZipFile != 0) {
            if (auto failure = Pack(job, entryName, current, archive)) {
                return Fail(job, *failure);
            }
        }

        LibraryBlock encrypted(context_);
        {
            EncryptParams params{};
            params.CertificateCount = certificateCount_;
            params.Certificates = certificates_;
            const ::MemoryBlock plain = Rule().ZipFile != 0 ? LibraryView(archive) : current.Get();
            const uint32_t rc = QCERT_EncryptMem(context_, &params, &plain, encrypted.Out());
            current.Reset();
            archive.Reset();
            if (rc != 0) {
                return Fail(job, rc, {},
                            Prefix() + FillPlaceholders(Text(EncryptionText::EncryptStep),
                                                        {CsProfile(), Quoted(job.input), size,
                                                         Quoted(job.output), "0", "0", "0"}),
                            FormatCryptoErrorStack(context_));
            }
        }

        // Written unnamed and given its name once the input is proved unchanged.
        platform::OutputFile output;
        StepFailure failure;
        const uint32_t written = Outputs().WriteBlock(output, job.output, encrypted.Get().Data,
                                                      encrypted.Length(), failure);
        encrypted.Reset();
        if (written != 0) {
            return Fail(job, failure);
        }
        if (!Outputs().PublishOutput(job, output)) {
            return job.result;
        }
        return Succeed(job, Message(job, Outputs().OutputSizeText(job),
                                    std::to_string(Rule().Recipients.size()),
                                    std::to_string(certificateCount_)));
    }

  private:
    std::string CsProfile() const { return platform::EscapeControls(Rule().ZCSProfile); }

    std::string Message(const FileJob& job, const std::string& outputSize,
                        const std::string& recipients, const std::string& certificates) const {
        const EncryptionText format = Rule().ZipFile != 0 ? EncryptionText::SignArchiveAndEncrypt
                                                          : EncryptionText::SignAndEncrypt;
        return Prefix() +
               FillPlaceholders(Text(format),
                                {CsProfile(), Quoted(job.input), FileSizeText(job.temporary),
                                 Quoted(job.output), outputSize, recipients, certificates});
    }

    // The signed file as the one entry of a ZIP archive (ZipFile 1) or as a GZIP stream
    // naming it (any other value); the signed file is released either way.
    std::optional<StepFailure> Pack(const FileJob& job, const std::string& entryName,
                                    LibraryBlock& signedFile, HeapBlock& archive) {
        uint32_t rc = 0;
        std::string description;
        if (Rule().ZipFile != 1) {
            const MemoryBlock data{signedFile.Length(), signedFile.Get().Data};
            rc = GzipBuffer(data, archive, entryName, description);
        } else {
            // A buffer of fixed size that any archive of the entry fits into.
            if (!archive.Allocate(ZipWriterCapacityFor(signedFile.Length(), entryName))) {
                signedFile.Reset();
                return StepFailure{
                    kErrorNotEnoughMemory, {}, Prefix() + Msg(MessageId::MemoryAllocation), {}};
            }
            rc = Zip(entryName, signedFile, archive);
            if (rc != 0) {
                description = ZipResultText(rc);
            }
        }
        signedFile.Reset();
        if (rc != 0) {
            archive.Reset();
            return PackingRefused(job, rc, std::move(description));
        }
        return std::nullopt;
    }

    // The description the packing of this rule's form gives a code.
    std::string PackingFailureText(uint32_t rc) const {
        std::string description;
        if (Rule().ZipFile == 1) {
            description = ZipResultText(rc);
        } else {
            SetErrorIfEmpty(description, rc);
        }
        return description;
    }

    // A packing that failed, or a name that may not be stored, which says why.
    StepFailure PackingRefused(const FileJob& job, uint32_t rc, std::string description) const {
        return StepFailure{rc,
                           std::move(description),
                           Prefix() + WithArchiveRefusal(FillPlaceholders(
                                          Text(EncryptionText::Archiving),
                                          {Quoted(job.input), FileSizeText(job.temporary)})),
                           {}};
    }

    // The archive is written into the buffer, which never grows; it is then as long as the
    // archive.
    static uint32_t Zip(const std::string& entryName, const LibraryBlock& signedFile,
                        HeapBlock& archive) {
        ZipWriterPtr writer = ZipWriterCreate(archive.Data(), archive.Size());
        if (!writer) {
            return kZipCannotOpen;
        }
        uint32_t rc =
            ZipWriterAddEntry(*writer, entryName, signedFile.Get().Data, signedFile.Length());
        if (rc == 0) {
            rc = ZipWriterFinish(*writer);
        }
        const uint64_t length = ZipWriterLength(*writer);
        ZipWriterClose(std::move(writer));
        if (rc == 0) {
            archive.Shorten(length);
        }
        return rc;
    }

    QCERT_CTX context_;
    SignSettings settings_;
    std::string sigExt_;
    std::string archiveExt_;
    std::string encExt_;
    const CertificateEntry* certificates_;
    uint32_t certificateCount_;
};

}  // namespace

uint32_t SignAndEncryptRuleFiles(const std::vector<std::string>& files,
                                 const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                 ProfileSettings profile, fs::path logFolder,
                                 std::string profileName, std::string sigExt,
                                 std::string archiveExt, std::string encExt,
                                 const CertificateEntry* certificates, uint32_t certificateCount) {
    SignAndEncryptTask task(contexts, ruleIndex, profile, logFolder, profileName, std::move(sigExt),
                            std::move(archiveExt), std::move(encExt), certificates,
                            certificateCount);
    return task.Run(files);
}

}  // namespace daskel::handler
