// ENCR and LENC: each selected file, optionally packed into a one-entry ZIP archive or a
// GZIP file, encrypted for the rule's recipients into the output folder.
#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/ZipKit.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/TemporaryFile.h"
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

// The reverse of DecryptTask: an optional packing step writes a temporary archive, and the library
// then encrypts either that or job.temporary into the output's hidden name. All files of a run
// share one list of certificates, while each worker has its own context.
class EncryptTask final : public RuleFileTask {
  public:
    // certificates is kept as a bare pointer with its count and is not copied, so the array must
    // stay valid and unchanged until the run is over.
    EncryptTask(const std::vector<CsProfileContext>& contexts, int ruleIndex,
                ProfileSettings& profile, const fs::path& logFolder, const std::string& profileName,
                std::string encExt, std::string archiveExt, bool stream,
                const CertificateEntry* certificates, uint32_t certificateCount)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex),
          contexts_(contexts.at(Rule().ContextIndex)),
          encExt_(std::move(encExt)),
          archiveExt_(std::move(archiveExt)),
          stream_(stream),
          certificates_(certificates),
          certificateCount_(certificateCount) {}

  protected:
    // Returns the job's result code. The output is reserved only after packing has succeeded, so a
    // failed packing leaves no reserved name behind.
    uint32_t HandleFile(FileJob& job) override {
        // Name rules: <name>.<EncExt>, with the archive extension before it when packed.
        std::string suffix;
        // For report.txt with the extensions zip and p7e, ZipFile 1 gives report.txt.zip.p7e.
        // ZipFile 0, or an empty archive extension, gives report.txt.p7e.
        if (PackingKind() != Packing::None && !archiveExt_.empty()) {
            suffix = "." + archiveExt_;
        }
        suffix += "." + encExt_;
        job.SetOutput(Rule().PathOut, job.name, suffix);
        job.message = Message(job, "0", "0", "0");
        if (!Prepare(job)) {
            return job.result;
        }
        // Built again after Prepare because the text reads job.temporary and job.output. The three
        // zeros stand for output size, recipients and certificates until the file has succeeded.
        job.message = Message(job, "0", "0", "0");

        // Packing and encrypting run beside other files'.
        ConcurrentWork work(*this);
        // Packing into the temporary archive, which is what then gets encrypted.
        platform::TempFile archive;
        // Stays the unpacked input unless an archive is made, so the encryption below needs no
        // second test for packing.
        fs::path plaintext = job.temporary;
        if (PackingKind() != Packing::None) {
            std::string detail;
            // A real file is made here, not just a name as in DecryptTask, because Pack writes
            // through its descriptor.
            if (const uint32_t rc = MakeTemporaryFile(archive, detail)) {
                return Fail(job, rc, {}, Prefix() + detail);
            }
            std::string description;
            if (uint32_t rc = Pack(job, archive, description)) {
                // A disk that is full or failing says so rather than the packing's code; a
                // name that may not be stored says why.
                rc = ArchiveFailure(rc, description);
                return Fail(job, rc, description,
                            Prefix() + WithArchiveRefusal(ArchivingDetail(job)));
            }
            // The library opens its input by path, so it gets the archive's path and not the
            // descriptor that Pack wrote to.
            plaintext = archive.Path();
        }

        // Written under a hidden name and given its own once the input is proved unchanged.
        platform::OutputFile output;
        if (!Outputs().ReserveOutput(job, output)) {
            return job.result;
        }
        EncryptParams params{};
        params.CertificateCount = certificateCount_;
        params.Certificates = certificates_;
        params.Flags = QCERT_ENCRYPT_FILE;
        const char* written = output.WorkPath().c_str();
        // Each worker encrypts with its own context, and the error stack is read from that same
        // one.
        const QCERT_CTX context = contexts_.At(Worker());
        const uint32_t rc = stream_
                                ? QCERT_StrEncryptFile(context, &params, plaintext.c_str(), written)
                                : QCERT_EncryptFile(context, &params, plaintext.c_str(), written);
        // Read right after the call, while the context still belongs to this piece of work; the
        // cleanup and work.End() follow.
        const std::string stack = rc != 0 ? FormatCryptoErrorStack(context) : std::string();
        // The archive is an unencrypted copy of the input. It is removed before rc is tested, so
        // it goes on failure as well.
        archive.Remove();
        work.End();
        if (rc != 0) {
            return Fail(job, rc, {}, Prefix(), stack);
        }
        if (!Outputs().PublishOutput(job, output)) {
            return job.result;
        }
        // Recipients of the rule and certificates encrypted for are counted separately, since the
        // two numbers need not agree.
        return Succeed(job, Message(job, Outputs().OutputSizeText(job),
                                    std::to_string(Rule().Recipients.size()),
                                    std::to_string(certificateCount_)));
    }

    // Encrypting checks the recipients' chains, hence Checked. The certificates are passed along
    // because a GOST key among them limits the run to one context, just as one of the CS profile
    // does.
    size_t Workers(size_t wanted) override {
        return contexts_.Open(wanted, WorkerContexts::Chains::Checked, certificates_,
                              certificateCount_);
    }

  private:
    enum class Packing { None, Zip, Gzip };
    // The one place in this class that interprets ZipFile: 0 is None, 1 is Zip, and any other
    // value, 2 for example, is Gzip.
    Packing PackingKind() const {
        return Rule().ZipFile == 0 ? Packing::None
                                   : (Rule().ZipFile == 1 ? Packing::Zip : Packing::Gzip);
    }

    // All four texts take the same seven values in this order, so their placeholders must be
    // changed together.
    std::string Message(const FileJob& job, const std::string& outputSize,
                        const std::string& recipients, const std::string& certificates) const {
        const bool packed = PackingKind() != Packing::None;
        const EncryptionText format =
            stream_
                ? (packed ? EncryptionText::ArchiveAndEncryptStream : EncryptionText::EncryptStream)
                : (packed ? EncryptionText::ArchiveAndEncrypt : EncryptionText::Encrypt);
        return Prefix() +
               FillPlaceholders(Text(format),
                                {platform::EscapeControls(Rule().ZCSProfile), Quoted(job.input),
                                 FileSizeText(job.temporary), Quoted(job.output), outputSize,
                                 recipients, certificates});
    }

    std::string ArchivingDetail(const FileJob& job) const {
        return FillPlaceholders(Text(EncryptionText::Archiving),
                                {Quoted(job.input), FileSizeText(job.temporary)});
    }

    // The input as the one entry of a ZIP archive, or as a GZIP file naming it.
    uint32_t Pack(const FileJob& job, platform::TempFile& archive, std::string& description) {
        // Both formats read the content from job.temporary but store job.name, so the name of the
        // temporary copy does not end up in the archive.
        if (PackingKind() == Packing::Gzip) {
            return GzipFileToDescriptor(job.temporary, archive.Fd(), job.name, description);
        }
        ZipWriterPtr writer = ZipWriterCreateOnDescriptor(archive.Fd());
        // The failed creation gives no code of its own, so kZipCannotOpen stands for it.
        if (!writer) {
            description = ZipResultText(kZipCannotOpen);
            return kZipCannotOpen;
        }
        const uint32_t added = ZipWriterAddEntry(*writer, job.name, job.temporary);
        // The writer is closed even if adding failed. Closing can fail too, since a ZIP archive's
        // directory is written at its end, so its code counts.
        const uint32_t closed = ZipWriterClose(std::move(writer));
        // The earlier error wins: if adding succeeds and closing fails, the closing code is
        // returned; if both fail, the adding code is.
        const uint32_t rc = added != 0 ? added : closed;
        if (rc != 0) {
            description = ZipResultText(rc);
        }
        return rc;
    }

    // Refers to the rule's entry in the caller's contexts, which must therefore outlive the task.
    WorkerContexts contexts_;
    std::string encExt_;
    std::string archiveExt_;
    bool stream_;
    // Borrowed from the caller, with certificateCount_ entries; shared by all workers and only
    // read here.
    const CertificateEntry* certificates_;
    uint32_t certificateCount_;
};

}  // namespace

// certificates must hold certificateCount entries and stay valid until the call returns, which is
// after the last file. Any stream value other than 0 selects the stream form for the whole run.
uint32_t EncryptRuleFiles(const std::vector<std::string>& files,
                          const std::vector<CsProfileContext>& contexts, int ruleIndex,
                          ProfileSettings profile, fs::path logFolder, std::string profileName,
                          std::string encExt, std::string archiveExt, int stream,
                          const CertificateEntry* certificates, uint32_t certificateCount) {
    EncryptTask task(contexts, ruleIndex, profile, logFolder, profileName, std::move(encExt),
                     std::move(archiveExt), stream != 0, certificates, certificateCount);
    return task.Run(files);
}

}  // namespace daskel::handler
