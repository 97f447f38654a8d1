// The log files as their writer (the handler) and their reader (the monitor) both see them:
// file names by date and rotation number, the time stamp, and the forms of the records.
// One piece of code for both sides, so that what is written is what is read. No Qt, no
// crypto library: the monitor links this alone.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace daskel::handler {

// ---- File names: "YYYY.MM.DD <base>.txt", after rotation "YYYY.MM.DD.NN <base>.txt" --------

// The base name of a profile's errors log is the profile name and this.
inline constexpr std::string_view kErrorsLogSuffix = " - errors";

// A log file name's date and rotation number.
struct LogFileDate {
    int year = 0;
    int month = 0;
    int day = 0;
    int number = 0;  // NN; 0 for a plain name
    auto operator<=>(const LogFileDate&) const = default;
    bool SameDay(const LogFileDate& other) const {
        return year == other.year && month == other.month && day == other.day;
    }
};

// The date before the first blank, read loosely (leading digits of each '.'-separated part);
// nullopt when the name has no blank, begins with one, or its date has fewer than 3 parts.
std::optional<LogFileDate> ParseLogFileDate(std::string_view name);

// A name of exactly the written form: four, two and two digits, an optional number of one
// to nine digits, a blank, a base name that is not empty, ".txt".
struct LogFileNameParts {
    LogFileDate date;
    std::string_view base;  // points into the parsed name
};
std::optional<LogFileNameParts> ParseAnyLogFileName(std::string_view name);
// The same, and the base name must be baseName.
std::optional<LogFileDate> ParseLogFileName(std::string_view name, std::string_view baseName);
std::string MakeLogFileName(const LogFileDate& date, std::string_view baseName);

std::string ErrorsLogBaseName(const std::string& profile);

// ---- Time stamps: "HH:MM:SS DD/MM/YYYY" of the local time -------------------------------

std::string LogTimeStamp(const std::tm& local);

// A time stamp read back. Compared and stepped as a count of seconds of the local calendar
// (no time zone: the stamps carry none).
struct LogDateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;

    int64_t Seconds() const;
    static LogDateTime FromSeconds(int64_t seconds);
};
inline constexpr size_t kLogTimeStampLength = 19;

// Exactly a written stamp: the 19 characters with their digits, separators and ranges
// (a day of the month that does not exist is refused too); nullopt otherwise.
std::optional<LogDateTime> ParseLogDateTime(std::string_view text);
std::string FormatLogDateTime(const LogDateTime& time);

// ---- Record texts (each edition writes its own; a reader accepts both) ---------------------

struct LogText {
    const char* english;
    const char* russian;
};
inline constexpr LogText kLogProfileLabel{"Profile: ", "Профиль: "};
inline constexpr LogText kLogSuccess{"Success", "Успех"};
inline constexpr LogText kLogError{"Error", "Ошибка"};
inline constexpr LogText kLogErrorCode{"Error 0x%X", "Ошибка 0x%X"};
inline constexpr LogText kLogQcertErrorCode{"QCERT error 0x%X", "Ошибка QCERT 0x%X"};
inline constexpr LogText kLogInitialization{"Ostrel AC Daskel Initialization",
                                            "Запуск АК Ostrel Daskel"};
inline constexpr LogText kLogUninitialization{"Ostrel AC Daskel Uninitialization",
                                              "Остановка АК Ostrel Daskel"};
inline constexpr LogText kLogMovingFileIntoErrorFolder{
    "Moving file '%s' (size: %s) into error folder '%s' (size: %s)",
    "Перемещение файла '%s' (размер: %s) в каталог ошибок '%s' (размер: %s)"};
// Written at start, like the start record, for a file taken back from its temporary name.
inline constexpr LogText kLogTemporaryNameRestored{
    "File '%s' left under its temporary name by an unfinished run was renamed back to '%s'",
    "Файл '%s', оставленный под временным именем незавершенной работой, переименован обратно в "
    "'%s'"};
// Written at start, the same way, for the outputs of a file that a crash left half named.
inline constexpr LogText kLogOutputSetCompleted{
    "Output files of '%s' left incomplete by an unfinished run were completed: %s",
    "Выходные файлы '%s', оставленные неполными незавершенной работой, дополнены: %s"};
inline constexpr LogText kLogOutputSetRemoved{
    "Output files of '%s' left incomplete by an unfinished run were removed, so that the file "
    "is handled again: %s",
    "Выходные файлы '%s', оставленные неполными незавершенной работой, удалены для повторной "
    "обработки файла: %s"};

// A record's message: each "%s" of format, in order, takes the next argument, inserted as it
// is and never scanned again; a '%' that does not begin "%s" stands for itself, and a "%s"
// without an argument stays. Outside text is never used as a format. conversions lists the
// letters taken as placeholders besides 's' (the caller then passes numbers written out).
std::string FillPlaceholders(std::string_view format, const std::string* args, size_t count,
                             std::string_view conversions = "s");
inline std::string FillPlaceholders(std::string_view format,
                                    std::initializer_list<std::string> args) {
    return FillPlaceholders(format, args.begin(), args.size());
}

// Between the fields of a record's first line.
inline constexpr std::string_view kLogFieldSeparator = " | ";

// ---- Reading records -----------------------------------------------------------------------
// A record's first line begins with its time stamp and " | "; lines that continue a message,
// detail or trailer follow it. The writer escapes every name it puts into a record, so no
// line that continues a record can begin with a stamp.

// The operations record "T | Profile: <name> | Success | <message>" (either edition's words).
struct OperationsRecordStart {
    LogDateTime time;
    bool success = false;
    std::string_view message;  // everything after the third separator
};
// profileField is the name as the writer puts it in the record (control characters escaped).
std::optional<OperationsRecordStart> ParseOperationsRecordStart(std::string_view line,
                                                                std::string_view profileField);

// A line that begins a record of the errors log: "T | " and the record's text.
struct ErrorsRecordStart {
    LogDateTime time;
    std::string_view text;  // everything after the first separator
};
std::optional<ErrorsRecordStart> ParseErrorsRecordStart(std::string_view line);
// Whether an errors record's text (after its time stamp) has a form the writer writes: a
// failure's code text, a start or stop record, a name taken back, an error-folder move.
bool IsWrittenErrorsRecordText(std::string_view text);
// Whether an errors record's text (after its time stamp) is a failure's record: it begins
// with a code text ("Error 0x5 - ...", "QCERT error 0x... - ...", either edition).
bool BeginsWithCodeText(std::string_view text);

}  // namespace daskel::handler
