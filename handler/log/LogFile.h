// The operations and errors logs of a profile: names by date and rotation by size,
// the record forms the monitor reads, and the reports when a record cannot be written.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "handler/log/LogFileNames.h"
#include "handler/log/LogFormat.h"

namespace daskel::handler {

// Log size limit in units of 1000 bytes (the root value `Log filesize`, at least 400); set
// by the program before the worker starts.
inline constexpr uint32_t kDefaultLogFileSize = 4000;
inline constexpr uint32_t kMinimumLogFileSize = 400;
void SetLogSizeLimit(uint32_t unitsOf1000Bytes);  // raised to 400
uint32_t LogSizeLimit();
uint64_t LogSizeLimitBytes();

using LogArgs = std::array<std::string, 6>;

// Writes one outcome: an operations record and, for failures and for the start and stop
// records, an errors record; an error-folder move only an errors record. names is the
// rotation state, read and updated. When every message argument is empty the format is
// the message as it stands; otherwise each "%s" takes the next argument (escaped: they are
// names). description is used only when code is not 0 (empty: the code's own text); detail
// and trailer follow it in the errors record. Returns 0 or the code of the failed write,
// after reporting it.
uint32_t WriteLog(const std::filesystem::path& logFolder, LogFileNames& names,
                  const std::string& profile, uint32_t code, std::string_view messageFormat,
                  std::string_view description = {}, std::string_view detail = {},
                  const LogArgs& args = {}, std::string_view trailer = {});

// While one lives on a thread, the log files that thread writes stay open from record to
// record instead of being opened for each (a cycle of many small files writes a record per
// file); they are closed when it ends. A file removed meanwhile is opened (created) anew.
class KeepLogFilesOpen {
  public:
    KeepLogFilesOpen();
    ~KeepLogFilesOpen();
    KeepLogFilesOpen(const KeepLogFilesOpen&) = delete;
    KeepLogFilesOpen& operator=(const KeepLogFilesOpen&) = delete;
};

// The description that this thread's last failed log write was reported with, when that
// failure's code is code; else the code's own description. The end of a run whose log failed
// says what the reports said, even after other calls on the way.
std::string LogFailureDescription(uint32_t code);

// Chooses the current log file for baseName (the profile name, or it with " - errors"):
// the newest name of today with room, else today's plain name. 0 or the failure's code;
// chosen is set only on success.
uint32_t SelectLogFileName(const std::filesystem::path& logFolder, const std::string& baseName,
                           std::string& chosen);

// The size of a file as a decimal text, "0" when it cannot be opened for reading.
std::string FileSizeText(const std::filesystem::path& path);

}  // namespace daskel::handler
