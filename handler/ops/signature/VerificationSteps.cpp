/*
 * Runs the checks that surround a signature verification and turns their outcome into record and
 * report text. An operation first queries a file for its kind and signature count, then has the
 * time stamps of that many signatures checked, and after its own verify call goes on to
 * SignatureFailure or FinishVerification. The time-stamp records tie these stages together: they
 * are filled once, keyed by signature index, and later printed beside the verification entry with
 * the same index. Checks that can reject a file return an optional StepFailure, where an empty one
 * means go on. Text is formatted from library results while they are still held, so their release
 * has to come last.
 */
#include "handler/ops/signature/VerificationSteps.h"

#include <cstdio>
#include <ctime>
#include <functional>

#include "handler/common/protocol/RecordText.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/signature/SignatureTexts.h"
#include "platform/Clock.h"
#include "platform/OutputFile.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// A text the library gave, as it goes into a record or report (no line can be forged).
std::string Library(const char* text) {
    // Null becomes an empty string, so callers may pass optional certificate fields without a test
    // of their own.
    return text != nullptr ? platform::EscapeControls(text) : std::string();
}

std::string Line(SignatureText id, const std::string& value) {
    return FillPlaceholders(Text(id), {value}) + "\r\n";
}

std::string NumberLine(SignatureText id, long long number) {
    return FillNumbers(Text(id), {number}) + "\r\n";
}

// "QCERT error 0x%X - text" of a code.
std::string CodeLine(uint32_t code) {
    return CodeText(code) + " - " + ErrorCodeText(code) + "\r\n";
}

// The time-stamp server's certificate and the stamp's time, as far as the check found them.
std::string StampRecordLines(const TspCheckRecord& record) {
    std::string text;
    // The serial number depends on the issuer: with no issuer named, neither line nor the heading
    // is written. The stamp time below is independent of both.
    if (!record.TspIssuer.empty()) {
        text += Text(SignatureText::TspServerCertificate) + "\r\n" +
                Line(SignatureText::Issuer, record.TspIssuer) +
                Line(SignatureText::CertificateSerialNumber, record.TspSerial);
    }
    // 0 stands for no time found, so it must not reach FormatReportTime, which would print it as a
    // date in 1970 or thereabouts.
    if (record.StampTime != 0) {
        text += Line(SignatureText::TimestampTime, FormatReportTime(record.StampTime));
    }
    return text;
}

// The time-stamp lines of one signature.
std::string StampLines(const std::vector<TspCheckRecord>& records, uint32_t index) {
    // Matches on the index stored in the record, not on its position. A signature without a
    // record, as when the time-stamp check is switched off, gives an empty string.
    std::string text;
    for (const auto& record : records) {
        if (record.SignatureIndex == index) {
            text += StampRecordLines(record);
        }
    }
    return text;
}

// The lines of one time-stamp record as the failure lists show it.
std::string TimestampRecordLines(const TspCheckRecord& record) {
    // Signatures are numbered from 1 in the text, so index 0 prints as 1. The LL makes the sum 64
    // bits wide, so even the largest 32-bit index cannot wrap to 0.
    return NumberLine(SignatureText::SignNumber, record.SignatureIndex + 1LL) +
           CodeLine(record.ErrorCode) + StampRecordLines(record);
}

std::string OidLines(const SignerCertInfo& certificate) {
    std::string text;
    // The heading is written only when at least one OID follows, so a certificate without OIDs
    // adds nothing to the text.
    if (certificate.OidCount > 0 && certificate.Oids != nullptr) {
        text += Text(SignatureText::OidList) + "\r\n";
        for (uint32_t i = 0; i < certificate.OidCount; ++i) {
            text += Library(certificate.Oids[i]) + "\r\n";
        }
    }
    return text;
}

std::string CurrentReportTime() {
    // The clock is read on each call, so two signatures in one report may show verification times
    // a second or more apart.
    return FormatReportTime(static_cast<int64_t>(std::time(nullptr)));
}

using TimestampCall = std::function<uint32_t(const TspVerifyRequest&, TspVerifyResult&)>;

