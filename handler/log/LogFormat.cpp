/*
 * Builds and reads back the text the logs are made of: dated file names, time stamps and the
 * opening fields of records. Writing and parsing share one layout, so a change on one side must be
 * matched on the other. A record line is read from the left, first the stamp and then the texts
 * after it, in English or Russian wording. No state is kept between calls.
 */
#include "handler/log/LogFormat.h"

#include <cstdint>
#include <cstdio>

namespace daskel::handler {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of the leading digits; 0 without any.
int LeadingNumber(std::string_view text) {
    // The 64-bit value is tested after each digit, so it cannot overflow; a longer number stops at
    // INT32_MAX.
    int64_t value = 0;
    for (size_t i = 0; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) {
            return INT32_MAX;
        }
    }
    return static_cast<int>(value);
}

// Exactly `width` digits at text[at]; their value, or -1.
int Digits(std::string_view text, size_t at, size_t width) {
    if (text.size() < at + width) {
        return -1;
    }
    int value = 0;
    for (size_t i = at; i < at + width; ++i) {
        if (!IsDigit(text[i])) {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, since it indexes the table; February 2024 gives 29, February 1900 gives
// 28.
int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as part of the year before, which puts the leap day last. For
    // 1970-01-01, era is 4 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Division truncates toward zero; the shift by 399 rounds negative years down, so yoe stays
    // within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: splits the days into eras of 400 years, then into years that begin
// in March. mp values 10 and 11 are January and February, for which the year is raised by one.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

// The part of a format before its first placeholder.
std::string_view FormatPrefix(std::string_view format) {
    return format.substr(0, format.find('%'));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// rest is set only on a match. text is a view of its own, so a caller may pass one variable as
// both.
bool StartsWithEither(std::string_view text, const LogText& words, std::string_view& rest) {
    for (const char* word : {words.english, words.russian}) {
        if (StartsWith(text, word)) {
            rest = text.substr(std::string_view(word).size());
            return true;
        }
    }
    return false;
}

// Whether text begins with the format's text before its first "%s" and holds the texts
// between its placeholders in their order (what follows the last one may go on).
bool FollowsFormat(std::string_view text, std::string_view format) {
    size_t at = 0;
    for (bool first = true;; first = false) {
        const size_t placeholder = format.find("%s");
        const std::string_view piece = format.substr(0, placeholder);
        // The first piece must stand at the start; later ones are searched from where the last
        // ended. With the format "a %s b", the text "a x b more" matches at 0 and at 3.
        const size_t found =
            first ? (StartsWith(text, piece) ? 0 : std::string_view::npos) : text.find(piece, at);
        if (found == std::string_view::npos) {
            return false;
        }
        at = found + piece.size();
        if (placeholder == std::string_view::npos) {
            return true;
        }
        format.remove_prefix(placeholder + 2);
    }
}

bool IsEither(std::string_view text, const LogText& words) {
    return text == words.english || text == words.russian;
}

// "<time stamp> | " at the start of a line; the time and the rest after it.
std::optional<LogDateTime> ParseStampedLine(std::string_view line, std::string_view& rest) {
    if (line.size() < kLogTimeStampLength + kLogFieldSeparator.size() ||
        line.substr(kLogTimeStampLength, kLogFieldSeparator.size()) != kLogFieldSeparator) {
        return std::nullopt;
    }
    auto time = ParseLogDateTime(line.substr(0, kLogTimeStampLength));
    if (time) {
        rest = line.substr(kLogTimeStampLength + kLogFieldSeparator.size());
    }
    return time;
}

}  // namespace

// Tries both code formats in both languages: the text before the placeholder, one to eight digits
// or capitals A to F, then " - ". A ninth digit fails, because the scan stops after eight and
// finds no separator.
bool BeginsWithCodeText(std::string_view text) {
    for (const LogText& words : {kLogErrorCode, kLogQcertErrorCode}) {
        for (const char* format : {words.english, words.russian}) {
            const std::string_view prefix = FormatPrefix(format);
            if (!StartsWith(text, prefix)) {
                continue;
            }
            size_t at = prefix.size();
            const size_t first = at;
            while (at < text.size() && at - first < 8 &&
                   (IsDigit(text[at]) || (text[at] >= 'A' && text[at] <= 'F'))) {
                ++at;
            }
            if (at > first && StartsWith(text.substr(at), " - ")) {
                return true;
            }
        }
    }
    return false;
}

// Inserted arguments are not scanned again, so a "%s" within a file name stays as text. Once args
// are used up, further placeholders are copied as they stand.
std::string FillPlaceholders(std::string_view format, const std::string* args, size_t count,
                             std::string_view conversions) {
    std::string out;
    out.reserve(format.size());
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() &&
            conversions.find(format[i + 1]) != std::string_view::npos && next < count) {
            out += args[next++];
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

std::optional<LogFileDate> ParseLogFileDate(std::string_view name) {
    const size_t blank = name.find(' ');
    if (blank == std::string_view::npos || blank == 0) {
        return std::nullopt;
    }
    int parts[4] = {};
    size_t count = 0;
    size_t start = 0;
    const std::string_view date = name.substr(0, blank);
    while (count < 4) {
        const size_t dot = date.find('.', start);
        parts[count++] = LeadingNumber(date.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (count < 3) {
        return std::nullopt;
    }
    return LogFileDate{parts[0], parts[1], parts[2], count > 3 ? parts[3] : 0};
}

// The strict reading: "2024.05.07.02 shop.txt" gives number 2 and base "shop". The number part may
// be absent, which gives 0, but the date must be padded and the base not empty.
std::optional<LogFileNameParts> ParseAnyLogFileName(std::string_view name) {
    // YYYY.MM.DD: 10 characters, then ".N..." or the blank.
    constexpr std::string_view kExtension = ".txt";
    if (name.size() < 10 || name[4] != '.' || name[7] != '.') {
        return std::nullopt;
    }
    const int year = Digits(name, 0, 4);
    const int month = Digits(name, 5, 2);
    const int day = Digits(name, 8, 2);
    if (year < 0 || month < 0 || day < 0) {
        return std::nullopt;
    }
    size_t at = 10;
    int number = 0;
    if (at < name.size() && name[at] == '.') {
        const size_t first = ++at;
        while (at < name.size() && IsDigit(name[at])) {
            number = number * 10 + (name[at] - '0');
            ++at;
        }
        if (at == first || at - first > 9) {
            return std::nullopt;
        }
    }
    if (at >= name.size() || name[at] != ' ') {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(at + 1);
    if (rest.size() <= kExtension.size() ||
        rest.substr(rest.size() - kExtension.size()) != kExtension) {
        return std::nullopt;
    }
    return LogFileNameParts{{year, month, day, number},
                            rest.substr(0, rest.size() - kExtension.size())};
}

// The base must match whole, which keeps a profile's operations and errors logs apart as two
// series.
std::optional<LogFileDate> ParseLogFileName(std::string_view name, std::string_view baseName) {
    const auto parts = ParseAnyLogFileName(name);
    if (!parts || parts->base != baseName) {
        return std::nullopt;
    }
    return parts->date;
}

std::string MakeLogFileName(const LogFileDate& date, std::string_view baseName) {
    char text[64];
    // Number 0 is the day's plain name, and RotateFrom counts on from it, so ".01" comes next. Two
    // digits are a minimum: 100 is written in full.
    if (date.number != 0) {
        std::snprintf(text, sizeof text, "%02d.%02d.%02d.%02d", date.year, date.month, date.day,
                      date.number);
    } else {
        std::snprintf(text, sizeof text, "%02d.%02d.%02d", date.year, date.month, date.day);
    }
    return std::string(text) + " " + std::string(baseName) + ".txt";
}

std::string ErrorsLogBaseName(const std::string& profile) {
    return profile + std::string(kErrorsLogSuffix);
}

std::string LogTimeStamp(const std::tm& local) {
    return FormatLogDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec});
}

// Counts from 1970-01-01 on the stamp's own clock, with no time zone applied. 23:59:60 gives the
// same value as the next midnight.
int64_t LogDateTime::Seconds() const {
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

LogDateTime LogDateTime::FromSeconds(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Times before 1970 leave a negative remainder, so a day is borrowed: -1 gives day -1 and rest
    // 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    LogDateTime time;
    CivilFromDays(days, time.year, time.month, time.day);
    time.hour = static_cast<int>(rest / 3600);
    time.minute = static_cast<int>(rest / 60 % 60);
    time.second = static_cast<int>(rest % 60);
    return time;
}

std::optional<LogDateTime> ParseLogDateTime(std::string_view text) {
    if (text.size() != kLogTimeStampLength || text[2] != ':' || text[5] != ':' || text[8] != ' ' ||
        text[11] != '/' || text[14] != '/') {
        return std::nullopt;
    }
    const LogDateTime time{Digits(text, 15, 4), Digits(text, 12, 2), Digits(text, 9, 2),
                           Digits(text, 0, 2),  Digits(text, 3, 2),  Digits(text, 6, 2)};
    // The -1 of an unreadable field falls below each lower bound. The month is tested before
    // DaysInMonth indexes its table with it; second 60 admits a leap second.
    if (time.year < 0 || time.month < 1 || time.month > 12 || time.day < 1 ||
        time.day > DaysInMonth(time.year, time.month) || time.hour < 0 || time.hour > 23 ||
        time.minute < 0 || time.minute > 59 || time.second < 0 || time.second > 60) {
        return std::nullopt;
    }
    return time;
}

std::string FormatLogDateTime(const LogDateTime& time) {
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/%02d/%02d", time.hour, time.minute,
                  time.second, time.day, time.month, time.year);
    return text;
}

// profileField must be in the form WriteLog writes, with control characters escaped, since it is
// compared as it stands.
std::optional<OperationsRecordStart> ParseOperationsRecordStart(std::string_view line,
                                                                std::string_view profileField) {
    std::string_view rest;
    const auto time = ParseStampedLine(line, rest);
    // The profile is matched before the text behind it is taken, as substr throws past the end.
    // The separator after it keeps "shop" from matching a record of "shop2".
    if (!time || !StartsWithEither(rest, kLogProfileLabel, rest) ||
        !StartsWith(rest, profileField) ||
        !StartsWith(rest.substr(profileField.size()), kLogFieldSeparator)) {
        return std::nullopt;
    }
    rest.remove_prefix(profileField.size() + kLogFieldSeparator.size());
    const size_t end = rest.find(kLogFieldSeparator);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view word = rest.substr(0, end);
    const bool success = IsEither(word, kLogSuccess);
    if (!success && !IsEither(word, kLogError)) {
        return std::nullopt;
    }
    // Only the separator after the result word is used up, so the message may hold " | " itself.
    return OperationsRecordStart{*time, success, rest.substr(end + kLogFieldSeparator.size())};
}

// Checks the stamp alone; whether the text is one the writer produces is for
// IsWrittenErrorsRecordText to tell.
std::optional<ErrorsRecordStart> ParseErrorsRecordStart(std::string_view line) {
    std::string_view text;
    const auto time = ParseStampedLine(line, text);
    if (!time) {
        return std::nullopt;
    }
    return ErrorsRecordStart{*time, text};
}

// Start and stop texts must match whole, so the line ending has to be off already. The others go
// through FollowsFormat, which allows a tail: WriteLog may add code, description and detail after
// an error-folder message.
bool IsWrittenErrorsRecordText(std::string_view text) {
    if (BeginsWithCodeText(text) || IsEither(text, kLogInitialization) ||
        IsEither(text, kLogUninitialization)) {
        return true;
    }
    for (const LogText& words : {kLogMovingFileIntoErrorFolder, kLogTemporaryNameRestored,
                                 kLogOutputSetCompleted, kLogOutputSetRemoved}) {
        for (const char* format : {words.english, words.russian}) {
            if (FollowsFormat(text, format)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace daskel::handler
