#include "handler/log/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

#include "handler/common/types/FileCollection.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "handler/log/Messages.h"
#include "platform/Clock.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

std::atomic<uint32_t> g_limitUnits{kDefaultLogFileSize};

struct LogFailure {
    uint32_t code = 0;
    std::string description;
};
thread_local LogFailure t_lastFailure;

LogFileDate Today(const std::tm& local) {
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0};
}

bool EarlierDay(const LogFileDate& a, const LogFileDate& b) {
    return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

// Log files hold subjects and paths: the owner's and the group's to read, not others'.
constexpr mode_t kLogFileMode = 0640;

// The log files kept open on this thread while a KeepLogFilesOpen lives: a few at most (the
// two current ones, and those a rotation or a day change passes).
struct KeptLogs {
    int scopes = 0;
    std::vector<std::pair<fs::path, UniqueFd>> files;
};
thread_local KeptLogs t_kept;
constexpr size_t kKeptLogsMost = 4;

// Opens a log file for appending, creating it unless told not to, and tells its length.
uint32_t OpenLogFile(const fs::path& path, bool create, UniqueFd& fd, uint64_t& length) {
    const int flags =
        O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    fd = UniqueFd(open(path.c_str(), flags, kLogFileMode));
    if (!fd) {
        return platform::WindowsCodeFromErrno(
            errno, create ? platform::ErrnoSite::Folder : platform::ErrnoSite::File);
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        return platform::WindowsCodeFromErrno(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return kErrorAccessDenied;
    }
    length = static_cast<uint64_t>(st.st_size);
    return 0;
}

// A log file open for appending, and its length: the descriptor is owned's, or, while log
// files are kept open, one this thread keeps (fd then tells it, owned stays empty).
class LogHandle {
  public:
    uint32_t Open(const fs::path& path, bool create, uint64_t& length) {
        if (t_kept.scopes == 0) {
            const uint32_t rc = OpenLogFile(path, create, owned_, length);
            fd_ = owned_.Get();
            return rc;
        }
        auto& files = t_kept.files;
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (it->first != path) {
                continue;
            }
            struct stat st {};
            // A file removed since is written no more: it is opened (created) anew.
            if (fstat(it->second.Get(), &st) == 0 && st.st_nlink > 0) {
                fd_ = it->second.Get();
                length = static_cast<uint64_t>(st.st_size);
                return 0;
            }
            files.erase(it);
            break;
        }
        UniqueFd fd;
        if (const uint32_t rc = OpenLogFile(path, create, fd, length)) {
            return rc;
        }
        if (files.size() >= kKeptLogsMost) {
            files.erase(files.begin());
        }
        fd_ = fd.Get();
        files.emplace_back(path, std::move(fd));
        return 0;
    }
    int Get() const { return fd_; }
    // After a failed write: a kept descriptor is given up, so that the next record opens the
    // file again; 0, or the failure of closing an owned one (a write a file system reports
    // only then).
    uint32_t Close(bool failed) {
        if (!owned_) {
            if (failed) {
                auto& files = t_kept.files;
                files.erase(std::remove_if(files.begin(), files.end(),
                                           [&](const auto& f) { return f.second.Get() == fd_; }),
                            files.end());
            }
            return 0;
        }
        return close(owned_.Release()) == 0 ? 0 : platform::WindowsCodeFromErrno(errno);
    }

  private:
    UniqueFd owned_;
    int fd_ = -1;
};

// Opens for appending (created when missing) and tells the file's length.
uint32_t LogLength(const fs::path& path, uint64_t& length) {
    LogHandle log;
    return log.Open(path, true, length);
}

// The first name of the date's series after its own number whose file has room.
uint32_t RotateFrom(const fs::path& folder, LogFileDate date, const std::string& baseName,
                    std::string& chosen) {
    for (;;) {
        ++date.number;
        const std::string name = MakeLogFileName(date, baseName);
        uint64_t length = 0;
        if (uint32_t rc = LogLength(folder / name, length)) {
            return rc;
        }
        if (length <= LogSizeLimitBytes()) {
            chosen = name;
            return 0;
        }
    }
}

// The choice for a given day, so that a record's file and its time stamp agree.
uint32_t SelectLogFileNameOn(const fs::path& logFolder, const std::string& baseName,
                             const LogFileDate& today, std::string& chosen) {
    std::vector<std::string> names;
    if (uint32_t rc = CollectFilesByMasks(logFolder, names, {"*"})) {
        return rc;
    }
    std::optional<LogFileDate> best;
    for (const auto& name : names) {
        const auto date = ParseLogFileName(name, baseName);
        // A file dated after today (a clock once set forward, a copied file) would take
        // every record until that day comes: it is never chosen.
        if (date && !EarlierDay(today, *date) && (!best || *date > *best)) {
            best = date;
        }
    }
    if (!best || EarlierDay(*best, today)) {
        chosen = MakeLogFileName(today, baseName);
        return 0;
    }
    const std::string candidate = MakeLogFileName(*best, baseName);
    uint64_t length = 0;
    if (uint32_t rc = LogLength(logFolder / candidate, length)) {
        return rc;
    }
    if (length <= LogSizeLimitBytes()) {
        chosen = candidate;
        return 0;
    }
    return RotateFrom(logFolder, *best, baseName, chosen);
}

// Keeps, renews or rotates one current name for a record written today.
uint32_t PrepareName(const fs::path& folder, std::string& name, const std::string& baseName,
                     const LogFileDate& today) {
    if (name.empty()) {
        return SelectLogFileNameOn(folder, baseName, today, name);
    }
    const auto date = ParseLogFileDate(name);
    if (date && !date->SameDay(today)) {
        std::string chosen;
        if (uint32_t rc = SelectLogFileNameOn(folder, baseName, today, chosen)) {
            return rc;
        }
        uint64_t length = 0;
        if (uint32_t rc = LogLength(folder / chosen, length)) {
            return rc;
        }
        name = chosen;
        return 0;
    }
    uint64_t length = 0;
    if (uint32_t rc = LogLength(folder / name, length)) {
        return rc;
    }
    if (length <= LogSizeLimitBytes()) {
        return 0;
    }
    if (!date) {
        return SelectLogFileNameOn(folder, baseName, today, name);
    }
    return RotateFrom(folder, *date, baseName, name);
}

// Where a record's write failed: opening the file, or writing after the open.
enum class WriteStep { None, Open, Write };

WriteStep AppendRecord(const fs::path& path, const std::string& record, bool create,
                       uint32_t& code) {
    LogHandle log;
    uint64_t start = 0;  // each file has this one writer: its end is where the record begins
    code = log.Open(path, create, start);
    if (code != 0) {
        return WriteStep::Open;
    }
    code = platform::WriteAll(log.Get(), record.data(), record.size());
    if (code != 0) {
        // A write cut short (a full disk, a file-size limit) is taken back to the record's
        // start, so that the monitor and the next record never meet a torn line. The write's
        // own failure is what is reported, whatever this gives.
        [[maybe_unused]] const int cut = ftruncate(log.Get(), static_cast<off_t>(start));
        log.Close(true);
    } else {
        code = log.Close(false);
    }
    return code == 0 ? WriteStep::None : WriteStep::Write;
}

// The two reports of a failed log write, inside one bracket of the event source.
uint32_t ReportLogFailure(uint32_t code, const fs::path& path, uint32_t secondFlags,
                          const std::string& detail) {
    const std::string action = Msg(MessageId::WriteToLogPath);
    // Read once, right after the failure: the text of an errno without a Windows code is
    // known only until the next call maps one.
    t_lastFailure = {code, ErrorCodeText(code)};
    const std::string& description = t_lastFailure.description;
    OpenEventSource();
    ReportError(nullptr, nullptr, REPORT_BOX, code, action, description, {}, {path.string()});
    ReportError(nullptr, nullptr, secondFlags, code, action, description, detail, {path.string()});
    CloseEventSource();
    return code;
}

// Appends one record; on failure reports it (an open failure with openFlags as the second
// report's flags, a write failure with box and event record) and returns the code.
uint32_t WriteRecord(const fs::path& path, const std::string& record, bool create,
                     uint32_t openFlags, const std::string& detail) {
    uint32_t code = 0;
    const WriteStep step = AppendRecord(path, record, create, code);
    if (step == WriteStep::None) {
        return 0;
    }
    const uint32_t flags = step == WriteStep::Open ? openFlags : REPORT_BOX | REPORT_EVENT_LOG;
    return ReportLogFailure(code, path, flags, detail);
}

}  // namespace