// The loop behind both CheckSignatureTimestamps overloads; call hides whether the signature is in
// a file or in memory. When the check is switched off or there are no signatures, the result has
// no records and failed stays false, which TimestampFailure takes as a pass.
TimestampChecks CheckEach(QCERT_CTX context, uint32_t signatureCount,
                          const VerifySettings& settings, const TimestampCall& call) {
    TimestampChecks checks;
    if (settings.AutoVerifyTSP == 0 || signatureCount == 0) {
        return checks;
    }
    // A failure does not end the loop, so there is one record for each signature, in index order,
    // and the failure text can name all the bad ones.
    for (uint32_t i = 0; i < signatureCount; ++i) {
        TspVerifyRequest request{};
        request.SignatureIndex = i;
        request.Checks = QCERT_TSP_VERIFY_CHECKS;
        TspVerifyResult result{};
        const uint32_t code = call(request, result);
        TspCheckRecord record;
        record.SignatureIndex = i;
        record.ErrorCode = code;
        record.StampTime = result.Time;
        // The names are copied into the record's own strings here because the certificate belongs
        // to result, which is released just below.
        if (result.Certificate != nullptr) {
            record.TspIssuer = Library(result.Certificate->Issuer);
            record.TspSerial = Library(result.Certificate->SerialNumber);
        }
        // Released whether or not the call succeeded. Nothing after this may read result; the code
        // and the time were taken before.
        QCERT_TspFreeVerifyResult(context, &result);
        if (code != 0) {
            // A signature without a time stamp counts as passed unless the profile makes it an
            // error. For codes 0, QCERT_E_NO_TIMESTAMP, 0 and NoTSPisError 0, the second record is
            // set to 0 and failed stays false; with NoTSPisError 1 the record keeps the code and
            // failed becomes true.
            if (code == QCERT_E_NO_TIMESTAMP && settings.NoTSPisError == 0) {
                record.ErrorCode = 0;
            } else {
                checks.failed = true;
                // Overwritten by later failures, so the last failing signature decides the code
                // reported for the file.
                checks.lastFailingCode = code;
            }
        }
        checks.records.push_back(std::move(record));
    }
    return checks;
}

}  // namespace

QCERT_CTX ContextAt(const std::vector<CsProfileContext>& contexts, int32_t index) {
    // at() throws std::out_of_range for an index beyond the list. A negative index is caught too,
    // since the cast turns -1 into the largest size_t.
    return static_cast<QCERT_CTX>(contexts.at(static_cast<size_t>(index)).LibraryContext);
}

VerifySettings VerifySettingsAt(const ProfileSettings& profile, size_t csIndex) {
    // The values are matched to the fields of VerifySettings by position. All three have the same
    // type, so a changed order there or here would still compile and silently swap the switches.
    return {ListEntry(profile.AutoVerifyTSP, csIndex), ListEntry(profile.NoTSPisError, csIndex),
            ListEntry(profile.NotCopyToLocal, csIndex)};
}

LibraryBlock::LibraryBlock(LibraryBlock&& other) noexcept
    : context_(other.context_), block_(other.block_) {
    // Emptying the source leaves one owner of the memory; otherwise both destructors would free
    // it.
    other.block_ = {};
}

LibraryBlock& LibraryBlock::operator=(LibraryBlock&& other) noexcept {
    // Without this test a self-assignment would free the block and then keep nothing.
    if (this != &other) {
        // Has to run before context_ is replaced, because the old block must go back to the
        // context it came from.
        Reset();
        context_ = other.context_;
        block_ = other.block_;
        other.block_ = {};
    }
    return *this;
}

void LibraryBlock::Reset() {
    if (block_.Length != 0 || block_.Data != nullptr) {
        QCERT_FreeMem(context_, block_.Data);
    }
    // Clearing the block makes a second Reset, such as the destructor's, do nothing.
    block_ = {};
}

SignedInfo QuerySignedInfo(QCERT_CTX context, const fs::path& file) {
    SignedInfoResult result{};
    SignedInfo info;
    info.code = QCERT_SignedInfoFile(context, file.c_str(), &result);
    // Kind and count are copied even when the code is not 0. The detached check relies on this: it
    // looks at the kind to decide whether a failed query still describes a detached PKCS#7
    // signature.
    info.kind = result.Kind;
    info.count = result.SignatureCount;
    QCERT_FreeSignedInfoResult(context, &result);
    return info;
}

