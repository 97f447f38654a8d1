#include "handler/common/protocol/RuleFileTask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/protocol/StopTest.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::string RulePrefix(const RuleSettings& rule, int ruleIndex) {
    std::string format = Msg(MessageId::RulePrefix);
    const size_t number = format.find("%d");
    if (number != std::string::npos) {
        format.replace(number, 2, std::to_string(ruleIndex + 1));
    }
    const std::string description = rule.Descryption.empty()
                                        ? std::string()
                                        : " ('" + platform::EscapeControls(rule.Descryption) + "')";
    return FillPlaceholders(format, {description});
}

std::string Quoted(const fs::path& path) {
    return platform::EscapeControls(path.string());
}

fs::path OutputName::Path() const {
    return folder / fs::path(base + suffix);
}

void FileJob::SetOutput(const fs::path& folder, const std::string& base,
                        const std::string& suffix) {
    outputName = {folder, base, suffix};
    output = outputName.Path();
}

RuleFileTask::RuleFileTask(const fs::path& logFolder, const std::string& profileName,
                           ProfileSettings& profile, int ruleIndex)
    : logFolder_(logFolder),
      profileName_(profileName),
      profile_(profile),
      ruleIndex_(ruleIndex),
      prefix_(RulePrefix(profile.Rules.at(ruleIndex), ruleIndex)) {}

FileJob RuleFileTask::NewJob(const std::string& name) const {
    FileJob job;
    job.name = name;
    job.input = fs::path(Rule().PathIn) / fs::path(name);
    job.temporary = job.input;
    job.temporary += "." + std::string(kTemporaryExtension);
    job.source = job.input;
    job.errorPath = fs::path(Rule().PathError) / fs::path(name);
    return job;
}

uint32_t RuleFileTask::Run(const std::vector<std::string>& files) {
    for (const auto& name : files) {
        if (ProfileStopRequested()) {
            return 0;
        }
        FileJob job = NewJob(name);
        if (uint32_t rc = HandleFile(job)) {
            return rc;
        }
    }
    return 0;
}

uint32_t RuleFileTask::Record(FileJob& job, uint32_t code, std::string_view description,
                              std::string_view detail, std::string_view trailer) {
    return WriteLog(logFolder_, profile_, profileName_, code, job.message, description, detail, {},
                    trailer);
}

bool RuleFileTask::SkipTemporaryName(FileJob& job) {
    const size_t dot = job.name.rfind('.');
    if (dot == std::string::npos ||
        std::string_view(job.name).substr(dot + 1) != kTemporaryExtension) {
        return true;
    }
    const std::string description =
        FillPlaceholders(SystemCodeText(kTemporaryNameSkipped),
                         {Quoted(job.input), std::string(kTemporaryExtension)});
    job.result = Record(job, kTemporaryNameSkipped, description);
    return false;
}

bool RuleFileTask::CheckExists(FileJob& job) {
    if (Exists(job.input)) {
        return true;
    }
    const std::string description =
        FillPlaceholders(SystemCodeText(kSelectedFileNotFound), {Quoted(job.input)});
    job.result = Record(job, kSelectedFileNotFound, description);
    return false;
}

bool RuleFileTask::ProbeFree(FileJob& job) {
    const uint32_t rc = platform::ProbeFileFree(job.source);
    if (rc == 0) {
        return true;
    }
    // Told like a failed rename: the file keeps its name and is tried again next cycle.
    const std::string detail =
        prefix_ +
        FillPlaceholders(Msg(MessageId::RenameToTemporary),
                         {Quoted(job.input), FileSizeText(job.input), Quoted(job.temporary)});
    job.result = Record(job, rc, {}, detail);
    return false;
}

bool RuleFileTask::KeepIfBusy(FileJob& job) {
    const uint32_t rc = platform::ProbeFileFree(job.source);
    if (rc != kErrorSharingViolation) {
        return true;
    }
    job.message +=
        FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    job.result = Record(job, rc, {}, prefix_);
    return false;
}

