#include "handler/common/ProtocolTexts.h"

namespace daskel::handler {

namespace {

struct Entry {
    ProtocolText id;
    const char* english;
    const char* russian;
};

// clang-format off
constexpr Entry kTexts[] = {
        {ProtocolText::RenameToTemporary, "Rename file '%s' (size: %s) to temporate format '%s'",
         "Переименование файла '%s' (размер: %s) во временный формат '%s'"},
        {ProtocolText::OpenFile, "Open file %s (size: %s)",
         "Открытие файла %s (размер: %s)"},
        {ProtocolText::FileIsReadOnly, ". File is ReadOnly",
         ". Файл доступен только для чтения"},
        {ProtocolText::MovedToErrorFolder, ". File moved to error directory with name %s",
         ". Файл перемещен в каталог ошибок под именем %s"},
        {ProtocolText::PairMovedToErrorFolder, ". Files moved to error directory with names %s ; %s",
         ". Файлы перемещены в каталог ошибок под именами %s ; %s"},
        {ProtocolText::CreateFile, "Create file %s",
         "Создание файла %s"},
        {ProtocolText::AttemptsReached100, ".\r\nCount of attempt's to rename conflict file reached 100",
         ".\r\nСчетчик попыток переименования конфликтного файла достиг 100"},
        {ProtocolText::RenamingFile, ". Renaming file '%s' (size: %s) into '%s' (size: %s)",
         ". Переименование файла '%s' (размер: %s) в '%s' (размер: %s)"},
        {ProtocolText::DeleteFile, "Delete file %s (size: %s)",
         "Удаление файла %s (размер: %s)"},
        {ProtocolText::SearchingCertificate, "Searching for certificate '%s' for files encryptment in folder '%s'",
         "Поиск сертификата '%s' для шифрования файлов в папке '%s'"},
        {ProtocolText::SearchingCertificateStream, "Searching for certificate '%s' for stream files encryptment in folder '%s'",
         "Поиск сертификата '%s' для потокового шифрования файлов в папке '%s'"},
        {ProtocolText::MovingFilesToErrorFolder, "Moving %d files from folder '%s' into error folder '%s'",
         "Перемещение %d файлов из папки '%s' в каталог ошибок '%s'"},
        {ProtocolText::NoCsProfileForRule, "Checking CS profile '%s' of the rule's crypto operation",
         "Проверка профиля справочника '%s' криптографической операции правила"},
};
// clang-format on

}  // namespace

const char* ProtocolTextOf(ProtocolText id, platform::Edition edition) {
    for (const auto& e : kTexts) {
        if (e.id == id) {
            return edition == platform::Edition::Russian ? e.russian : e.english;
        }
    }
    return "";
}

}  // namespace daskel::handler
