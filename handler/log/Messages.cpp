#include "handler/log/Messages.h"

#include <cstdlib>

#include "handler/log/LogFormat.h"
#include "handler/log/TextTable.h"

namespace daskel::handler {

namespace {

// clang-format off
constexpr EditionText<MessageId> kMessages[] = {
        {MessageId::AboutProgramm, "About programm...",
         "О программе..."},
        {MessageId::Exit, "Exit",
         "Выход"},
        {MessageId::ChooseProfile, "Choose profile",
         "Выберите профиль"},
        {MessageId::ProgramTitle, "daskel-handler",
         "daskel-handler"},
        {MessageId::TrayTipPrefix, "Ostrel AC Daskel - ",
         "АК Ostrel Daskel - "},
        {MessageId::ClientDaskel, "Client Daskel",
         "Клиент Daskel"},
        {MessageId::VersionFormat, "daskel-handler%s Version 1.0",
         "daskel-handler%s Версия 1.0"},
        {MessageId::CreateOpenRegisterKey, "Create (open) register key %s",
         "Создание (открытие) ключа реестра %s"},
        {MessageId::CreateFile, "Create file %s",
         "Создание файла %s"},
        {MessageId::WriteToLogPath, "Write to log path %s",
         "Запись в журнал в директории %s"},
        {MessageId::SearchRegisterKeySubkeys, "Search register key %s subkeys",
         "Поиск подразделов ключа реестра %s"},
        {MessageId::MinimalCryptocontextInitialization, "Minimal cryptocontext initialization",
         "Инициализация минимального криптоконтекста"},
        {MessageId::QueryCsProfile, "Query CS profile",
         "Запрос профиля справочника"},
        {MessageId::ProfileAllreadyOpened, "Profile '%s' is allready opened.",
         "Профиль '%s' уже работает."},
        {MessageId::CreateMutex, "Create mutex",
         "Создание подпроцесса"},
        {MessageId::CreateTrayIcon, "Create tray icon",
         "Создание иконки на панели задач"},
        {MessageId::PerformingOperationQuestion, "Ostrel AC Daskel performing operation on file right now.\r\nPress 'Yes' to wait for handler to end last task.\r\nPress 'No' to close handler emmidietly (WARNING: possible loss of data!).\r\n",
         "АК Ostrel Daskel в данный выполняет операцию над файлом.\r\nНажмите 'Да' чтобы подождать до момента окончания последней операции.\r\nНажмите 'Нет' чтобы закрыть обработчик немедленно (ВНИМАНИЕ: возможна потеря данных!).\r\n"},
        {MessageId::TimeoutForHandlerToClose, "Timeout for handler to close is exceeded",
         "Время ожидания закрытия обработчика истекло"},
        {MessageId::CriticalProfileRegisterKey, "Critical error: create (open) profile register key. Handler shut down",
         "Критическая ошибка: создание (открытие) ключа реестра профиля. Остановка обработчика"},
        {MessageId::CriticalWriteToLog, "Critical error: write to log. Handler shut down",
         "Критическая ошибка: запись в журнал. Остановка обработчика"},
        {MessageId::CriticalCryptocontextInitialization, "Critical error: cryptocontext initialization. Handler shut down",
         "Критическая ошибка: инициализация криптопрофиля. Остановка обработчика"},
        {MessageId::ReadingIntegerValue, "Reading integer value '%s' from register",
         "Чтение из реестра числового значения '%s'"},
        {MessageId::ReadingStringValue, "Reading string value '%s' from register",
         "Чтение из реестра строкового значения '%s'"},
        {MessageId::ReadingMultistringValue, "Reading multistring value '%s' from register",
         "Чтение из реестра мультистрокового значения '%s'"},
        {MessageId::WritingIntegerValue, "Writing integer value '%s' into register",
         "Запись в реестр числового значения '%s'"},
        {MessageId::WritingStringValue, "Writing string value '%s' into register",
         "Запись в реестр строкового значения '%s'"},
        {MessageId::WritingMultistringValue, "Writing multistring value '%s' into register",
         "Запись в реестр мультистрокового значения '%s'"},
        {MessageId::MemoryAllocation, "Memory allocation",
         "Выделение памяти"},
        {MessageId::RulePrefix, "Rule %d%s. ",
         "Правило %d%s. "},
        {MessageId::SearchingForFilesInFolder, "Searching for files in folder %s",
         "Поиск файлов в директории %s"},
        {MessageId::CheckingInputPath, "Checking Input Path '%s'",
         "Проверка входного каталога '%s'"},
        {MessageId::CheckingOutputPath, "Checking Output Path '%s'",
         "Проверка выходного каталога '%s'"},
        {MessageId::CheckingErrorPath, "Checking Error Path '%s'",
         "Проверка каталога ошибок '%s'"},
        {MessageId::CheckingSecondOutputPath, "Checking Second Output Path '%s'",
         "Проверка доп. выходного каталога '%s'"},
        {MessageId::Initialization, kLogInitialization.english,
         kLogInitialization.russian},
        {MessageId::Uninitialization, kLogUninitialization.english,
         kLogUninitialization.russian},
        {MessageId::ConnetionToCrlDistributionPoint, "Connetion to CRL distribution point",
         "Подключение к точке распространения САС"},
        {MessageId::ProfileLabel, kLogProfileLabel.english,
         kLogProfileLabel.russian},
        {MessageId::Success, kLogSuccess.english,
         kLogSuccess.russian},
        {MessageId::Error, kLogError.english,
         kLogError.russian},
        {MessageId::QcertErrorCode, kLogQcertErrorCode.english,
         kLogQcertErrorCode.russian},
        {MessageId::ErrorCode, kLogErrorCode.english,
         kLogErrorCode.russian},
        {MessageId::MovingFileIntoErrorFolder, kLogMovingFileIntoErrorFolder.english,
         kLogMovingFileIntoErrorFolder.russian},
        {MessageId::FileRemainsInInputDirectory, ". File remains in Input directory with name '%s'",
         ". Файл остается во входном каталоге под именем '%s'"},
        {MessageId::BadParameter, "Bad parameter",
         "Неправильный параметр"},
        {MessageId::ErrorDescriptionNotFound, "Error description not found",
         "Описание ошибки не найдено"},
        {MessageId::CryptoErrorLine, "%s,\r\nfile: %s, line %d, data: %s.\r\n",
         "%s,\r\nфайл: %s, строка %d, данные: %s.\r\n"},
        {MessageId::CryptoStackHeader, "QCERT stek, error number %d",
         "QCERT стек, ошибка номер %d "},
        {MessageId::RegistratingEventLog, "Registrating event log '%s'",
         "Регистрация журнала приложений '%s'"},
        {MessageId::OpenProcessToken, "Open process token",
         "Определение токена процесса"},
        {MessageId::GettingBufferSizeForUserInfo, "Getting buffer size for user info",
         "Определение размера буфера для информации о пользователе"},
        {MessageId::GettingUserInfo, "Getting user info",
         "Получение информации о пользователе"},
        {MessageId::WriteInfoIntoEventLog, "Write info into EventLog",
         "Запись события в EventLog"},
        {MessageId::FileSizeMoreThan2GbOrZero, "File size more than 2 GB or zero",
         "Размер файла больше 2ГБ или равен нулю"},
        {MessageId::OpenFileWithSize, "Open file %s (size: %s)",
         "Открытие файла %s (размер: %s)"},
        {MessageId::GetSizeOfFile, "Get size of file %s",
         "Определение размера файла %s"},
        {MessageId::ReadFileWithSize, "Read file %s (size: %s)",
         "Чтение файла %s (размер: %s)"},
        {MessageId::GettingTemporaryDirectory, "Getting temporary directory",
         "Определение директории для временных файлов"},
        {MessageId::TemporaryFileName, "Temporary filename generation in directory '%s'",
         "Генерация имени для временного файла в каталоге '%s'"},
        {MessageId::CsProfileCryptocontextInitialization,
         "CS profile : '%s' | Cryptocontext initialization",
         "Профиль справочника : '%s' | Инициализация криптопрофиля"},
        {MessageId::CsProfileUpdateCrls,
         "CS profile : '%s' | Update CRL's from CRL distribution point",
         "Профиль справочника : '%s' | Обновление САС из точек распространения"},
        {MessageId::ProfileNameNotAllowed,
         "Profile name '%s' is not allowed",
         "Недопустимое имя профиля '%s'"},
        {MessageId::NoDisplayForChoice,
         "No display to choose a profile on. Profiles: %s. Start one with --profile NAME. Handler shut down",
         "Нет дисплея для выбора профиля. Профили: %s. Запустите один из них с --profile ИМЯ. Остановка обработчика"},
        {MessageId::StartWorker, "Start handler thread",
         "Запуск потока обработчика"},
        {MessageId::RenameToTemporary, "Rename file '%s' (size: %s) to temporate format '%s'",
         "Переименование файла '%s' (размер: %s) во временный формат '%s'"},
        {MessageId::FileIsReadOnly, ". File is ReadOnly",
         ". Файл доступен только для чтения"},
        {MessageId::MovedToErrorFolder, ". File moved to error directory with name %s",
         ". Файл перемещен в каталог ошибок под именем %s"},
        {MessageId::PairMovedToErrorFolder, ". Files moved to error directory with names %s ; %s",
         ". Файлы перемещены в каталог ошибок под именами %s ; %s"},
        {MessageId::AttemptsReached100, ".\r\nCount of attempt's to rename conflict file reached 100",
         ".\r\nСчетчик попыток переименования конфликтного файла достиг 100"},
        {MessageId::RenamingFile, ". Renaming file '%s' (size: %s) into '%s' (size: %s)",
         ". Переименование файла '%s' (размер: %s) в '%s' (размер: %s)"},
        {MessageId::DeleteFile, "Delete file %s (size: %s)",
         "Удаление файла %s (размер: %s)"},
        {MessageId::SearchingCertificate, "Searching for certificate '%s' for files encryptment in folder '%s'",
         "Поиск сертификата '%s' для шифрования файлов в папке '%s'"},
        {MessageId::SearchingCertificateStream, "Searching for certificate '%s' for stream files encryptment in folder '%s'",
         "Поиск сертификата '%s' для потокового шифрования файлов в папке '%s'"},
        {MessageId::MovingFilesToErrorFolder, "Moving %d files from folder '%s' into error folder '%s'",
         "Перемещение %d файлов из папки '%s' в каталог ошибок '%s'"},
        {MessageId::NoCsProfileForRule, "Checking CS profile '%s' of the rule's crypto operation",
         "Проверка профиля справочника '%s' криптографической операции правила"},
        {MessageId::TemporaryNameRestored, kLogTemporaryNameRestored.english,
         kLogTemporaryNameRestored.russian},
        {MessageId::OutputSetCompleted, kLogOutputSetCompleted.english,
         kLogOutputSetCompleted.russian},
        {MessageId::OutputSetRemoved, kLogOutputSetRemoved.english, kLogOutputSetRemoved.russian},
        {MessageId::ProfileNotFound, "Profile '%s' was not found. Profiles: %s. Handler shut down",
         "Профиль '%s' не найден. Профили: %s. Остановка обработчика"},
};
// clang-format on

}  // namespace

const char* MessageText(MessageId id, platform::Edition edition) {
    if (const char* text = FindText(kMessages, id, edition)) {
        return text;
    }
    std::abort();  // every identifier has an entry; MessagesTest proves it
}

std::string FillNumbers(std::string_view format, std::initializer_list<long long> numbers) {
    std::string out;
    out.reserve(format.size());
    auto next = numbers.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' &&
            next != numbers.end()) {
            out += std::to_string(*next++);
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace daskel::handler
