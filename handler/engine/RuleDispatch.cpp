/*
 * Maps a rule's operation code to the function that handles its files, through a table of codes,
 * flags and small adapters. Each adapter unpacks one shared call object into the arguments of its
 * operation, so the flags alone decide what must be ready beforehand. Dispatch looks up the row,
 * checks its crypto contexts, resolves recipients where the row asks for them and then runs the
 * adapter. The certificates reach the adapter through the call object and are valid only while it
 * runs. A recipient that cannot be resolved diverts the files to the error folder instead.
 */
#include "handler/engine/RuleDispatch.h"

#include <memory>

#include "handler/common/protocol/ErrorFolder.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/StopTest.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/encryption/EncryptionOperations.h"
#include "handler/ops/files/FileOperations.h"
#include "handler/ops/signature/SignatureOperations.h"
#include "platform/BusyProof.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

inline constexpr uint32_t kFindPurposeSubject = 4;
inline constexpr uint32_t kFindAllFields = 0x10000;

constexpr uint32_t kCrypto = kNeedsContext;
// DispatchRule reads the rule's context by index for the recipient search, relying on
// MissingContext having checked that index. A row with kNeedsRecipients must therefore also carry
// kNeedsContext, which this pair guarantees.
constexpr uint32_t kEncrypting = kNeedsContext | kNeedsRecipients;

// The certificate pointer and count are filled in by DispatchRule just before the row runs;
// without kNeedsRecipients on the row they would still be null and 0 here.
uint32_t Encrypt(DispatchCall& c, int stream) {
    return EncryptRuleFiles(c.files, c.contexts, c.ruleIndex, c.profile, c.logFolder, c.profileName,
                            c.extensions.EncExt, c.archiveExt, stream, c.certificates,
                            c.certificateCount);
}

uint32_t Decrypt(DispatchCall& c, int stream) {
    return DecryptRuleFiles(c.files, c.contexts, c.ruleIndex, c.profile, c.logFolder, c.profileName,
                            c.extensions.EncExt, c.archiveExt, c.extensions.ExtExt, stream);
}

// SIGN passes 0, 0 with the SigExt extension; CDSG passes 1, 0 and DSIG 1, 1, both with DsigExt.
uint32_t Sign(DispatchCall& c, const std::string& ext, int detached, int add) {
    return SignRuleFiles(c.files, c.contexts, c.ruleIndex, c.profile, c.logFolder, c.profileName,
                         ext, detached, add);
}

// CHCK calls this with strip 0 and the profile's VerifyFile as report, CHKX with strip 1 and
// VerifyXFile.
uint32_t Verify(DispatchCall& c, int strip, int report) {
    return VerifyRuleFiles(c.files, c.contexts, c.ruleIndex, c.profile, c.logFolder, c.profileName,
                           c.extensions.SigExt, strip, report, c.extensions.VerifyFileExt);
}

