// What every verifying operation (CHCK, CHKX, DCHK, RESG, DCCX) does around the library's
// verification of one file: the signed-info query, the time-stamp check of every
// signature, the signature details of a failed verification, the count check, the signer
// lists and the verification report. The results the library hands out are held by owners
// that release them on every path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/types/CsProfileContext.h"
#include "handler/common/types/MemoryBlock.h"
#include "handler/config/ProfileSettings.h"
#include "platform/OutputFile.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {

// The rule's context: the library context at its ContextIndex.
QCERT_CTX ContextAt(const std::vector<CsProfileContext>& contexts, int32_t index);

// The per-CS-profile values that verification reads, at a CS-profile index.
struct VerifySettings {
    int32_t AutoVerifyTSP = 0;
    int32_t NoTSPisError = 0;
    int32_t NotCopyToLocal = 0;
};
VerifySettings VerifySettingsAt(const ProfileSettings& profile, size_t csIndex);

// A block of library memory, released with QCERT_FreeMem on the context it was given.
class LibraryBlock {
  public:
    explicit LibraryBlock(QCERT_CTX context) : context_(context) {}
    ~LibraryBlock() { Reset(); }
    LibraryBlock(LibraryBlock&& other) noexcept;
    LibraryBlock& operator=(LibraryBlock&& other) noexcept;
    LibraryBlock(const LibraryBlock&) = delete;
    LibraryBlock& operator=(const LibraryBlock&) = delete;

    // Empty, for a call to fill.
    ::MemoryBlock* Out() {
        Reset();
        return &block_;
    }
    const ::MemoryBlock& Get() const { return block_; }
    uint32_t Length() const { return block_.Length; }
    void Reset();

  private:
    QCERT_CTX context_;
    ::MemoryBlock block_{};
};

// A block of the operation's own, as the library takes it.
inline ::MemoryBlock LibraryView(const HeapBlock& block) {
    ::MemoryBlock view{};
    view.Length = static_cast<uint32_t>(block.Size());
    view.Data = block.Data();
    return view;
}

// A verification result, released with QCERT_FreeVerifyResult.
class OwnedVerifyResult {
  public:
    explicit OwnedVerifyResult(QCERT_CTX context) : context_(context) {}
    ~OwnedVerifyResult() { Reset(); }
    OwnedVerifyResult(const OwnedVerifyResult&) = delete;
    OwnedVerifyResult& operator=(const OwnedVerifyResult&) = delete;

    VerifyResult* Out() {
        Reset();
        return &result_;
    }
    const VerifyResult& Get() const { return result_; }
    void Reset() { QCERT_FreeVerifyResult(context_, &result_); }

  private:
    QCERT_CTX context_;
    VerifyResult result_{};
};

// What the signed-info query told; the library's result is released at once.
struct SignedInfo {
    uint32_t code = 0;
    uint32_t kind = 0;
    uint32_t count = 0;
    bool Detached() const { return (kind & QCERT_KIND_DETACHED) != 0; }
    bool Pkcs7() const { return (kind & QCERT_KIND_PKCS7) != 0; }
};
SignedInfo QuerySignedInfo(QCERT_CTX context, const std::filesystem::path& file);
SignedInfo QuerySignedInfo(QCERT_CTX context, const ::MemoryBlock& data);

// The verification parameters, every field as the library expects it.
VerifyParams MakeVerifyParams(uint32_t flags, uint32_t stripCount = 0);

// The time-stamp check of one signature.
struct TspCheckRecord {
    uint32_t SignatureIndex = 0;
    uint32_t ErrorCode = 0;  // 0 also for a missing time stamp that is no error
    int64_t StampTime = 0;   // seconds since 1970; 0: none
    std::string TspIssuer;   // of the time-stamp server's certificate; empty: none named
    std::string TspSerial;
};
struct TimestampChecks {
    std::vector<TspCheckRecord> records;
    bool failed = false;
    uint32_t lastFailingCode = 0;
};
// Every signature's time stamp, when the CS profile asks for it (no records otherwise).
TimestampChecks CheckSignatureTimestamps(QCERT_CTX context, const std::filesystem::path& file,
                                         uint32_t signatureCount, const VerifySettings& settings);