SignedInfo QuerySignedInfo(QCERT_CTX context, const ::MemoryBlock& data) {
    SignedInfoResult result{};
    SignedInfo info;
    info.code = QCERT_SignedInfoMem(context, &data, &result);
    info.kind = result.Kind;
    info.count = result.SignatureCount;
    QCERT_FreeSignedInfoResult(context, &result);
    return info;
}

VerifyParams MakeVerifyParams(uint32_t flags, uint32_t stripCount) {
    // The braces clear the whole structure first, so fields not set below do not carry stack
    // garbage into the library.
    VerifyParams params{};
    params.Flags = flags;
    params.StripCount = stripCount;
    params.Checks = QCERT_VERIFY_CHECKS;
    return params;
}

TimestampChecks CheckSignatureTimestamps(QCERT_CTX context, const fs::path& file,
                                         uint32_t signatureCount, const VerifySettings& settings) {
    // The lambda captures by reference, which holds because CheckEach calls it only before
    // returning and does not keep it.
    return CheckEach(context, signatureCount, settings,
                     [&](const TspVerifyRequest& request, TspVerifyResult& result) {
                         return QCERT_TspVerifyPkcs7File(context, &request, file.c_str(), &result);
                     });
}

TimestampChecks CheckSignatureTimestamps(QCERT_CTX context, const ::MemoryBlock& data,
                                         uint32_t signatureCount, const VerifySettings& settings) {
    return CheckEach(context, signatureCount, settings,
                     [&](const TspVerifyRequest& request, TspVerifyResult& result) {
                         return QCERT_TspVerifyPkcs7Mem(context, &request, &data, &result);
                     });
}

std::string FormatReportTime(int64_t seconds) {
    const std::string format = Text(SignatureText::ReportTimeFormat);
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm local{};
    // These starting values are what gets printed when localtime_r cannot convert the time.
    int hour = -1, minute = -1, second = -1, day = 0, month = 0, year = 0;
    if (localtime_r(&value, &local) != nullptr) {
        hour = local.tm_hour;
        minute = local.tm_min;
        second = local.tm_sec;
        day = local.tm_mday;
        // tm_mon counts from 0 and tm_year from 1900, so January 2024 arrives as 0 and 124 and
        // becomes 1 and 2024.
        month = local.tm_mon + 1;
        year = local.tm_year + 1900;
    }
    // snprintf cuts the text at 63 characters plus the terminator. The format has to take six int
    // values in the order hour, minute, second, day, month, year; the compiler cannot check this
    // because the format comes from the text table.
    char text[64];
    // The format is the table's constant, the same in both editions.
    std::snprintf(text, sizeof text, format.c_str(), hour, minute, second, day, month, year);
    return text;
}

std::string FormatTimestampFailures(const std::vector<TspCheckRecord>& records) {
    std::string text;
    for (const auto& record : records) {
        // A tolerated missing time stamp was already set to 0 by CheckEach and so does not appear
        // among the failures.
        if (record.ErrorCode != 0) {
            text += TimestampRecordLines(record);
        }
    }
    return text;
}

std::string FormatTimestampList(const std::vector<TspCheckRecord>& records) {
    std::string text;
    for (const auto& record : records) {
        text += TimestampRecordLines(record);
    }
    return text;
}

// Reads strings owned by the library, so result must not have been released yet. Text is added
// only for entries with a non-zero status; if there are none, the string is empty and
// SignatureFailure leaves out its separator.
std::string FormatSignatureDetails(const VerifyResult& result,
                                   const std::vector<TspCheckRecord>& records) {
    std::string text;
    // The pointer is tested along with the count, so a result that gives a count but no entries
    // produces no text instead of a null access.
    for (uint32_t i = 0; i < result.Count && result.Entries != nullptr; ++i) {
        const VerifyEntry& entry = result.Entries[i];
        if (entry.Status == 0) {
            continue;
        }
        if (const SignerCertInfo* certificate = entry.Certificate) {
            text += NumberLine(SignatureText::SignNumber, i + 1LL) + CodeLine(entry.Status);
            // Absent fields lose their whole line here, while the verification report prints the
            // label with an empty value.
            if (certificate->Subject != nullptr) {
                text += Line(SignatureText::Subject, Library(certificate->Subject));
            }
            if (certificate->SerialNumber != nullptr) {
                text += Line(SignatureText::CertificateSerialNumber,
                             Library(certificate->SerialNumber));
            }
            if (certificate->Issuer != nullptr) {
                text += Line(SignatureText::Issuer, Library(certificate->Issuer));
            }
            text += Line(SignatureText::SignTime, FormatReportTime(entry.SignTime)) +
                    Line(SignatureText::VerificationTime, CurrentReportTime()) +
                    OidLines(*certificate);
        }
        // Outside the certificate block on purpose of order: a failed entry without a certificate
        // still shows its time-stamp lines, though without a signature number before them.
        text += StampLines(records, i);
    }
    return text;
}