// One row per code, in the order the codes are compared. A row without an operation
// selects files and calls nothing; the comment says what the row calls once it is built.
std::vector<DispatchRow> BuiltInRows() {
    return {
        {"ENCR", kEncrypting, [](DispatchCall& c) { return Encrypt(c, 0); }},
        {"DECR", kCrypto, [](DispatchCall& c) { return Decrypt(c, 0); }},
        {"HASH", kCrypto,
         [](DispatchCall& c) {
             return HashRuleFiles(c.files, c.contexts, c.ruleIndex, c.profile, c.logFolder,
                                  c.profileName, c.extensions.HashExt);
         }},
        {"B64E", 0,
         [](DispatchCall& c) {
             // The operation takes no context list, which is why the row's flags are 0 and the
             // rule runs even when no crypto context is open.
             return Base64EncodeRuleFiles(c.files, c.ruleIndex, c.profile, c.logFolder,
                                          c.profileName, c.extensions.B64Ext);
         }},
        {"B64D", 0,
         [](DispatchCall& c) {
             return Base64DecodeRuleFiles(c.files, c.ruleIndex, c.profile, c.logFolder,
                                          c.profileName, c.extensions.B64Ext, c.extensions.ExtExt);
         }},
        {"SIGN", kCrypto, [](DispatchCall& c) { return Sign(c, c.extensions.SigExt, 0, 0); }},
        {"CHCK", kCrypto, [](DispatchCall& c) { return Verify(c, 0, c.profile.VerifyFile); }},
        {"CHKX", kCrypto, [](DispatchCall& c) { return Verify(c, 1, c.profile.VerifyXFile); }},
        {"RESG", kCrypto | kNeedsResignContext,
         [](DispatchCall& c) {
             // The row's flags are 0x1 | 0x8 = 0x9, so MissingContext has checked both the rule's
             // own context and that of its ResignProfile before this call.
             return ResignRuleFiles(c.files, c.contexts, c.ruleIndex, c.profile, c.logFolder,
                                    c.profileName, c.extensions.SigExt, c.extensions.DsigExt,
                                    c.extensions.VerifyFileExt);
         }},
        {"DELE", 0,
         [](DispatchCall& c) {
             return DeleteRuleFiles(c.files, c.ruleIndex, c.profile, c.logFolder, c.profileName);
         }},
        {"LENC", kEncrypting | kStreamEncryption, [](DispatchCall& c) { return Encrypt(c, 1); }},
        {"LDEC", kCrypto, [](DispatchCall& c) { return Decrypt(c, 1); }},
        {"CDSG", kCrypto, [](DispatchCall& c) { return Sign(c, c.extensions.DsigExt, 1, 0); }},
        {"DSIG", kCrypto, [](DispatchCall& c) { return Sign(c, c.extensions.DsigExt, 1, 1); }},
        {"DCHK", kCrypto,
         [](DispatchCall& c) {
             return VerifyDetachedSignatureFiles(c.files, c.contexts, c.ruleIndex, c.profile,
                                                 c.logFolder, c.profileName, c.extensions.DsigExt,
                                                 c.extensions.VerifyFileExt);
         }},
        {"MOVE", 0,
         [](DispatchCall& c) {
             return MoveRuleFiles(c.files, c.ruleIndex, c.profile, c.logFolder, c.profileName);
         }},
        {"DELS", kCrypto,
         [](DispatchCall& c) {
             return DeleteSignaturesFromFiles(c.files, c.contexts, c.ruleIndex, c.profile,
                                              c.logFolder, c.profileName, c.extensions.SigExt);
         }},
        {"SGEN", kEncrypting,
         [](DispatchCall& c) {
             return SignAndEncryptRuleFiles(c.files, c.contexts, c.ruleIndex, c.profile,
                                            c.logFolder, c.profileName, c.extensions.SigExt,
                                            c.archiveExt, c.extensions.EncExt, c.certificates,
                                            c.certificateCount);
         }},
        {"DCCX", kCrypto,
         [](DispatchCall& c) {
             // Reporting follows VerifyXFile, the same setting that CHKX uses, and not VerifyFile.
             return DecryptAndVerifyRuleFiles(
                 c.files, c.contexts, c.ruleIndex, c.profile, c.logFolder, c.profileName,
                 c.extensions.SigExt, c.archiveExt, c.extensions.EncExt, c.extensions.ExtExt,
                 c.profile.VerifyXFile, c.extensions.VerifyFileExt);
         }},
        {"ARCH", 0,
         [](DispatchCall& c) {
             return ArchiveRuleFiles(c.files, c.ruleIndex, c.profile, c.logFolder, c.profileName,
                                     c.archiveExt);
         }},
        {"UNAR", 0,
         [](DispatchCall& c) {
             return UnarchiveRuleFiles(c.files, c.ruleIndex, c.profile, c.logFolder, c.profileName,
                                       c.archiveExt);
         }},
        {"PACK", 0,
         [](DispatchCall& c) {
             // Passes the address of the field inside the worker's profile, not a copy, so a time
             // stored through it remains with the rule after the call.
             return PackRuleFiles(c.files, c.ruleIndex, c.profile, c.logFolder, c.profileName,
                                  c.archiveExt, &c.profile.Rules[c.ruleIndex].LastPackTime);
         }},
        {"UNPK", 0,
         [](DispatchCall& c) {
             return UnpackRuleFiles(c.files, c.ruleIndex, c.profile, c.logFolder, c.profileName);
         }},
        {"EXEC", 0,
         [](DispatchCall& c) {
             return ExecuteRuleCommand(c.files, c.ruleIndex, c.profile, c.logFolder, c.profileName);
         }},
    };
}

