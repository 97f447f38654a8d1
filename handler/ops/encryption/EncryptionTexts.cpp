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
        {EncryptionText::SignAndEncrypt,
         "CS profile : '%s' | Create signature of file %s (size: %s) and encrypt into file %s (size: %s) (number of recipients - %s, certificates  - %s)",
         "Профиль справочника : '%s' | Создание ЭП файла '%s' (размер: %s) и зашифрование в файл '%s' (размер: %s) (количество получателей - %s, сертификатов - %s)"},
        {EncryptionText::SignArchiveAndEncrypt,
         "CS profile : '%s' | Create signature of file %s (size: %s), archive and encrypt into file %s (size: %s) (number of recipients - %s, certificates  - %s)",
         "Профиль справочника : '%s' | Создание ЭП файла '%s' (размер: %s), архивация и зашифрование в файл '%s' (размер: %s) (количество получателей - %s, сертификатов - %s)"},
        {EncryptionText::EncryptStep,
         "CS profile : '%s'. Encrypt file %s (size: %s) into '%s' (size: %s) (number of recipients - %s, certificates  - %s)",
         "Профиль справочника : '%s'. Зашифрование файла '%s' (размер: %s) в '%s' (размер: %s) (количество получателей - %s, сертификатов - %s)"},
        {EncryptionText::DecryptAndVerify,
         "CS profile : '%s' | Decrypt and verify signatures of file %s (size: %s), delete signatures (%s) and write outcome into file %s (size: %s)",
         "Профиль справочника : '%s' | Расшифрование и проверка ЭП файла '%s' (размер: %s) и удаление подписей (%s шт.) с записью в файл '%s' (размер: %s)"},
        {EncryptionText::DecryptUnarchiveAndVerify,
         "CS profile : '%s' | Decrypt, unarchive and verify signatures of file %s (size: %s), deleting signatures (%s) and write outcome into file %s (size: %s)",
         "Профиль справочника : '%s' | Расшифрование, распаковка и проверка ЭП файла '%s' (размер: %s) и удаление подписей (%s шт.) с записью в файл '%s' (размер: %s)"},
        {EncryptionText::DecryptStep,
         "CS profile : '%s'. Decrypt file %s (size: %s) into '%s' (size: %s)",
         "Профиль справочника : '%s'. Расшифрование файла '%s' (размер: %s) в '%s' (размер: %s)"},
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
