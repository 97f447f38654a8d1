/*
 * Holds the operations' message texts as one table, each row pairing an identifier with its
 * English and Russian wording, and finds a row by identifier and edition. Callers fill the %s
 * placeholders by position, so both wordings of a row must keep the same placeholders in the same
 * order. A count goes in separately through WithCount, because %d is not one of the %s values.
 * Nothing here changes after start, so lookups share no mutable state.
 */
#include "handler/ops/files/FileTexts.h"

#include <cstdlib>

#include "handler/log/TextTable.h"

namespace daskel::handler {

namespace {

// clang-format off
constexpr EditionText<FileText> kTexts[] = {
        {FileText::Base64Encode, "Base64 encode file %s (size: %s) into file %s (size: %s)",
         "Кодирование в Base64 файла %s (размер: %s) в файл %s (размер: %s)"},
        {FileText::Base64Decode, "Base64 decode file %s (size: %s) into file %s (size: %s)",
         "Раскодирование из Base64 файла %s (размер: %s) в файл %s (размер: %s)"},
        {FileText::CalculateHash,
         "CS profile : '%s' | Calculate hash of file %s (size: %s) and write outcome into file %s (size: %s)",
         "Профиль справочника : '%s' | Вычисление хэша файла %s (размер: %s) и запись в файл %s (размер: %s)"},
        {FileText::HashFormatLabel, "File hash. Format #",
         "Хэш файла. Формат №"},
        {FileText::WriteIntoFile, "Write into file %s (size: %s)",
         "Запись файла %s (размер: %s)"},
        {FileText::MovingFile, "Moving file '%s' (size: %s) into '%s' (size: %s)",
         "Перемещение файла '%s' (размер: %s) в '%s' (размер: %s)"},
        {FileText::MovingAndCopyingFile,
         "Moving file '%s' (size: %s) into '%s' (size: %s) and coping into '%s' (size: %s)",
         "Перемещение файла '%s' (размер: %s) в '%s' (размер: %s) и копирование в '%s' (размер: %s)"},
        {FileText::CreatingDirectory, "Creating directory '%s'",
         "Создание каталога '%s'"},
        {FileText::CopyingFile, "Coping file '%s' (size: %s) into '%s' (size: %s)",
         "Копирование файла '%s' (размер: %s) в '%s' (размер: %s)"},
        {FileText::ArchiveFile, "Archive file '%s' (size: %s) into file '%s' (size: %s)",
         "Архивация файла '%s' (размер: %s) с записью в файл '%s' (размер: %s)"},
        {FileText::UnarchiveFile, "Unarchive file '%s' (size: %s) into file '%s' (size: %s)",
         "Распаковка файла '%s' (размер: %s) с записью в файл '%s' (размер: %s)"},
        {FileText::ExecutingFile, "Executing file '%s' in directory '%s'",
         "Исполнение файла '%s' в каталоге '%s'"},
        {FileText::PackingFiles, "Packing '%d' files from directory '%s' to archive '%s' (size: %s)",
         "Упаковка '%d' файлов из каталога '%s' в архив '%s' (размер: %s)"},
        {FileText::GetFileCreationTime, "Get file '%s' (size: %s) creation time",
         "Получение времени создания файла '%s' (размер: %s)"},
        {FileText::UnpackingFiles, "Unpacking files from archive '%s' (size: %s) to directory '%s'",
         "Распаковка файлов из архива '%s' (размер: %s) в каталог '%s'"},
        {FileText::UnpackedFilesCount, " (unpacked files: %d)",
         " (распаковано файлов: %d)"},
        {FileText::SearchingForFiles, "Searching for files in folder %s",
         "Поиск файлов в директории %s"},
        {FileText::IncompleteBase64,
         "File '%s': the Base64 text ends inside a group of four characters, the one that begins at offset %s",
         "Файл '%s': текст Base64 обрывается внутри группы из четырех символов, начинающейся со смещения %s"},
        {FileText::UnpackedFolderSync, "Syncing directory '%s' of the files unpacked from archive '%s'",
         "Синхронизация каталога '%s' с файлами, распакованными из архива '%s'"},
};
// clang-format on

}  // namespace

// A new identifier needs its row in kTexts as well as its place in the enum; the compiler does not
// notice a missing row, and the first lookup of it ends the process.
const char* FileTextOf(FileText id, platform::Edition edition) {
    if (const char* text = FindText(kTexts, id, edition)) {
        return text;
    }
    // Returning null instead would reach Text(), which builds a std::string from the result, and
    // that is undefined for a null pointer.
    std::abort();  // every identifier has an entry; the texts test proves it
}

// The format is taken by value, so the edit touches only this copy and the table's text stays as
// it is. The %s placeholders are left for the caller to fill.
std::string WithCount(std::string format, size_t count) {
    // A format without "%d" comes back unchanged, and a second "%d" would stay in the text.
    if (const size_t at = format.find("%d"); at != std::string::npos) {
        // The 2 is the length of "%d": " (unpacked files: %d)" with a count of 12 becomes "
        // (unpacked files: 12)".
        format.replace(at, 2, std::to_string(count));
    }
    return format;
}

}  // namespace daskel::handler