TimestampChecks CheckSignatureTimestamps(QCERT_CTX context, const ::MemoryBlock& data,
                                         uint32_t signatureCount, const VerifySettings& settings);

// "HH.MM.SS DD/MM/YYYY" in local time; "-1.-1.-1 00/00/0" when it cannot be converted.
std::string FormatReportTime(int64_t seconds);
// The lines of the failed time-stamp checks.
std::string FormatTimestampFailures(const std::vector<TspCheckRecord>& records);
// The lines of every time-stamp check, passed or not (the decrypting verification's list).
std::string FormatTimestampList(const std::vector<TspCheckRecord>& records);
// The lines of every signature that failed a verification, with its time stamp.
std::string FormatSignatureDetails(const VerifyResult& result,
                                   const std::vector<TspCheckRecord>& records);
// The names of the signer lists that none of the signers is on, in the rule's order.
std::vector<std::string> CheckSignerLists(const std::vector<SignerListSettings>& lists,
                                          const VerifyResult& result);

enum class ReportStep { Create, Write };
// Writes the report of a verified file into report, under a hidden name beside path: it is
// to appear there with the outputs it goes with (OutputPublisher::PublishSet), never replacing a
// file. 0, or the system's code with the step that failed.
uint32_t WriteVerificationReport(const std::filesystem::path& path, const VerifyResult& result,
                                 const std::vector<TspCheckRecord>& records, ReportStep& failed,
                                 platform::OutputFile& report);
// The detail of a report that could not be given its name at path.
std::string ReportCreateDetail(const std::filesystem::path& path, const std::string& prefix);

// The failure records of the steps above. detailHead is what the detail begins with: the rule
// prefix, with the operation's text of the step after it where it has one.
std::optional<StepFailure> TimestampFailure(const TimestampChecks& checks,
                                            const std::string& detailHead, QCERT_CTX context);
StepFailure SignatureFailure(uint32_t code, const VerifyResult& result,
                             const std::vector<TspCheckRecord>& records,
                             const std::string& detailHead, QCERT_CTX context);
// More signatures verified than the signed-info query reported; file and size name the file
// that holds the signatures.
std::optional<StepFailure> CountFailure(uint32_t reported, const VerifyResult& result,
                                        const std::string& prefix, const std::string& file,
                                        const std::string& size);
std::optional<StepFailure> SignerListFailure(const std::vector<SignerListSettings>& lists,
                                             const VerifyResult& result, const std::string& prefix,
                                             const std::string& file, const std::string& size);
std::optional<StepFailure> ReportFailure(const std::filesystem::path& path,
                                         const VerifyResult& result,
                                         const std::vector<TspCheckRecord>& records,
                                         const std::string& prefix, platform::OutputFile& report);
// The checks of a verified file in their order: the count, the signer lists and, when
// reportPath is not empty, the report, staged in report for reportPath. countFile and
// signersFile name the file in those records, size the size they show.
std::optional<StepFailure> CheckVerifiedFile(
    const RuleSettings& rule, uint32_t reported, const VerifyResult& result,
    const std::vector<TspCheckRecord>& records, const std::string& prefix,
    const std::string& countFile, const std::string& signersFile, const std::string& size,
    const std::filesystem::path& reportPath, platform::OutputFile& report);
// What follows every successful verification: the checks above. The result is released before
// the failure, if any, is handed back for the file's record.
std::optional<StepFailure> FinishVerification(
    const RuleSettings& rule, uint32_t reported, OwnedVerifyResult& result,
    const std::vector<TspCheckRecord>& records, const std::string& prefix,
    const std::string& countFile, const std::string& signersFile, const std::string& size,
    const std::filesystem::path& reportPath, platform::OutputFile& report);

}  // namespace daskel::handler