// True only when the index lies inside the list, the entry there bears the expected name and it is
// initialized. The name test rejects an index that points at another profile's context. With two
// contexts, index 2 or -1 gives false before any entry is read.
bool HasContext(const std::vector<CsProfileContext>& contexts, const std::string& name,
                int32_t index) {
    return !name.empty() && index >= 0 && static_cast<size_t>(index) < contexts.size() &&
           contexts[index].CsProfileName == name && contexts[index].IsInitialized != 0;
}

// Search results kept until the operation that received their entries has returned.
class FoundCertificates {
  public:
    FoundCertificates(CryptoLibrary& library, LibraryContextHandle context)
        : library_(library), context_(context) {}
    ~FoundCertificates() {
        for (auto& result : results_) {
            library_.FreeFindResult(context_, result);
        }
    }
    // A copy would hold the same results, and both destructors would free them.
    FoundCertificates(const FoundCertificates&) = delete;
    FoundCertificates& operator=(const FoundCertificates&) = delete;

    // Takes over the release of the result: the destructor frees it, so the caller must not.
    void Keep(const FindCertResult& result) { results_.push_back(result); }
    // Entries keep the order in which results were kept. A search may match more than once, so two
    // recipients with 1 and 2 matches give 3 entries. The entries are copied, but the results they
    // came from must stay unfreed while the copies are in use.
    std::vector<CertificateEntry> Joined() const {
        std::vector<CertificateEntry> all;
        for (const auto& result : results_) {
            all.insert(all.end(), result.Entries, result.Entries + result.Count);
        }
        return all;
    }

  private:
    CryptoLibrary& library_;
    LibraryContextHandle context_;
    std::vector<FindCertResult> results_;
};

// The failure path: one record, then every selected file into the error folder.
uint32_t MoveAllToErrorFolder(DispatchCall& call, bool stream, const std::string& name,
                              uint32_t code, const std::string& stack) {
    const RuleSettings& rule = call.Rule();
    // A file still being written stays for the next cycle rather than moving half-done; the
    // record counts only the files that move.
    std::vector<std::string> moving;
    for (const auto& file : call.files) {
        const fs::path source = fs::path(rule.PathIn) / fs::path(file);
        // Only a sharing violation holds a file back; a file whose probe fails in another way is
        // still counted and moved. With three files and one of them busy, the record says 2 and
        // two files move.
        if (platform::ProbeFileFree(source) != kErrorSharingViolation) {
            moving.push_back(file);
        }
    }
    const std::string count = FillNumbers(Msg(MessageId::MovingFilesToErrorFolder),
                                          {static_cast<long long>(moving.size())});
    const std::string message =
        RulePrefix(rule, call.ruleIndex) +
        FillPlaceholders(
            Msg(stream ? MessageId::SearchingCertificateStream : MessageId::SearchingCertificate),
            {platform::EscapeControls(name), Quoted(rule.PathIn)}) +
        ". " + FillPlaceholders(count, {Quoted(rule.PathIn), Quoted(rule.PathError)});
    // The record comes before the first move, so if it cannot be written, all files are still in
    // the input folder.
    if (uint32_t rc = WriteLog(call.logFolder, call.profile, call.profileName, code, message, {},
                               message, {}, stack)) {
        return rc;
    }
    const LogTarget log{call.logFolder, call.profile, call.profileName};
    for (const auto& file : moving) {
        const fs::path source = fs::path(rule.PathIn) / fs::path(file);
        fs::path errorPath = fs::path(rule.PathError) / fs::path(file);
        // The first failure ends the loop and leaves the remaining files in the input folder.
        if (uint32_t rc = MoveToErrorFolder(log, source, errorPath, {})) {
            return rc;
        }
    }
    return 0;
}

}  // namespace

DispatchTable::DispatchTable() : rows_(BuiltInRows()) {}

