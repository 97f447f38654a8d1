// HASH: the GOST R 34.11-2012 digest (256 bits) of each selected file, written into a hash
// file in the output folder, where the file itself then moves beside it.
#include <unistd.h>

#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/files/FileOperations.h"
#include "handler/ops/files/FileTexts.h"
#include "platform/OutputFile.h"
#include "platform/Text.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// Seven lines: where the hash file was made, then the digest straight, with the digits of
// each byte swapped, and in reverse byte order, each after its label. The path's control
// characters are written as \xNN, so that no name can add lines of its own.
std::string HashFileText(const fs::path& hashPath, const std::string& digest) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string straight;
    std::string swapped;
    std::string reversed;
    for (const char c : digest) {
        // char may be signed; without the cast a byte from 0x80 up could turn negative and index
        // outside kDigits.
        const auto byte = static_cast<uint8_t>(c);
        // Byte 0xA7 adds "A7" to the straight text and "7A" to the swapped one.
        straight += kDigits[byte >> 4];
        straight += kDigits[byte & 15];
        swapped += kDigits[byte & 15];
        swapped += kDigits[byte >> 4];
    }
    // Walks back over whole bytes, two digits at a time: "01A7" gives "A7" at i = 4, then "01" at
    // i = 2, so "A701". The length is always even, so i ends at exactly 0, and an empty digest
    // skips the loop.
    for (size_t i = straight.size(); i >= 2; i -= 2) {
        reversed += straight.substr(i - 2, 2);
    }
    const std::string label = Text(FileText::HashFormatLabel);
    return platform::EscapeControls(hashPath.string()) + "\n" + label + "1\n" + straight + "\n" +
           label + "2\n" + swapped + "\n" + label + "3\n" + reversed + "\n";
}

// The status is that of the entry itself, so a symbolic link whose target is gone still counts as
// an occupied name. A lookup that fails does not throw and reads as absent.
bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Each file is hashed under its temporary name, then one base name is found that is free for both
// the hash file and the moved file, and the two are staged and published as a set.
class HashTask final : public RuleFileTask {
  public:
    // The base class is built first, which is why Rule() can already be used for context_. An
    // index outside contexts makes at() throw, so no task exists with a wrong context.
    HashTask(const std::vector<CsProfileContext>& contexts, int ruleIndex, ProfileSettings& profile,
             const fs::path& logFolder, const std::string& profileName, std::string hashExt)
        : RuleFileTask(logFolder, profileName, profile, ruleIndex),
          context_(static_cast<QCERT_CTX>(contexts.at(Rule().ContextIndex).LibraryContext)),
          hashExt_(std::move(hashExt)) {}

  protected:
    uint32_t HandleFile(FileJob& job) override {
        const fs::path firstHashPath = HashPath(job.name);
        job.message = Message(job.input, FileSizeText(job.input), firstHashPath, "0");
        if (!Input().Prepare(job)) {
            return job.result;
        }

        std::string digest;
        if (const uint32_t rc = Digest(job.temporary, digest)) {
            return Fail(job, rc, {}, Prefix(), FormatCryptoErrorStack(context_));
        }

        // The base is settled before the hash file is written, so that its first line names
        // the path it really has and the file beside it shares its base.
        const bool renaming = Profile().RenameConfFiles != 0;
        std::string base = job.name;
        uint32_t code = 0;
        std::string detail;
        bool free = false;
        // Attempt 0 tries the file's own name; attempts 1 to kConflictAttempts each try a new one,
        // and only when renaming is on. With it off, the loop stops at attempt 1 and keeps the
        // code and detail of the first conflict.
        for (int attempt = 0; attempt <= kConflictAttempts && !free; ++attempt) {
            if (attempt > 0) {
                if (!renaming) {
                    break;
                }
                // Made from job.name and not from the last candidate, so that the changes do not
                // pile up over the attempts.
                base = MakeConflictFreeName(job.name);
            }
            // Both names must be free under the same base: for "a.txt" and the extension "h",
            // these are "a.txt.h" and "a.txt". The code and detail tell which of them was taken.
            if (Exists(HashPath(base))) {
                code = kErrorFileExists;
                detail = CreateDetail(HashPath(base));
            } else if (Exists(fs::path(Rule().PathOut) / base)) {
                code = kErrorAlreadyExists;
                detail = MovingDetail(job, fs::path(Rule().PathOut) / base);
            } else {
                free = true;
            }
        }
        if (!free) {
            if (renaming) {
                // The detail names the last candidate tried, not the file's own name.
                detail += Msg(MessageId::AttemptsReached100);
            }
            return Fail(job, code, {}, detail);
        }

        // The hash file and the file moved beside it appear together.
        const fs::path hashPath = HashPath(base);
        const fs::path target = fs::path(Rule().PathOut) / base;
        platform::OutputFile hashFile;
        // The text holds the path itself, so it can be built only now that the base is final.
        const std::string text = HashFileText(hashPath, digest);
        uint32_t rc = hashFile.Create(hashPath, true);
        // The write is tried only on a file that was created; a failure of either step is recorded
        // with the same detail.
        if (rc == 0) {
            rc = hashFile.Write(text.data(), text.size());
        }
        if (rc != 0) {
            return Fail(job, rc, {}, WriteDetail(hashPath));
        }
        StagedOutput moved;
        platform::OutputFile copy;
        if (!Outputs().StageMove(job, job, copy, target, MovingDetail(job, target), moved)) {
            return job.result;
        }
        OutputSet set(Quoted(job.input));
        // The set takes hashFile by pointer, so it has to stay in scope until this call returns.
        if (!Outputs().PublishSet(job, set,
                                  {{&hashFile, hashPath, CreateDetail(hashPath)}, moved})) {
            return job.result;
        }
        // Sizes are read from the published files, under the names they really got, which may
        // differ from those in the first message.
        return Succeed(job,
                       Message(job.input, FileSizeText(target), hashPath, FileSizeText(hashPath)));
    }

