// The texts of the library's codes in both editions, and of the programs' own codes that
// are shown with the library's texts.
#include <cstring>

#include "Errors.h"
#include "platform/Text.h"

namespace zorp1 {
namespace {

struct CodeText {
    uint32_t code;
    const char* english;
    const char* russian;
};

constexpr CodeText kTexts[] = {
    {QCERT_OK, "The operation completed successfully", "Операция успешно завершена"},
    {QCERT_E_CRL_NOTHING_DONE, "Revocation lists are up to date",
     "Списки отозванных сертификатов актуальны"},
    {QCERT_E_INVALID_BLOCK, "Invalid parameter block, flag or index",
     "Неправильный блок параметров, флаг или индекс"},
    {QCERT_E_PROFILE_NOT_FOUND, "CS profile not found", "Профиль справочника не найден"},
    {QCERT_E_PROFILE_STORE, "CS profile settings cannot be read",
     "Не удалось прочитать настройки профиля справочника"},
    {QCERT_E_PROFILE_VALUE, "CS profile setting is missing or invalid",
     "Настройка профиля справочника отсутствует или неверна"},
    {QCERT_E_CERT_FILE, "Certificate file cannot be read", "Не удалось прочитать файл сертификата"},
    {QCERT_E_CERT_CORRUPT, "Certificate is corrupt or has an unknown format",
     "Сертификат поврежден или имеет неизвестный формат"},
    {QCERT_E_KEY_FILE, "Private key file cannot be read",
     "Не удалось прочитать файл закрытого ключа"},
    {QCERT_E_KEY_EXPOSED, "Private key file is readable by other users",
     "Файл закрытого ключа доступен для чтения другим пользователям"},
    {QCERT_E_KEY_CORRUPT, "Private key is corrupt or has an unknown format",
     "Закрытый ключ поврежден или имеет неизвестный формат"},
    {QCERT_E_KEY_ENCRYPTED,
     "Private key is password-protected: password-protected keys are not supported, convert it "
     "with `openssl pkey`",
     "Закрытый ключ защищен паролем: такие ключи не поддерживаются, преобразуйте его командой "
     "`openssl pkey`"},
    {QCERT_E_KEY_MISMATCH, "Private key does not belong to the certificate",
     "Закрытый ключ не соответствует сертификату"},
    {QCERT_E_FOLDER, "Folder cannot be read", "Не удалось прочитать каталог"},
    {QCERT_E_NO_MEMORY, "Not enough memory", "Недостаточно памяти"},
    {QCERT_E_GOST_UNAVAILABLE, "GOST algorithms are not available", "Алгоритмы ГОСТ недоступны"},
    {QCERT_E_NO_OWN_KEY, "CS profile has no own certificate and private key",
     "В профиле справочника нет собственного сертификата и закрытого ключа"},
    {QCERT_E_FILE_OPEN, "File cannot be opened", "Не удалось открыть файл"},
    {QCERT_E_FILE_READ, "File cannot be read", "Не удалось прочитать файл"},
    {QCERT_E_FILE_WRITE, "File cannot be written", "Не удалось записать файл"},
    {QCERT_E_NOT_SUPPORTED, "Function is not supported by this version of the library",
     "Функция не поддерживается этой версией библиотеки"},
    {QCERT_E_CONTEXT_MINIMAL, "Function needs a context opened for a CS profile",
     "Функции нужен контекст, открытый для профиля справочника"},
    {QCERT_E_STOPPED, "Stopped on request", "Остановлено по запросу"},
    {QCERT_E_NO_SIGNATURE, "Data holds no signature", "Данные не содержат подписи"},
    {QCERT_E_ATTACHED_DETACHED, "Signature is attached where a detached one is needed, or back",
     "Подпись присоединенная, а нужна отсоединенная, или наоборот"},
    {QCERT_E_SIGNER_NOT_FOUND, "Signer certificate not found", "Сертификат подписанта не найден"},
    {QCERT_E_SIGNATURE_INVALID, "Signature is invalid", "Подпись неверна"},
    {QCERT_E_CHAIN_UNTRUSTED, "Certificate chain is not trusted",
     "Цепочка сертификатов не является доверенной"},
    {QCERT_E_CERT_NOT_VALID, "Certificate is expired or not yet valid",
     "Срок действия сертификата истек или еще не наступил"},
    {QCERT_E_CERT_REVOKED, "Certificate is revoked", "Сертификат отозван"},
    {QCERT_E_KEY_USAGE, "Key usage of the certificate does not allow this operation",
     "Назначение ключа сертификата не допускает эту операцию"},
    {QCERT_E_STREAM_HANDLE, "Stream handle is invalid", "Неверный дескриптор потока"},
    {QCERT_E_REVOCATION_UNKNOWN, "Revocation status of a certificate cannot be checked",
     "Не удалось проверить, отозван ли сертификат"},
    {QCERT_E_CMS_CORRUPT, "Data is no valid CMS message", "Данные не являются сообщением CMS"},
    {QCERT_E_NO_RECIPIENTS, "No recipient certificates given", "Не заданы сертификаты получателей"},
    {QCERT_E_RECIPIENT_REJECTED, "Recipient certificate cannot be used for encryption",
     "Сертификат получателя нельзя использовать для шифрования"},
    {QCERT_E_NOT_RECIPIENT, "Data is not encrypted for this CS profile's key",
     "Данные зашифрованы не для ключа этого профиля справочника"},
    {QCERT_E_UNSUPPORTED_CIPHER, "Unsupported content cipher",
     "Алгоритм шифрования содержимого не поддерживается"},
    {QCERT_E_ENCRYPT_FAILED, "Encryption failed", "Ошибка шифрования"},
    {QCERT_E_DECRYPT_FAILED, "Decryption failed", "Ошибка расшифрования"},
    {QCERT_E_NOT_FOUND, "Certificate not found", "Сертификат не найден"},
    {QCERT_E_CRL_CORRUPT, "Revocation list is corrupt", "Список отозванных сертификатов поврежден"},
    {QCERT_E_CRL_UNTRUSTED, "Revocation list is not signed by a trusted issuer",
     "Список отозванных сертификатов не подписан доверенным издателем"},
    {QCERT_E_CRL_ADDRESS, "Revocation list address is not allowed: only http and https",
     "Недопустимый адрес списка отозванных сертификатов: разрешены только http и https"},
    {QCERT_E_CRL_DOWNLOAD, "Revocation list cannot be downloaded",
     "Не удалось загрузить список отозванных сертификатов"},
    {QCERT_E_CRL_ISSUER_UNKNOWN, "Issuer of the revocation list is not known yet",
     "Издатель списка отозванных сертификатов пока неизвестен"},
    {QCERT_E_CRL_EXPIRED, "Revocation list has expired",
     "Истёк срок действия списка отозванных сертификатов"},
    {QCERT_E_CRL_UNUSABLE, "Revocation list cannot be used",
     "Список отозванных сертификатов не может быть использован"},
    {QCERT_E_HASH_ALGORITHM, "Hash algorithm is not supported",
     "Алгоритм хэширования не поддерживается"},
    {QCERT_E_HASH_FAILED, "Hashing failed", "Ошибка хэширования"},
    {QCERT_E_LDAP_UNREACHABLE, "Directory server (LDAP) cannot be reached",
     "Сервер справочника (LDAP) недоступен"},
    {QCERT_E_LDAP_TIMEOUT, "Directory server (LDAP) did not answer in time",
     "Сервер справочника (LDAP) не ответил вовремя"},
    {QCERT_E_LDAP_TLS, "Secure connection to the directory server (LDAP) failed",
     "Не удалось установить защищенное соединение с сервером справочника (LDAP)"},
    {QCERT_E_LDAP_BIND, "Directory server (LDAP) refused the login",
     "Сервер справочника (LDAP) отклонил вход"},
    {QCERT_E_LDAP_SEARCH, "Directory server (LDAP) refused the search",
     "Сервер справочника (LDAP) отклонил поиск"},
    {QCERT_E_LDAP_PASSWORD, "Directory password file cannot be read or is readable by others",
     "Файл пароля справочника не читается или доступен другим пользователям"},
    {QCERT_E_TSP_URL, "Time-stamp server address is invalid",
     "Неверный адрес сервера штампов времени"},
    {QCERT_E_TSP_TRANSPORT, "Time-stamp server cannot be reached",
     "Сервер штампов времени недоступен"},
    {QCERT_E_TSP_HTTP, "Time-stamp server gave an invalid answer",
     "Сервер штампов времени дал неверный ответ"},
    {QCERT_E_TSP_REFUSED, "Time stamp was not granted", "Штамп времени не выдан"},
    {QCERT_E_TSP_MISMATCH, "Time-stamp reply does not match the request",
     "Ответ сервера штампов времени не соответствует запросу"},
    {QCERT_E_TSP_SIGNATURE, "Time-stamp signature is invalid", "Подпись штампа времени неверна"},
    {QCERT_E_NO_TIMESTAMP, "Signature has no time stamp", "Подпись не содержит штампа времени"},
    {QCERT_E_TSA_UNTRUSTED, "Time-stamp server certificate is not trusted",
     "Сертификат сервера штампов времени не является доверенным"},
    {QCERT_E_TSP_IMPRINT, "Time stamp belongs to other data",
     "Штамп времени относится к другим данным"},
    // The programs' own codes, which they show with this library's texts.
    {0xE1718001u, "Could not find signers in signature from following signers lists: ",
     "В ЭП не найдены подписанты из списков подписантов: "},
    {0xE1718002u, "Bad signature type", "Неправильный тип подписи"},
    {0xE1718003u, "Bad signature type", "Неправильный тип подписи"},
    {0xE1718004u, "File size more than 2 GB or zero", "Размер файла больше 2ГБ или равен нулю"},
    {0xE1718006u, "Only zipfiles with one archived file are supported",
     "Поддерживаются только архивы, содержащие один файл"},
    {0xE1718007u, "Unable to get last modify time of archived data file",
     "Не удалось получить время последнего изменения файла с сжатыми данными"},
    {0xE1718008u, "Unable to set gzip file header",
     "Не удалось задать гаголовок gzip файла с сжатыми данными"},
    {0xE1718009u, "Unable to get gzip file header",
     "Не удалось получить гаголовок gzip файла с сжатыми данными"},
    {0xE171800Au, "File '%s' with temporate extension %s was skipped",
     "Файл '%s' с временным расширением %s был пропущен"},
    {0xE171800Bu, "File '%s' was selected for handling but was not found",
     "Файл '%s' был выбран для обработки но не был найден"},
    {0xE171800Du, "Name conflict between unpacking directory and existing file was occurred",
     "При распаковке директории произрошел конфликт имен с существующим файлом"},
};

struct HintTexts {
    Hint hint;
    const char* english;
    const char* russian;
};

constexpr HintTexts kHints[] = {
    {Hint::ConvertSealedKey,
     "%s: openssl pkey -in '%s' -out NEW.key (asks for the password once); chmod 600 NEW.key "
     "and name it in the CS profile's PrivateKey",
     "%s: openssl pkey -in '%s' -out NEW.key (пароль будет запрошен один раз); chmod 600 NEW.key "
     "и укажите этот файл в параметре PrivateKey профиля справочника"},
    {Hint::ConvertPem,
     "%s is PEM text, not DER: convert it with openssl cms -cmsout -inform PEM -in %s "
     "-outform DER -out NEW.p7e",
     "%s - текст PEM, а не DER: преобразуйте его командой openssl cms -cmsout -inform PEM -in %s "
     "-outform DER -out NEW.p7e"},
    {Hint::ConvertSmime,
     "%s is S/MIME text, not DER: convert it with openssl cms -cmsout -inform SMIME -in %s "
     "-outform DER -out NEW.p7e",
     "%s - текст S/MIME, а не DER: преобразуйте его командой openssl cms -cmsout -inform SMIME "
     "-in %s -outform DER -out NEW.p7e"},
    {Hint::OutputDenied,
     "this account may not write in the output folder %s: give it write access there",
     "эта учётная запись не может писать в выходной каталог %s: дайте ей право записи в него"},
    {Hint::OutputReadOnly,
     "the output folder %s is read-only here: on a writable file system, the handler's service "
     "unit must name it in ReadWritePaths= (a drop-in, as the README shows)",
     "выходной каталог %s здесь доступен только для чтения: если файловая система доступна для "
     "записи, служба обработчика должна указать его в ReadWritePaths= (дополнение к модулю, как "
     "показано в README)"},
    {Hint::OutputFull, "the file system of the output folder %s is full: free space on it",
     "файловая система выходного каталога %s заполнена: освободите на ней место"},
};

}  // namespace

std::string HintText(Hint hint, std::initializer_list<std::string_view> args) {
    const bool russian = daskel::platform::CurrentEdition() == daskel::platform::Edition::Russian;
    std::string_view format;
    for (const auto& h : kHints) {
        if (h.hint == hint) {
            format = russian ? h.russian : h.english;
        }
    }
    std::string out;
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' &&
            next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

std::string ErrorText(uint32_t code) {
    const bool russian = daskel::platform::CurrentEdition() == daskel::platform::Edition::Russian;
    for (const auto& t : kTexts) {
        if (t.code == code) {
            return russian ? t.russian : t.english;
        }
    }
    return {};
}

}  // namespace zorp1

extern "C" QCERT_API char* QCERT_GetErrorText(uint32_t code, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return nullptr;
    }
    const std::string text = zorp1::ErrorText(code);
    if (text.empty()) {
        buffer[0] = '\0';
        return nullptr;
    }
    // Cut on a character boundary so that a short buffer never ends in half a character.
    size_t n = std::min<size_t>(text.size(), size - 1);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}