bool RuleFileTask::RenameToTemporary(FileJob& job) {
    const uint32_t rc = platform::MoveNoReplace(job.input, job.temporary);
    if (rc == 0) {
        job.source = job.temporary;
        return true;
    }
    // A rename that failed left the file where it was.
    const std::string detail =
        prefix_ +
        FillPlaceholders(Msg(MessageId::RenameToTemporary),
                         {Quoted(job.input), FileSizeText(job.input), Quoted(job.temporary)});
    job.result = Record(job, rc, {}, detail);
    return false;
}

std::string RuleFileTask::OpenFileDetail(const FileJob& job) const {
    return prefix_ + FillPlaceholders(Msg(MessageId::OpenFileWithSize),
                                      {Quoted(job.input), FileSizeText(job.source)});
}

bool RuleFileTask::ReadAttributes(FileJob& job) {
    struct stat st;
    if (::lstat(job.source.c_str(), &st) == 0) {
        // The read-only attribute: nobody may write it, its owner included.
        job.readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        return true;
    }
    const uint32_t rc = platform::WindowsCodeFromErrno(errno);
    const std::string detail =
        OpenFileDetail(job) +
        FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    job.result = Record(job, rc, {}, detail);
    return false;
}

bool RuleFileTask::ProveExclusive(FileJob& job) {
    uint32_t rc = 0;
    {
        platform::UniqueFd fd;
        struct stat st {};
        rc = platform::OpenRegularFile(job.source, true, fd, st);
        if (rc == 0) {
            job.opened = platform::FileStamp::Of(st);
        }
        // A read-only file cannot be opened for writing whoever runs the handler.
        if (rc == 0 && job.readOnly) {
            rc = kErrorAccessDenied;
        }
        // Our own descriptor is the only one a lease allows: nobody else has the file open.
        if (rc == 0) {
            rc = platform::ProbeDescriptorFree(fd.Get(), true);
        }
        if (rc == 0 && keepExclusiveOpen_) {
            job.held = std::move(fd);
        }
    }
    if (rc == 0) {
        return true;
    }
    if (rc == kErrorSharingViolation) {
        // Still being written: it stays in the input folder, as at the first probe.
        return GiveBack(job, rc);
    }
    std::string detail = OpenFileDetail(job);
    if (job.readOnly) {
        detail += Msg(MessageId::FileIsReadOnly);
    }
    return FailStep(job, rc, detail);
}

bool RuleFileTask::ResolveOutputConflict(FileJob& job) {
    if (!Exists(job.output)) {
        return true;
    }
    std::string detail =
        prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)});
    if (profile_.RenameConfFiles != 0) {
        fs::path candidate;
        for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
            OutputName renamed = job.outputName;
            renamed.base = MakeConflictFreeName(job.outputName.base);
            candidate = renamed.Path();
            if (!Exists(candidate)) {
                job.output = candidate;
                return true;
            }
        }
        detail = prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(candidate)}) +
                 Msg(MessageId::AttemptsReached100);
    }
    return FailStep(job, kErrorFileExists, detail);
}

bool RuleFileTask::PrepareInput(FileJob& job) {
    return SkipTemporaryName(job) && CheckExists(job) && ProbeFree(job) && RenameToTemporary(job) &&
           ReadAttributes(job) && ProveExclusive(job);
}

bool RuleFileTask::Prepare(FileJob& job) {
    return PrepareInput(job) && ResolveOutputConflict(job);
}

bool RuleFileTask::InputUnchanged(FileJob& job) {
    if (!job.opened.noted || job.source != job.temporary) {
        return true;
    }
    const platform::FileStamp now = platform::StampOf(job.temporary);
    // A file removed by someone else has nothing left to lose.
    if (!now.noted || now == job.opened) {
        return true;
    }
    return GiveBack(job, kErrorSharingViolation);
}

