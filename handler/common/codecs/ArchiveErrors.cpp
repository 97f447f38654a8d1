#include "handler/common/codecs/ArchiveErrors.h"

#include <array>

#include "handler/log/Messages.h"
#include "handler/log/TextTable.h"

namespace daskel::handler {

namespace {

using Text = EditionText<uint32_t>;

constexpr std::array kTexts = {
    Text{0x40001, "Not enough memory", "Не достаточно оперативной памяти"},
    Text{0x40018, "Packaging procedure initialization failure",
         "Ошибка инициализации процедуры сжатия"},
    Text{0x40019, "Unpackaging procedure initialization failure",
         "Ошибка инициализации процедуры распаковки"},
    Text{0x4001A, "Archived data file creation failure",
         "Ошибка создания файла с запакованными данными"},
    Text{0x4001B, "Unarchived data file creation failure",
         "Ошибка создания файла с распакованными данными"},
    Text{0x4001C, "Archived data file size definition failure",
         "Ошибка определения размера файла с сжатыми данными"},
    Text{0x4001D, "Unarchived data file size definition failure",
         "Ошибка определения размера файла с распакованными данными"},
    Text{0x4001E, "Archived data file size is zero", "Файл с сжатыми данными имеет нулевую длину"},
    Text{0x4001F, "Unarchived data file size is zero",
         "Файл с исходными данными имеет нулевую длину"},
    Text{0x40020, "Archived data file opening failure", "Ошибка открытия файла с сжатыми данными"},
    Text{0x40021, "Unarchived data file opening failure",
         "Ошибка открытия файла с исходными данными"},
    Text{0x40022, "Archived data reading from file failure",
         "Ошибка чтения сжатых данных из файла"},
    Text{0x40023, "Unarchived data reading from file failure",
         "Ошибка чтения исходных данных из файла"},
    Text{0x40024, "Archived data writing to file failure", "Ошибка записи сжатых данных в файл"},
    Text{0x40025, "Unarchived data writing to file failure",
         "Ошибка записи распакованных данных в файл"},
    Text{0x40026, "Data archivation failure", "Ошибка сжатия данных"},
    Text{0x40027, "Data unarchivation failure", "Ошибка распаковки данных"},
    Text{0x40028, "Unable to define end of archived data",
         "Не удалось определить конец сжатых данных"},
    Text{0xE1718007, "Unable to get last modify time of archived data file",
         "Не удалось получить время последнего изменения файла с сжатыми данными"},
    Text{0xE1718008, "Unable to set gzip file header",
         "Не удалось задать гаголовок gzip файла с сжатыми данными"},
    Text{0xE1718009, "Unable to get gzip file header",
         "Не удалось получить гаголовок gzip файла с сжатыми данными"},
};

thread_local uint32_t t_systemError = 0;
// The system's own text of an error without a Windows number (31), taken when it is noted:
// later calls on this thread may map other errors.
thread_local std::string t_systemText;

}  // namespace

uint32_t ArchiveSystemError() {
    return t_systemError;
}

void ClearArchiveSystemError() {
    t_systemError = 0;
    t_systemText.clear();
}

uint32_t NoteArchiveSystemError(uint32_t code) {
    if (code != 0 && t_systemError == 0) {
        t_systemError = code;
        t_systemText =
            code == platform::kErrorGenFailure ? platform::WindowsCodeDescription(code) : "";
    }
    return code;
}

uint32_t NoteArchiveErrno(int err) {
    return NoteArchiveSystemError(platform::WindowsCodeFromErrno(err));
}

uint32_t ArchiveFailure(uint32_t code, std::string& description) {
    if (t_systemError == 0) {
        return code;
    }
    description = t_systemText;
    return t_systemError;
}

std::string ArchiveErrorText(uint32_t code, platform::Edition edition) {
    if (const char* text = FindText(kTexts, code, edition)) {
        return text;
    }
    return MessageText(MessageId::ErrorDescriptionNotFound, edition);
}

std::string NotOneFileText(platform::Edition edition) {
    return edition == platform::Edition::Russian
               ? "Поддерживаются только архивы, содержащие один файл"
               : "Only zipfiles with one archived file are supported";
}

}  // namespace daskel::handler
