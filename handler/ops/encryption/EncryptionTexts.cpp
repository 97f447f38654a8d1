#include "handler/ops/encryption/EncryptionTexts.h"

namespace daskel::handler {

namespace {

struct Entry {
    EncryptionText id;
    const char* english;
    const char* russian;
};

// clang-format off
constexpr Entry kTexts[] = {
        {EncryptionText::Encrypt,
         "CS profile : '%s' | Encrypt file %s (size: %s) into '%s' (size: %s) (number of recipients - %s, certificates  - %s)",
         "Профиль справочника : '%s' | Зашифрование файла '%s' (размер: %s) в '%s' (размер: %s) (количество получателей - %s, сертификатов - %s)"},
        {EncryptionText::ArchiveAndEncrypt,
         "CS profile : '%s' | Archive and encrypt file %s (size: %s) into '%s' (size: %s) (number of recipients - %s, certificates  - %s)",
         "Профиль справочника : '%s' | Архивация и зашифрование файла '%s' (размер: %s) в '%s' (размер: %s) (количество получателей - %s, сертификатов - %s)"},
        {EncryptionText::EncryptStream,
         "CS profile : '%s' | Encrypt in stream mode file %s (size: %s) into '%s' (size: %s) (number of recipients - %s, certificates  - %s)",
         "Профиль справочника : '%s' | Шифрование в потоковом режиме файла '%s' (размер: %s) в '%s' (размер: %s) (количество получателей - %s, сертификатов - %s)"},
        {EncryptionText::ArchiveAndEncryptStream,
         "CS profile : '%s' | Archive and encrypt in stream mode file %s (size: %s) into '%s' (size: %s) (number of recipients - %s, certificates  - %s)",
         "Профиль справочника : '%s' | Архивация и шифрование в потоковом режиме файла '%s' (размер: %s) в '%s' (размер: %s) (количество получателей - %s, сертификатов - %s)"},
        {EncryptionText::Decrypt,
         "CS profile : '%s' | Decrypt file %s (size: %s) into '%s' (size: %s)",
         "Профиль справочника : '%s' | Расшифрование файла '%s' (размер: %s) в '%s' (размер: %s)"},
        {EncryptionText::DecryptAndUnarchive,
         "CS profile : '%s' | Decrypt and unarchive file %s (size: %s) into '%s' (size: %s)",
         "Профиль справочника : '%s' | Расшифрование и распаковка файла '%s' (размер: %s) в '%s' (размер: %s)"},
        {EncryptionText::DecryptStream,
         "CS profile : '%s' | Decrypt in stream mode file %s (size: %s) into '%s' (size: %s)",
         "Профиль справочника : '%s' | Расшифрование в потоковом режиме файла '%s' (размер: %s) в '%s' (размер: %s)"},
        {EncryptionText::DecryptAndUnarchiveStream,
         "CS profile : '%s' | Decrypt and unarchive in stream mode file %s (size: %s) into '%s' (size: %s)",
         "Профиль справочника : '%s' | Расшифрование и распаковка в потоковом режиме файла '%s' (размер: %s) в '%s' (размер: %s)"},
        {EncryptionText::Archiving, "Archiving file '%s' (size: %s)",
         "Архивирование файла '%s' (размер: %s)"},
        {EncryptionText::Unarchiving, "Unarchiving file '%s' (size: %s)",
         "Разархивирование файла '%s' (размер: %s)"},
};
// clang-format on

}  // namespace

const char* EncryptionTextOf(EncryptionText id, platform::Edition edition) {
    for (const auto& e : kTexts) {
        if (e.id == id) {
            return edition == platform::Edition::Russian ? e.russian : e.english;
        }
    }
    return "";
}

}  // namespace daskel::handler