// The pointer refers into this table's own rows. Replace changes a row in place and nothing adds
// or removes rows, so it holds as long as the table lives and is not assigned to.
const DispatchRow* DispatchTable::Find(std::string_view code) const {
    for (const auto& row : rows_) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

// Only the function changes; the flags stay, so a replacement for ENCR still gets its recipients
// resolved first. An unknown code changes nothing, and an empty function makes DispatchRule return
// 0 without touching the files.
void DispatchTable::Replace(std::string_view code, OperationFunction run) {
    for (auto& row : rows_) {
        if (row.code == code) {
            row.run = std::move(run);
        }
    }
}

bool WritesOutputs(std::string_view code) {
    // Built once, on the first call, from the built-in rows; Replace on another table has no
    // effect on the answer. MOVE gives true, while DELE and an unknown code such as lower-case
    // "move" give false.
    static const DispatchTable table;
    return table.Find(code) != nullptr && code != "DELE" && code != "EXEC";
}

bool MissingContext(const DispatchTable& table, const RuleSettings& rule,
                    const std::vector<CsProfileContext>& contexts) {
    const DispatchRow* row = table.Find(rule.Operation);
    // An unknown code counts as not missing a context; DispatchRule handles that case with its own
    // null test.
    if (row == nullptr || (row->flags & kNeedsContext) == 0) {
        return false;
    }
    if (!HasContext(contexts, rule.ZCSProfile, rule.ContextIndex)) {
        return true;
    }
    return (row->flags & kNeedsResignContext) != 0 &&
           !HasContext(contexts, rule.ResignProfile, rule.ResignContextIndex);
}

uint32_t DispatchRule(const DispatchTable& table, DispatchCall& call, CryptoLibrary& library,
                      size_t cs) {
    const DispatchRow* row = table.Find(call.Rule().Operation);
    // The null test must come first because the next one reads the row. Each of these cases
    // returns 0, so the worker goes on and the files stay where they are.
    if (row == nullptr || !row->run || MissingContext(table, call.Rule(), call.contexts)) {
        return 0;
    }
    if ((row->flags & kNeedsRecipients) == 0) {
        return row->run(call);
    }

    const RuleSettings& rule = call.Rule();
    const LibraryContextHandle context = call.contexts[rule.ContextIndex].LibraryContext;
    auto found = std::make_unique<FoundCertificates>(library, context);
    // Stops at the first recipient that fails, so the operation never runs with a partial list. An
    // empty recipient list skips the loop, and the operation runs with a count of 0.
    for (const auto& name : rule.Recipients) {
        FindCertRequest request{};
        // cs selects the entry because this setting is listed by CS profile; rule.ContextIndex
        // counts positions in the context list, which may be ordered differently. An entry of 0
        // turns the LDAP search on.
        request.Flags = ListEntry(call.profile.NotUseLDAP, cs) == 0 ? QCERT_FIND_USE_LDAP : 0;
        request.Purpose = kFindPurposeSubject;
        request.Subject = name.c_str();
        request.Fields = kFindAllFields;
        FindCertResult result{};
        uint32_t rc = library.FindCert(context, request, result);
        if (rc == 0 && result.Count == 0) {
            // Encrypting without one of the named recipients would lock them out.
            rc = QCERT_E_NOT_FOUND;
        }
        if (rc != 0) {
            library.FreeFindResult(context, result);
            // Held as text before the earlier results are released, so the record can still show
            // it afterwards.
            const std::string stack = FormatCryptoErrorStack(nullptr);
            found.reset();
            // Both tests are needed: the stop code without a stop request is treated as an
            // ordinary failure, and so is any other error that occurs during a stop.
            if (rc == kStoppedOnRequest && ProfileStopRequested()) {
                return 0;  // the stop cut the search: the files wait for the next run
            }
            return MoveAllToErrorFolder(call, (row->flags & kStreamEncryption) != 0, name, rc,
                                        stack);
        }
        found->Keep(result);
    }
    // Must stay alive and unchanged until the operation returns, because the call holds a bare
    // pointer into it.
    const std::vector<CertificateEntry> certificates = found->Joined();
    call.certificates = certificates.data();
    call.certificateCount = static_cast<uint32_t>(certificates.size());
    const uint32_t rc = row->run(call);
    // The array ends with this function while the call object belongs to the caller, so the
    // pointer is cleared rather than left dangling.
    call.certificates = nullptr;
    call.certificateCount = 0;
    return rc;
}

}  // namespace daskel::handler