  private:
    // The extension is appended to the whole base, never put in place of the one it has, so
    // "a.txt" and "a.doc" get separate hash files.
    fs::path HashPath(const std::string& base) const {
        return fs::path(Rule().PathOut) / (base + "." + hashExt_);
    }

    std::string Message(const fs::path& input, const std::string& inputSize,
                        const fs::path& hashPath, const std::string& hashSize) const {
        // The values follow the order of the five placeholders in the CalculateHash text.
        return Prefix() + FillPlaceholders(Text(FileText::CalculateHash),
                                           {platform::EscapeControls(Rule().ZCSProfile),
                                            Quoted(input), inputSize, Quoted(hashPath), hashSize});
    }

    std::string CreateDetail(const fs::path& hashPath) const {
        return Prefix() + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(hashPath)});
    }
    std::string WriteDetail(const fs::path& hashPath) const {
        return Prefix() + FillPlaceholders(Text(FileText::WriteIntoFile),
                                           {Quoted(hashPath), FileSizeText(hashPath)});
    }
    // Names the file as the user knows it but measures the temporary name, where the file lies by
    // now.
    std::string MovingDetail(const FileJob& job, const fs::path& target) const {
        return Prefix() + FillPlaceholders(Text(FileText::MovingFile),
                                           {Quoted(job.input), FileSizeText(job.temporary),
                                            Quoted(target), FileSizeText(target)});
    }

    uint32_t Digest(const fs::path& path, std::string& digest) const {
        ::MemoryBlock block{};
        // The block starts zeroed, so its fields are defined for the code below even if the call
        // sets nothing.
        const uint32_t rc = QCERT_StrHashFile(context_, QCERT_OID_GOST12_256, path.c_str(), &block);
        if (rc == 0) {
            // The digest is raw bytes and may contain zeros, so it is copied by length, and before
            // the block is released.
            digest.assign(reinterpret_cast<const char*>(block.Data), block.Length);
        }
        // Reached on success and on failure alike; the block comes from the library and goes back
        // through it.
        QCERT_FreeMem(context_, block.Data);
        return rc;
    }

    // Borrowed from the caller's list of contexts and not closed here, so it must stay open as
    // long as the task runs.
    QCERT_CTX context_;
    std::string hashExt_;
};

}  // namespace

uint32_t HashRuleFiles(std::vector<std::string>& files, std::vector<CsProfileContext>& contexts,
                       int ruleIndex, ProfileSettings profile, fs::path logFolder,
                       std::string profileName, std::string hashExt) {
    // The task works on this call's own copy of the profile, which lives until Run returns.
    HashTask task(contexts, ruleIndex, profile, logFolder, profileName, std::move(hashExt));
    return task.Run(files);
}

}  // namespace daskel::handler
