// DECR and LDEC: each selected file decrypted into the output folder under its name without
// the encryption (or a further) extension, optionally unpacked from a one-entry ZIP archive
// or a GZIP file.
#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/ZipKit.h"
#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/TemporaryFile.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/WorkerContexts.h"
#include "handler/ops/encryption/EncryptionOperations.h"
#include "handler/ops/encryption/EncryptionTexts.h"
#include "platform/OutputFile.h"
#include "platform/PrivateFolders.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// Works from file to file: the library reads job.temporary and writes to a path, either the
// output's hidden one or, when unpacking, a temporary archive that is then expanded into the
// output. Several files can be in work at once, so the context is chosen per worker, and the
// members HandleFile reads are not changed by it.
class DecryptTask final : public RuleFileTask {
  public:
    // contexts_ is built on the rule's entry in contexts and keeps a reference to it, so that
    // vector must outlive the task, as must extExt.
    DecryptTask(const std::vector<CsProfileContext>& contexts, int ruleIndex,
                ProfileSettings& profile, const fs::path& logFolder, const std::string& profileName,
                std::string encExt, std::string archiveExt, const std::vector<std::string>& extExt,
                bool stream)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex),
          contexts_(contexts.at(Rule().ContextIndex)),
          encExt_(std::move(encExt)),
          archiveExt_(std::move(archiveExt)),
          extExt_(extExt),
          stream_(stream) {}

  protected:
    uint32_t HandleFile(FileJob& job) override {
        // The archive extension is passed only if the rule unpacks. With ZipFile 0, a.zip.p7e
        // becomes a.zip, as the output is still an archive; with ZipFile 1 it becomes a.
        job.SetOutput(Rule().PathOut,
                      DecryptedName(job.name, encExt_, extExt_, Unpacks() ? archiveExt_ : ""), "");
        job.message = Message(job, "0");
        if (!Prepare(job)) {
            return job.result;
        }
        job.message = Message(job, "0");

        // Decrypting and unpacking run beside other files'.
        ConcurrentWork work(*this);
        // The same context must serve the call, the release of its result and the reading of its
        // error stack, or a failure would be reported with another thread's errors.
        const QCERT_CTX context = contexts_.At(Worker());
        // Written under a hidden name (the library writes by name), or unnamed by the unpacking,
        // and given its own name once the input is proved unchanged.
        platform::OutputFile output;
        if (!(Unpacks() ? Outputs().CreateOutput(job, output)
                        : Outputs().ReserveOutput(job, output))) {
            return job.result;
        }
        // Unpacking decrypts into the temporary archive first.
        platform::TempFile archive;
        // Without unpacking, the library writes straight to the output's working path; otherwise
        // this is replaced by the archive's path.
        fs::path decrypted = output.WorkPath();
        if (Unpacks()) {
            // The library writes a new file and never replaces one: only the name is taken.
            std::string detail;
            if (const uint32_t rc = MakeTemporaryName(archive, detail)) {
                return Fail(job, rc, {}, Prefix() + detail);
            }
            decrypted = archive.Path();
        }

        DecryptParams params{};
        params.Parameter = QCERT_DECRYPT_PARAMETER;
        DecryptResult result{};
        params.Flags = QCERT_DECRYPT_FLAGS;
        // The two calls take the same arguments and differ only in the stream form. stream_ is
        // fixed for the whole run, so all files of a rule go the same way.
        const uint32_t rc = stream_ ? QCERT_StrDecryptFile(context, &params, job.temporary.c_str(),
                                                           decrypted.c_str(), &result)
                                    : QCERT_DecryptFile(context, &params, job.temporary.c_str(),
                                                        decrypted.c_str(), &result);
        QCERT_FreeDecryptResult(context, &result);
        if (rc != 0) {
            // The stack is read first, directly after the failed call. The archive is then removed
            // because the call may have left part of it behind.
            const std::string stack = FormatCryptoErrorStack(context);
            archive.Remove();
            return Fail(job, rc, {}, Prefix(), stack);
        }

        if (Unpacks()) {
            std::string description;
            uint32_t unpacked = Unpack(archive, output, description);
            // The archive holds decrypted data, so it is removed as soon as it has been read,
            // before the outcome is examined.
            archive.Remove();
            if (unpacked != 0) {
                // A disk that is full or failing says so rather than the unpacking's code.
                unpacked = ArchiveFailure(unpacked, description);
                return Fail(job, unpacked, description,
                            Prefix() + WithArchiveRefusal(UnarchivingDetail(job)));
            }
        }
        // Publishing the output and reporting success come after the concurrent part has ended.
        work.End();
        if (!Outputs().PublishOutput(job, output)) {
            return job.result;
        }
        return Succeed(job, Message(job, Outputs().OutputSizeText(job)));
    }

    // No recipients are passed, as decrypting has none; a GOST key of the CS profile itself still
    // limits the run to one context. Worker() must stay below the returned count, because At
    // throws std::out_of_range beyond it.
    size_t Workers(size_t wanted) override {
        return contexts_.Open(wanted, WorkerContexts::Chains::Unchecked);
    }

  private:
    bool Unpacks() const { return Rule().ZipFile != 0; }

    // Two choices, stream or not and unpacking or not, give four texts. They share one order of
    // values: profile, input, its size, output, output size.
    std::string Message(const FileJob& job, const std::string& outputSize) const {
        const EncryptionText format =
            stream_ ? (Unpacks() ? EncryptionText::DecryptAndUnarchiveStream
                                 : EncryptionText::DecryptStream)
                    : (Unpacks() ? EncryptionText::DecryptAndUnarchive : EncryptionText::Decrypt);
        return Prefix() +
               FillPlaceholders(Text(format),
                                {platform::EscapeControls(Rule().ZCSProfile), Quoted(job.input),
                                 FileSizeText(job.temporary), Quoted(job.output), outputSize});
    }

    std::string UnarchivingDetail(const FileJob& job) const {
        return FillPlaceholders(Text(EncryptionText::Unarchiving),
                                {Quoted(job.input), FileSizeText(job.temporary)});
    }

    // The decrypted archive's one file, or its GZIP content, into output.
    uint32_t Unpack(const platform::TempFile& archive, platform::OutputFile& output,
                    std::string& description) {
        // ZipFile 1 is ZIP and any other value is GZIP. The value 0 does not get here, since
        // HandleFile asks Unpacks first.
        if (Rule().ZipFile != 1) {
            return GunzipFile(archive.Path(), output, description);
        }
        uint32_t rc = 0;
        ZipReaderPtr reader = ZipReaderOpen(archive.Path(), rc);
        if (!reader) {
            description = ZipResultText(rc);
            return rc;
        }
        rc = ExtractOnlyEntry(*reader, output);
        // Closed before rc is examined, so success and failure both release the reader, and the
        // caller can then remove the archive.
        ZipReaderClose(std::move(reader));
        if (rc == kNotOneZipEntry) {
            description = SystemCodeText(kNotOneZipEntry);
        } else if (rc != 0) {
            description = ZipResultText(rc);
        }
        return rc;
    }

    // Returns the code of the first step that fails; extraction is not tried unless the archive
    // has exactly one entry. The entry goes to the output file, so no block of its size is
    // allocated.
    static uint32_t ExtractOnlyEntry(ZipReader& reader, platform::OutputFile& output) {
        ZipEntryInfo info;
        uint32_t rc = ZipReaderSetBaseDir(reader);
        if (rc == 0) {
            rc = ZipReaderGetOnlyEntry(reader, info);
        }
        return rc != 0 ? rc : ZipReaderExtractToFile(reader, 0, output);
    }

    // Opened by Workers and read by HandleFile through At, one context for each worker.
    WorkerContexts contexts_;
    std::string encExt_;
    std::string archiveExt_;
    const std::vector<std::string>& extExt_;
    bool stream_;
};

}  // namespace

std::string DecryptedName(const std::string& name, const std::string& encExt,
                          const std::vector<std::string>& extExt, const std::string& archiveExt) {
    std::string result = StripKnownExtensions(name, encExt, extExt);
    // An empty archiveExt means that nothing was packed. Without this test it could match a name
    // that has no extension.
    if (!archiveExt.empty() && LastExtension(result) == archiveExt) {
        result = WithoutLastExtension(result);
    }
    return result;
}

// The task refers to the parameters of this function, which outlive it because Run finishes before
// the return. profile is a copy, so the caller's settings stay as they were.
uint32_t DecryptRuleFiles(const std::vector<std::string>& files,
                          const std::vector<CsProfileContext>& contexts, int ruleIndex,
                          ProfileSettings profile, fs::path logFolder, std::string profileName,
                          std::string encExt, std::string archiveExt,
                          const std::vector<std::string>& extExt, int stream) {
    DecryptTask task(contexts, ruleIndex, profile, logFolder, profileName, std::move(encExt),
                     std::move(archiveExt), extExt, stream != 0);
    return task.Run(files);
}

}  // namespace daskel::handler