// One signer on a list is enough to satisfy it, but every list must be satisfied. With list A
// holding x, list B holding y and x as the only signer, the result is just B. If no entry has a
// certificate subject, all lists are returned.
std::vector<std::string> CheckSignerLists(const std::vector<SignerListSettings>& lists,
                                          const VerifyResult& result) {
    std::vector<std::string> failed;
    for (const auto& list : lists) {
        bool found = false;
        // The break below leaves only the loop over names; the found test here is what stops the
        // search through the remaining signatures.
        for (uint32_t i = 0; i < result.Count && result.Entries != nullptr && !found; ++i) {
            const SignerCertInfo* certificate = result.Entries[i].Certificate;
            if (certificate == nullptr || certificate->Subject == nullptr) {
                continue;
            }
            for (const auto& signer : list.Signers) {
                // An exact, case-sensitive comparison with the subject as the library gave it,
                // before any control characters are escaped for output.
                if (signer == certificate->Subject) {
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            failed.push_back(list.ListName);
        }
    }
    return failed;
}

uint32_t WriteVerificationReport(const fs::path& path, const VerifyResult& result,
                                 const std::vector<TspCheckRecord>& records, ReportStep& failed,
                                 platform::OutputFile& report) {
    // The whole text is built before the file is created, so the file is touched only by the two
    // calls at the end. Unlike the failure details, the report covers all entries whatever their
    // status.
    std::string text = NumberLine(SignatureText::NumberOfSigns, result.Count);
    for (uint32_t i = 0; i < result.Count && result.Entries != nullptr; ++i) {
        const VerifyEntry& entry = result.Entries[i];
        text += NumberLine(SignatureText::SignNumber, i + 1LL);
        if (const SignerCertInfo* certificate = entry.Certificate) {
            text +=
                Line(SignatureText::Subject, Library(certificate->Subject)) +
                Line(SignatureText::CertificateSerialNumber, Library(certificate->SerialNumber)) +
                Line(SignatureText::Issuer, Library(certificate->Issuer));
        }
        text += Line(SignatureText::SignTime, FormatReportTime(entry.SignTime)) +
                Line(SignatureText::VerificationTime, CurrentReportTime());
        if (entry.Certificate != nullptr) {
            text += OidLines(*entry.Certificate);
        }
        text += StampLines(records, i);
    }

    // The step is set only on failure; on success the caller's value is left as it was. The file
    // is written here but not given its final name.
    if (const uint32_t rc = report.Create(path, true)) {
        failed = ReportStep::Create;
        return rc;
    }
    if (const uint32_t rc = report.Write(text.data(), text.size())) {
        failed = ReportStep::Write;
        return rc;
    }
    return 0;
}

std::string ReportCreateDetail(const fs::path& path, const std::string& prefix) {
    return prefix +
           FillPlaceholders(Msg(MessageId::OpenFileWithSize), {Quoted(path), FileSizeText(path)});
}

std::optional<StepFailure> TimestampFailure(const TimestampChecks& checks,
                                            const std::string& detailHead, QCERT_CTX context) {
    // When several time stamps failed, the code is that of the last one while the detail lists
    // them all. If the first and third of three fail, the third's code is returned and the text
    // shows signatures 1 and 3.
    if (!checks.failed) {
        return std::nullopt;
    }
    return StepFailure{checks.lastFailingCode,
                       {},
                       detailHead + "\r\n\r\n" + FormatTimestampFailures(checks.records),
                       FormatCryptoErrorStack(context)};
}

// To be called while result is still held, since the details are read from its entries. Callers
// release it afterwards.
StepFailure SignatureFailure(uint32_t code, const VerifyResult& result,
                             const std::vector<TspCheckRecord>& records,
                             const std::string& detailHead, QCERT_CTX context) {
    // Taken before the details: nothing below calls the library, but the stack is the
    // verification's own.
    std::string trailer = FormatCryptoErrorStack(context);
    const std::string details = FormatSignatureDetails(result, records);
    return StepFailure{
        code, {}, details.empty() ? detailHead : detailHead + "\r\n" + details, std::move(trailer)};
}

std::optional<StepFailure> CountFailure(uint32_t reported, const VerifyResult& result,
                                        const std::string& prefix, const std::string& file,
                                        const std::string& size) {
    // Only an excess is a failure: 2 reported and 2 or 1 verified pass, 2 reported and 3 verified
    // fail. The text then gives the verified count first and the reported one second, here 3 and
    // 2.
    if (reported >= result.Count) {
        return std::nullopt;
    }
    const std::string counts =
        FillNumbers(Text(SignatureText::CountPair), {result.Count, reported});
    return StepFailure{
        kTooManySignatures,
        Text(SignatureText::BadSignatureType),
        prefix + FillPlaceholders(Text(SignatureText::FillingInformation), {file, size, counts}),
        {}};
}

std::optional<StepFailure> SignerListFailure(const std::vector<SignerListSettings>& lists,
                                             const VerifyResult& result, const std::string& prefix,
                                             const std::string& file, const std::string& size) {
    const std::vector<std::string> failed = CheckSignerLists(lists, result);
    if (failed.empty()) {
        return std::nullopt;
    }
    std::string description = Text(SignatureText::SignersNotFound);
    // Builds a quoted list such as 'A', 'B' after the description; the separator goes before all
    // names but the first.
    for (size_t i = 0; i < failed.size(); ++i) {
        description += (i == 0 ? "'" : ", '") + platform::EscapeControls(failed[i]) + "'";
    }
    return StepFailure{kSignersNotFound,
                       description,
                       prefix + FillPlaceholders(Text(SignatureText::CheckSigners), {file, size}),
                       {}};
}

std::optional<StepFailure> ReportFailure(const fs::path& path, const VerifyResult& result,
                                         const std::vector<TspCheckRecord>& records,
                                         const std::string& prefix, platform::OutputFile& report) {
    ReportStep step = ReportStep::Create;
    const uint32_t rc = WriteVerificationReport(path, result, records, step, report);
    if (rc == 0) {
        return std::nullopt;
    }
    // Drops the partly made report, so a failed step leaves nothing staged for publishing. On
    // success the file stays open to the caller, who publishes it.
    report.Discard();
    if (step == ReportStep::Create) {
        return StepFailure{rc, {}, ReportCreateDetail(path, prefix), {}};
    }
    return StepFailure{rc,
                       {},
                       prefix + FillPlaceholders(Text(SignatureText::WriteIntoFile),
                                                 {Quoted(path), FileSizeText(path)}),
                       {}};
}

std::optional<StepFailure> CheckVerifiedFile(
    const RuleSettings& rule, uint32_t reported, const VerifyResult& result,
    const std::vector<TspCheckRecord>& records, const std::string& prefix,
    const std::string& countFile, const std::string& signersFile, const std::string& size,
    const fs::path& reportPath, platform::OutputFile& report) {
    // The first failure ends the sequence. The report comes last, so a file rejected by its count
    // or its signers never has one created.
    std::optional<StepFailure> failure = CountFailure(reported, result, prefix, countFile, size);
    if (!failure) {
        failure = SignerListFailure(rule.SignerLists, result, prefix, signersFile, size);
    }
    if (!failure && !reportPath.empty()) {
        failure = ReportFailure(reportPath, result, records, prefix, report);
    }
    return failure;
}

std::optional<StepFailure> FinishVerification(
    const RuleSettings& rule, uint32_t reported, OwnedVerifyResult& result,
    const std::vector<TspCheckRecord>& records, const std::string& prefix,
    const std::string& countFile, const std::string& signersFile, const std::string& size,
    const fs::path& reportPath, platform::OutputFile& report) {
    std::optional<StepFailure> failure =
        CheckVerifiedFile(rule, reported, result.Get(), records, prefix, countFile, signersFile,
                          size, reportPath, report);
    // The failure holds only counts, list names and file texts, nothing that points into result.
    // Afterwards the caller must not read the entries through Get().
    result.Reset();
    return failure;
}

}  // namespace daskel::handler