bool RuleFileTask::OpenTemporary(FileJob& job, platform::UniqueFd& fd, struct stat& st) {
    if (job.held) {
        fd = std::move(job.held);
    } else if (const uint32_t rc = platform::OpenRegularFile(job.temporary, false, fd)) {
        job.result = Fail(job, rc, {}, OpenFileDetail(job));
        return false;
    }
    if (::fstat(fd.Get(), &st) != 0) {
        const uint32_t rc = platform::WindowsCodeFromErrno(errno);
        job.result =
            Fail(job, rc, {},
                 prefix_ + FillPlaceholders(Msg(MessageId::GetSizeOfFile), {Quoted(job.input)}));
        return false;
    }
    return true;
}

bool RuleFileTask::ReserveOutput(FileJob& job, platform::OutputFile& output) {
    if (const uint32_t rc = output.ReservePath(job.output)) {
        job.result =
            Fail(job, rc, {},
                 prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)}));
        return false;
    }
    return true;
}

bool RuleFileTask::PublishOutput(FileJob& job, platform::OutputFile& output) {
    if (!InputUnchanged(job)) {
        output.Discard();
        return false;
    }
    if (const uint32_t rc = output.CommitAs(job.output)) {
        output.Discard();
        job.result =
            Fail(job, rc, {},
                 prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)}));
        return false;
    }
    job.outputs.push_back(job.output);
    return true;
}

bool RuleFileTask::GiveBack(FileJob& job, uint32_t code) {
    for (const auto& output : job.outputs) {
        ::unlink(output.c_str());
    }
    job.outputs.clear();
    std::string detail = OpenFileDetail(job);
    if (job.source == job.temporary && platform::MoveNoReplace(job.temporary, job.input) == 0) {
        job.source = job.input;
    }
    detail += FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    job.result = Record(job, code, {}, detail);
    return false;
}

bool RuleFileTask::FailStep(FileJob& job, uint32_t code, const std::string& detail) {
    job.result = Fail(job, code, {}, detail);
    return false;
}

uint32_t RuleFileTask::Fail(FileJob& job, uint32_t code, std::string_view description,
                            std::string_view detail, std::string_view trailer,
                            const fs::path& deleteFirst) {
    bool moved = false;
    if (uint32_t rc = MoveToErrorFolder(Log(), job.source, job.errorPath, deleteFirst, &moved)) {
        return rc;
    }
    if (moved) {
        job.message +=
            FillPlaceholders(Msg(MessageId::MovedToErrorFolder), {Quoted(job.errorPath)});
        job.source = job.errorPath;
    } else {
        // Say where the file really is rather than where it should have gone.
        job.message +=
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    }
    return Record(job, code, description, detail, trailer);
}

uint32_t RuleFileTask::FailPair(FileJob& job, const fs::path& secondSource,
                                fs::path& secondErrorPath, uint32_t code,
                                std::string_view description, std::string_view detail,
                                std::string_view trailer, const fs::path& deleteFirst,
                                const fs::path& secondDeleteFirst) {
    PairMove outcome;
    if (uint32_t rc =
            MovePairToErrorFolder(Log(), job.source, job.errorPath, deleteFirst, secondSource,
                                  secondErrorPath, secondDeleteFirst, &outcome)) {
        return rc;
    }
    if (outcome.firstMoved && outcome.secondMoved) {
        job.message += FillPlaceholders(Msg(MessageId::PairMovedToErrorFolder),
                                        {Quoted(job.errorPath), Quoted(secondErrorPath)});
        job.source = job.errorPath;
    } else if (outcome.firstMoved) {
        job.message +=
            FillPlaceholders(Msg(MessageId::MovedToErrorFolder), {Quoted(job.errorPath)}) +
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(secondSource)});
        job.source = job.errorPath;
    } else {
        job.message +=
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    }
    return Record(job, code, description, detail, trailer);
}

uint32_t RuleFileTask::Succeed(FileJob& job, const std::string& message) {
    if (!InputUnchanged(job)) {
        return job.result;
    }
    job.message = message;
    if (uint32_t rc = Record(job, 0)) {
        return rc;
    }
    if (job.source == job.temporary) {
        ::unlink(job.temporary.c_str());  // a leftover is skipped by its name later
    }
    return 0;
}

}  // namespace daskel::handler
