#include "handler/common/codecs/ArchiveErrors.h"

#include <array>
#include <utility>
#include <vector>

#include "handler/log/LogFormat.h"
#include "handler/log/Messages.h"
#include "handler/log/TextTable.h"
#include "platform/Text.h"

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

// clang-format off
constexpr EditionText<ArchiveRefusal> kRefusalTexts[] = {
    {ArchiveRefusal::NotAnArchive, "no end of central directory record, not a ZIP archive",
     "нет записи конца центрального каталога, это не ZIP архив"},
    {ArchiveRefusal::SplitArchive, "it is one part of an archive split over several files, which is not read",
     "это часть архива, разбитого на несколько файлов, такие архивы не читаются"},
    {ArchiveRefusal::DirectoryDamaged, "the central directory is damaged",
     "центральный каталог поврежден"},
    {ArchiveRefusal::EntryCount, "the central directory holds %s entries where the archive states %s",
     "центральный каталог содержит элементов: %s, а в архиве указано: %s"},
    {ArchiveRefusal::LocalHeader, "its local header is damaged or differs from the central directory",
     "локальный заголовок поврежден или не совпадает с центральным каталогом"},
    {ArchiveRefusal::NameMismatch, "its local header names it '%s'",
     "локальный заголовок называет его '%s'"},
    {ArchiveRefusal::SharedData, "its local header and data are those of entry '%s' as well (a zip bomb)",
     "его локальный заголовок и данные принадлежат также элементу '%s' (zip-бомба)"},
    {ArchiveRefusal::Overlap, "its local header and data overlap those of entry '%s' (a possible zip bomb)",
     "его локальный заголовок и данные перекрываются с данными элемента '%s' (возможно, zip-бомба)"},
    {ArchiveRefusal::OverlapsDirectory, "its local header and data overlap the central directory",
     "его локальный заголовок и данные перекрываются с центральным каталогом"},
    {ArchiveRefusal::PastEnd, "its local header and data reach past the end of the archive",
     "его локальный заголовок и данные выходят за конец архива"},
    {ArchiveRefusal::NotOneFile, "it holds %s entries, not one file",
     "архив содержит элементов: %s, а не один файл"},
    {ArchiveRefusal::FolderEntry, "it is a folder, not a file",
     "это каталог, а не файл"},
    {ArchiveRefusal::UnsafeName, "its name is no safe path (an empty, '..' or NUL part)",
     "имя не является безопасным путем (пустая часть, '..' или NUL)"},
    {ArchiveRefusal::Encrypted, "it is encrypted",
     "элемент зашифрован"},
    {ArchiveRefusal::UnknownMethod, "its compression method %s is not supported (only stored and deflated data are read)",
     "метод сжатия %s не поддерживается (читаются только несжатые данные и DEFLATE)"},
    {ArchiveRefusal::DataDamaged, "its compressed data are damaged",
     "сжатые данные повреждены"},
    {ArchiveRefusal::DataTruncated, "its compressed data end early",
     "сжатые данные обрываются"},
    {ArchiveRefusal::LengthMismatch, "its data are not as long as stated",
     "длина данных не совпадает с указанной"},
    {ArchiveRefusal::ChecksumMismatch, "its checksum does not match",
     "контрольная сумма не совпадает"},
    {ArchiveRefusal::NotGzip, "the data do not begin with a gzip header",
     "данные не начинаются с заголовка gzip"},
    {ArchiveRefusal::NotAMember, "the bytes from offset %s on are no gzip member",
     "байты со смещения %s не являются членом gzip"},
    {ArchiveRefusal::MemberDamaged, "gzip member %s at offset %s is damaged: %s",
     "член gzip %s со смещения %s поврежден: %s"},
    {ArchiveRefusal::MemberTruncated, "gzip member %s at offset %s ends early",
     "член gzip %s со смещения %s обрывается"},
    {ArchiveRefusal::UnstorableName,
     "the name may not be stored in an archive: it holds a separator, a control character or bytes that are not UTF-8",
     "имя нельзя сохранить в архиве: оно содержит разделитель, управляющий символ или байты не в UTF-8"},
};
// clang-format on

constexpr EditionText<int> kEntryFormat[] = {{0, "entry '%s': %s", "элемент '%s': %s"}};
constexpr EditionText<int> kArchiveFormat[] = {{0, "Archive '%s'", "Архив '%s'"}};

thread_local ArchiveRefusalNote t_refusal;

// The well-known methods a reader here does not take, by their names.
std::string MethodText(uint64_t method) {
    const char* name = nullptr;
    switch (method) {
        case 9:
            name = "Deflate64";
            break;
        case 12:
            name = "bzip2";
            break;
        case 14:
            name = "LZMA";
            break;
        case 93:
            name = "Zstandard";
            break;
        case 95:
            name = "XZ";
            break;
        case 98:
            name = "PPMd";
            break;
        default:
            return std::to_string(method);
    }
    return std::to_string(method) + " (" + name + ")";
}

// What a refusal's text is filled with, in its order.
std::vector<std::string> Arguments(const ArchiveRefusalNote& note) {
    switch (note.why) {
        case ArchiveRefusal::NameMismatch:
        case ArchiveRefusal::SharedData:
        case ArchiveRefusal::Overlap:
            return {platform::EscapeControls(note.other)};
        case ArchiveRefusal::UnknownMethod:
            return {MethodText(note.first)};
        default:
            return {std::to_string(note.first), std::to_string(note.second),
                    platform::EscapeControls(note.message)};
    }
}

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
    t_refusal = {};
}

void NoteArchiveRefusal(ArchiveRefusalNote note) {
    t_refusal = std::move(note);
}

const ArchiveRefusalNote& LatestArchiveRefusal() {
    return t_refusal;
}

std::string ArchiveRefusalText(platform::Edition edition) {
    const ArchiveRefusalNote& note = t_refusal;
    const char* format = FindText(kRefusalTexts, note.why, edition);
    if (format == nullptr) {
        return {};
    }
    const std::vector<std::string> arguments = Arguments(note);
    const std::string why = FillPlaceholders(format, arguments.data(), arguments.size());
    if (note.entry.empty()) {
        return why;
    }
    return FillPlaceholders(FindText(kEntryFormat, 0, edition),
                            {platform::EscapeControls(note.entry), why});
}

std::string WithArchiveRefusal(std::string detail) {
    if (const std::string why = ArchiveRefusalText(); !why.empty()) {
        detail += ": " + why;
    }
    return detail;
}

std::string ArchiveRefusalDetail(const std::string& quotedArchive) {
    return WithArchiveRefusal(
        FillPlaceholders(FindText(kArchiveFormat, 0, platform::CurrentEdition()), {quotedArchive}));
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
