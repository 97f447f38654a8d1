/*
 * Turns errno values into Windows error codes, finds English or Russian texts for those codes, and
 * makes text fit for one output line by escaping control characters. The language is one
 * process-wide atomic, detected from the environment on first use unless it was set before. An
 * errno with no matching code is kept per thread, and the description function reads it back, so a
 * failure must be described on the thread that mapped it and before that thread maps another. The
 * escaping shares no state with the rest; it depends only on the strict UTF-8 decoder.
 */
#include "platform/Text.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/Unicode.h"

namespace daskel::platform {

namespace {

// Stored in place of an Edition until one is detected or set; CurrentEdition treats it as the
// order to detect.
constexpr int kEditionUnset = -1;
std::atomic<int> g_edition{kEditionUnset};

// Per thread, so a failure on one thread cannot change how another thread's failure is described.
// Zero means that the last mapping here found a code, or that there was none yet.
thread_local int t_lastUnmappedErrno = 0;

// Reads no further than the terminator: for "" the first test already fails, and for "r" value[1]
// is the NUL. Only the two leading letters count, so "ru", "ru_RU.UTF-8" and "RU" all match.
bool StartsWithRu(const char* value) {
    return (value[0] == 'r' || value[0] == 'R') && (value[1] == 'u' || value[1] == 'U');
}

struct ErrorText {
    uint32_t code;
    const char* english;
    const char* russian;
};

// The system's own message texts, without their final period and line break.
constexpr ErrorText kErrorTexts[] = {
    {0, "The operation completed successfully", "Операция успешно завершена"},
    {1, "Incorrect function", "Неверная функция"},
    {2, "The system cannot find the file specified", "Не удается найти указанный файл"},
    {3, "The system cannot find the path specified", "Системе не удается найти указанный путь"},
    {4, "The system cannot open the file", "Системе не удается открыть файл"},
    {5, "Access is denied", "Отказано в доступе"},
    {6, "The handle is invalid", "Неверный дескриптор"},
    {8, "Not enough memory resources are available to process this command",
     "Недостаточно памяти для обработки команды"},
    {13, "The data is invalid", "Недопустимые данные"},
    {14, "Not enough memory resources are available to complete this operation",
     "Недостаточно памяти для завершения операции"},
    {17, "The system cannot move the file to a different disk drive",
     "Системе не удается переместить файл на другой диск"},
    {18, "There are no more files", "Больше файлов не осталось"},
    {19, "The media is write protected", "Носитель защищен от записи"},
    {21, "The device is not ready", "Устройство не готово"},
    {23, "Data error (cyclic redundancy check)", "Ошибка в данных (CRC)"},
    {29, "The system cannot write to the specified device",
     "Системе не удается произвести запись на устройство"},
    {30, "The system cannot read from the specified device",
     "Системе не удается произвести чтение с устройства"},
    {31, "A device attached to the system is not functioning",
     "Присоединенное к системе устройство не работает"},
    {32, "The process cannot access the file because it is being used by another process",
     "Процесс не может получить доступ к файлу, так как этот файл занят другим процессом"},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file",
     "Процесс не может получить доступ к файлу, так как часть этого файла заблокирована другим "
     "процессом"},
    {38, "Reached the end of the file", "Достигнут конец файла"},
    {39, "The disk is full", "Нет места на диске"},
    {80, "The file exists", "Файл существует"},
    {87, "The parameter is incorrect", "Параметр задан неверно"},
    {112, "There is not enough space on the disk", "Недостаточно места на диске"},
    {122, "The data area passed to a system call is too small",
     "Область данных, переданная по системному вызову, слишком мала"},
    {123, "The filename, directory name, or volume label syntax is incorrect",
     "Синтаксическая ошибка в имени файла, имени папки или метке тома"},
    {145, "The directory is not empty", "Папка не пуста"},
    {161, "The specified path is invalid", "Указан недопустимый путь"},
    {170, "The requested resource is in use", "Требуемый ресурс занят"},
    {183, "Cannot create a file when that file already exists",
     "Невозможно создать файл, так как он уже существует"},
    {206, "The filename or extension is too long",
     "Имя файла или его расширение имеет слишком большую длину"},
    {234, "More data is available", "Имеются дополнительные данные"},
    {259, "No more data is available", "Дополнительные данные отсутствуют"},
    {267, "The directory name is invalid", "Неверно задано имя папки"},
    {1009, "The configuration registry database is corrupt", "База данных реестра повреждена"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion",
     "Попытка произвести недопустимую операцию над параметром реестра, отмеченным для удаления"},
    {1117, "The request could not be performed because of an I/O device error",
     "Запрос не был выполнен из-за ошибки ввода/вывода на устройстве"},
    {1224, "The requested operation cannot be performed on a file with a user-mapped section open",
     "Запрошенную операцию нельзя выполнить для файла с открытой пользователем сопоставленной "
     "секцией"},
    {1359, "An internal error occurred", "Внутренняя ошибка"},
};

}  // namespace