KeepLogFilesOpen::KeepLogFilesOpen() {
    ++t_kept.scopes;
}

KeepLogFilesOpen::~KeepLogFilesOpen() {
    if (--t_kept.scopes == 0) {
        t_kept.files.clear();
    }
}

void SetLogSizeLimit(uint32_t unitsOf1000Bytes) {
    g_limitUnits = unitsOf1000Bytes < kMinimumLogFileSize ? kMinimumLogFileSize : unitsOf1000Bytes;
}

uint32_t LogSizeLimit() {
    return g_limitUnits;
}

uint64_t LogSizeLimitBytes() {
    return static_cast<uint64_t>(g_limitUnits.load()) * 1000;
}

std::string LogFailureDescription(uint32_t code) {
    return code == t_lastFailure.code ? t_lastFailure.description : ErrorCodeText(code);
}

uint32_t SelectLogFileName(const fs::path& logFolder, const std::string& baseName,
                           std::string& chosen) {
    return SelectLogFileNameOn(logFolder, baseName,
                               Today(platform::LocalTime(platform::CurrentClock().Now())), chosen);
}

std::string FileSizeText(const fs::path& path) {
    // A status, not an open: the input folders are watched, and every open of an input would
    // be two more events to read for each record that names its size.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "0";
    }
    return std::to_string(static_cast<long long>(st.st_size));
}