// Reads the environment afresh on each call and stores nothing; CurrentEdition does the
// remembering.
Edition DetectEdition() {
    // Another value than "ru" or "en", in any letter case, is not an error: it falls through to
    // the locale variables.
    if (const char* forced = std::getenv("DASKEL_EDITION"); forced != nullptr) {
        if (strcasecmp(forced, "ru") == 0) {
            return Edition::Russian;
        }
        if (strcasecmp(forced, "en") == 0) {
            return Edition::English;
        }
    }
    // The first of these that is set and not empty decides, as it does for messages.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset. With LC_ALL empty, LC_MESSAGES=en_US.UTF-8 and
        // LANG=ru_RU.UTF-8 the answer is English, because the loop returns at LC_MESSAGES and
        // never reads LANG.
        if (value != nullptr && value[0] != '\0') {
            return StartsWithRu(value) ? Edition::Russian : Edition::English;
        }
    }
    return Edition::English;
}

Edition CurrentEdition() {
    int value = g_edition.load(std::memory_order_acquire);
    if (value == kEditionUnset) {
        int detected = static_cast<int>(DetectEdition());
        // Stores the detected edition only while none is there, so a SetEdition made by another
        // thread during detection is kept and threads that detect at once agree on one result.
        g_edition.compare_exchange_strong(value, detected, std::memory_order_acq_rel);
        // Needed after a successful exchange too: that leaves value at kEditionUnset, which must
        // not be cast to an Edition.
        value = g_edition.load(std::memory_order_acquire);
    }
    return static_cast<Edition>(value);
}

// Replaces whatever was detected or set before. Called ahead of the first CurrentEdition, it also
// keeps the environment from being read there.
void SetEdition(Edition edition) {
    g_edition.store(static_cast<int>(edition), std::memory_order_release);
}

uint32_t WindowsCodeFromErrno(int err, ErrnoSite site) {
    // Cleared first, so that an errno left from an earlier failure cannot describe this one.
    t_lastUnmappedErrno = 0;
    switch (err) {
        case 0:
            return 0;
        case ENOENT:
            // The same errno gives "path not found" (3) or "file not found" (2) depending on what
            // the caller was doing, which is why the site must be passed correctly.
            return (site == ErrnoSite::Folder || site == ErrnoSite::CreateNew) ? 3 : 2;
        case ENOTDIR:
            return 3;
        case EACCES:
        case EPERM:
            return 5;
        case ENOMEM:
            return 8;
        case EMFILE:
        case ENFILE:
            return 4;
        case EBUSY:
        case ETXTBSY:
        case EAGAIN:  // a refused lease or lock
            return 32;
        case EEXIST:
            // 80 is the text for an existing file, 183 the one for failing to create what already
            // exists; the site chooses between them.
            return (site == ErrnoSite::File || site == ErrnoSite::CreateNew) ? 80 : 183;
        case EXDEV:
            return 17;
        case EROFS:
            return 19;
        case ENOSPC:
        case EDQUOT:
            return 112;
        case ENAMETOOLONG:
            return 206;
        case EIO:
            return 1117;
        default:
            // The general code loses the cause, so the errno is kept for WindowsCodeDescription
            // and LastUnmappedErrno.
            t_lastUnmappedErrno = err;
            return kErrorGenFailure;
    }
}

int LastUnmappedErrno() {
    return t_lastUnmappedErrno;
}

// Gives an empty string for a code that is not in the table, so a caller that shows the result has
// to allow for that.
std::string WindowsErrorText(uint32_t code, Edition edition) {
    for (const auto& entry : kErrorTexts) {
        if (entry.code == code) {
            return edition == Edition::Russian ? entry.russian : entry.english;
        }
    }
    return {};
}

std::string WindowsCodeDescription(uint32_t code, Edition edition) {
    // Only the general code looks at the kept errno; every other code goes straight to the table.
    // The errno text is English in both editions.
    if (code == kErrorGenFailure && t_lastUnmappedErrno != 0) {
        // strerrordesc_np is the untranslated text, whatever the process locale.
        if (const char* text = strerrordesc_np(t_lastUnmappedErrno); text != nullptr) {
            return text;
        }
    }
    return WindowsErrorText(code, edition);
}

// Writes each escaped byte as \x and two upper-case digits: a line feed becomes \x0A. A backslash
// already in the text passes unchanged, so the result is for display and cannot be decoded back
// with certainty.
std::string EscapeControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](std::string_view bytes) {
        for (const char ch : bytes) {
            // Without the unsigned cast a byte from 0x80 up could be negative as a char, and the
            // shift below would index before kHex.
            const auto byte = static_cast<unsigned char>(ch);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    };
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                escape(text.substr(i, 1));
            } else {
                out += text[i];
            }
            ++i;
            continue;
        }
        size_t next = i;
        char32_t cp = 0;
        // A failed decode consumes nothing, so exactly one byte is escaped and decoding resumes at
        // the next. The bytes E2 41 come out as \xE2 followed by a plain A.
        if (!DecodeUtf8At(text, next, cp)) {
            escape(text.substr(i, 1));  // a byte that begins no character
            ++i;
            continue;
        }
        // Line breaks that readers of Unicode text split lines at.
        if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
            // The whole sequence is escaped byte by byte: U+2028 becomes \xE2\x80\xA8.
            escape(text.substr(i, next - i));
        } else {
            out.append(text.substr(i, next - i));
        }
        i = next;
    }
    return out;
}

}  // namespace daskel::platform