uint32_t WriteLog(const fs::path& logFolder, LogFileNames& names, const std::string& profile,
                  uint32_t code, std::string_view messageFormat, std::string_view description,
                  std::string_view detail, const LogArgs& args, std::string_view trailer) {
    bool anyArgument = false;
    LogArgs escaped;
    for (size_t i = 0; i < args.size(); ++i) {
        anyArgument = anyArgument || !args[i].empty();
        escaped[i] = platform::EscapeControls(args[i]);
    }
    const std::string message =
        anyArgument ? FillPlaceholders(messageFormat, escaped.data(), escaped.size())
                    : std::string(messageFormat);

    const std::tm local = platform::LocalTime(platform::CurrentClock().Now());
    const std::string stamp = LogTimeStamp(local) + " | ";
    const std::string operationsRecord =
        stamp + Msg(MessageId::ProfileLabel) + platform::EscapeControls(profile) + " | " +
        Msg(code == 0 ? MessageId::Success : MessageId::Error) + " | " + message + "\r\n";

    const std::string moving = Msg(MessageId::MovingFileIntoErrorFolder);
    const bool errorFolderRecord =
        messageFormat == moving ||
        messageFormat == moving + Msg(MessageId::FileRemainsInInputDirectory);
    // The handler's start and stop, and what it took back at start after an unfinished run.
    const bool startStopRecord =
        code == 0 && (messageFormat == Msg(MessageId::Initialization) ||
                      messageFormat == Msg(MessageId::Uninitialization) ||
                      messageFormat == Msg(MessageId::TemporaryNameRestored) ||
                      messageFormat == Msg(MessageId::OutputSetCompleted) ||
                      messageFormat == Msg(MessageId::OutputSetRemoved));

    const LogFileDate today = Today(local);
    const std::string errorsBase = ErrorsLogBaseName(profile);
    uint32_t rc = PrepareName(logFolder, names.LogFileName, profile, today);
    if (rc == 0) {
        rc = PrepareName(logFolder, names.ErrorLogFileName, errorsBase, today);
    }
    if (rc != 0) {
        return ReportLogFailure(rc, logFolder, REPORT_BOX | REPORT_EVENT_LOG, operationsRecord);
    }
    const fs::path operationsLog = logFolder / names.LogFileName;
    const fs::path errorsLog = logFolder / names.ErrorLogFileName;

    const std::string codeText = CodeText(code);
    const std::string descriptionText =
        code == 0 ? std::string()
                  : (description.empty() ? ErrorCodeText(code) : std::string(description));

    if (errorFolderRecord) {
        std::string record = stamp + message;
        if (code != 0) {
            record += ". " + codeText + " - " + descriptionText;
        }
        if (!detail.empty()) {
            record += ". " + std::string(detail);
        }
        if (code != 0) {
            record += ". ";
        }
        record += "\r\n";
        // Created when missing: a removed errors log must not stop the handler.
        return WriteRecord(errorsLog, record, true, REPORT_BOX | REPORT_EVENT_LOG, record);
    }

    std::string failureText;
    if (code != 0) {
        failureText = codeText + " - " + descriptionText + ". " + std::string(detail) + "\r\n";
    }
    rc = WriteRecord(operationsLog, operationsRecord, true, REPORT_EVENT_LOG,
                     operationsRecord + failureText + (code != 0 ? std::string(trailer) : ""));
    if (rc != 0) {
        return rc;
    }
    if (startStopRecord) {
        const std::string record = stamp + message + "\r\n";
        return WriteRecord(errorsLog, record, true, REPORT_EVENT_LOG, record);
    }
    if (code != 0) {
        const std::string record = stamp + failureText + std::string(trailer);
        return WriteRecord(errorsLog, record, true, REPORT_EVENT_LOG, message + ".\r\n" + record);
    }
    return 0;
}

}  // namespace daskel::handler
