/*
 * Keeps the monitor's wording in one constant table and looks texts up in it. A row ties a TextId
 * to its English text and then its Russian one, so both wordings of a message are changed side by
 * side. TextOf takes the edition from its caller, the one-argument Text asks for the current
 * edition and returns a string, and the two-argument Text builds on that one to fill in a name or
 * number. A row that has a "%s" has it once in both languages, because the same single argument
 * fills either. A new TextId needs a row here, or it shows as an empty text.
 */
#include "monitor/core/MonitorTexts.h"

#include "handler/log/LogFormat.h"
#include "handler/log/TextTable.h"

namespace daskel::monitor {

namespace {

using handler::EditionText;

// clang-format off
constexpr EditionText<TextId> kTexts[] = {
        {TextId::MonitorTitle, "Ostrel AC Daskel: monitor",
         "АК Ostrel Daskel: монитор"},
        {TextId::CreateOpenRegisterKey, "Create (open) register key %s",
         "Создание (открытие) ключа реестра %s"},
        {TextId::CreationFile, "Creation file %s",
         "Создание файла %s"},
        {TextId::ReadingStringValue, "Reading string value '%s' from register",
         "Чтение из реестра строкового значения '%s'"},
        {TextId::ReadingIntegerValue, "Reading integer value '%s' from register",
         "Чтение из реестра числового значения '%s'"},
        {TextId::WritingIntegerValue, "Writing integer value '%s' into register",
         "Запись в реестр числового значения '%s'"},
        {TextId::WritingStringValue, "Writing string value '%s' into register",
         "Запись в реестр строкового значения '%s'"},
        {TextId::BadLogPath, "Bad Log path.",
         "Выбран некорректный путь журнала."},
        {TextId::OpeningFile, "Opening file %s",
         "Открытие файла %s"},
        {TextId::ErrorDescriptionNotFound, "Error description not found",
         "Описание ошибки не найдено"},
        {TextId::LogPath, "Log path",
         "Путь журнала"},
        {TextId::NoDisplayForLogPath, "No display to choose the log folder on. Give the folder as the first of two arguments (daskel-monitor FOLDER x) or set LogPath in the configuration",
         "Нет дисплея для выбора каталога журнала. Укажите каталог первым из двух аргументов (daskel-monitor КАТАЛОГ x) или задайте LogPath в конфигурации"},
        {TextId::SearchFilesByTemplate, "Search files by template %s",
         "Поиск файлов по шаблону %s"},
        {TextId::GetLastModifyTime, "Get last modify time of file %s",
         "Получение времени последнего изменения файла %s"},
        {TextId::StartWorker, "Start monitor thread",
         "Запуск потока монитора"},
        {TextId::SearchLogFilesInFolder, "Search log files in folder %s",
         "Поиск файлов журнала в каталоге %s"},
        {TextId::NoLogFilesFound, "No log files found in selected folder. Start handler module to create log or verify selected log path in configuration module.",
         "Не обнаружено файлов журнала в заданном каталоге. Запустите модуль-обработчик для создания файлов журнала или проверьте указанный путь журнала в конфигурационном модуле."},
        {TextId::ExitQuestion, "Ostrel AC Daskel: monitor is in operation on file right now.\r\nPress 'Yes' to wait for handler to end last task.\r\nPress 'No' to close handler emmidietly (WARNING: possible loss of data!).\r\n",
         "АК Ostrel Daskel: монитор в данный выполняет операцию над файлом.\r\nНажмите 'Да' чтобы подождать до момента окончания последней операции.\r\nНажмите 'Нет' чтобы закрыть обработчик немедленно (ВНИМАНИЕ: возможна потеря данных!).\r\n"},
        {TextId::WaitTimeIsOut, "Wait time for handler to close is out",
         "Время ожидания закрытия обработчика истекло"},
        {TextId::Exit, "Exit",
         "Выход"},
        {TextId::Configurations, "Configurations",
         "Настройки"},
        {TextId::FileMenu, "File",
         "Файл"},
        {TextId::MonitorTab, "Monitor",
         "Монитор"},
        {TextId::OperationsTabSuffix, " - operations",
         " - операции"},
        {TextId::ErrorsTabSuffix, " - errors",
         " - ошибки"},
        {TextId::AboutProgramm, "About programm...",
         "О программе..."},
        {TextId::ClientDaskel, "Client Daskel",
         "Клиент Daskel"},
        {TextId::VersionFormat, "Ostrel AC Daskel: monitor%s Version 1.0",
         "АК Ostrel Daskel: монитор%s Версия 1.0"},
        {TextId::DateAndTime, "Date and time:",
         "Время и дата:"},
        {TextId::ProfileColumn, "Profile: ",
         "Профиль: "},
        {TextId::OperationColumn, "Operation:",
         "Операция:"},
        {TextId::DataColumn, "Data:",
         "Данные:"},
        {TextId::ExtendedInformation, "Extended information",
         "Подробная информация"},
        {TextId::DetailTextCut, "The record is cut: its first 1 MiB of %s bytes is shown.",
         "Запись обрезана: показан её первый 1 МиБ из %s байт."},
        {TextId::Clear, "Clear",
         "Сброс"},
        {TextId::MonitorTimeoutLabel, "Monitor timeout (sec.):",
         "Таймаут монитора (сек.):"},
        {TextId::Apply, "Apply",
         "Подтвердить"},
        {TextId::ClearRegistryLabel, "Clear registry:",
         "Сброс реестра:"},
        {TextId::PleaseChooseMonitorTimeout, "Please, choose monitor timeout.",
         "Пожалуйста, выберите таймаут монитора."},
        {TextId::ClearRegistryQuestion, "Clear registry data about last operations for all users?",
         "Вы уверены, что хотите сбросить данные реестра о последних операциях пользователей?"},
        {TextId::SearchRegisterKeySubkeys, "Search register key %s subkeys",
         "Поиск подразделов ключа реестра %s"},
        {TextId::DeleteRegisterKey, "Delete register key %s",
         "Удаление ключа реестра %s"},
        {TextId::Usage,
         "Usage: daskel-monitor [FOLDER x]\n"
         "Shows what the handlers logged: the operations and errors of every profile, with status\n"
         "lights and an alert for new failures.\n"
         "\n"
         "The log folder is the configuration's LogPath (by default\n"
         "${XDG_STATE_HOME:-~/.local/state}/KORRIND/zorptray). Only when the configuration has no\n"
         "handler key, FOLDER (the first of two arguments) names it; otherwise the monitor asks.\n"
         "\n"
         "  --help       this text\n"
         "  --version    the program's version\n"
         "\n"
         "DASKEL_EDITION=en|ru chooses the edition; DASKEL_REGISTRY the configuration store.\n",
         "Использование: daskel-monitor [КАТАЛОГ x]\n"
         "Показывает записи журналов обработчиков: операции и ошибки каждого профиля, с индикаторами\n"
         "состояния и сигналом о новых ошибках.\n"
         "\n"
         "Каталог журнала берётся из значения LogPath конфигурации (по умолчанию\n"
         "${XDG_STATE_HOME:-~/.local/state}/KORRIND/zorptray). Только когда в конфигурации нет ключа\n"
         "обработчика, его задаёт КАТАЛОГ (первый из двух аргументов); иначе монитор спросит.\n"
         "\n"
         "  --help       эта справка\n"
         "  --version    версия программы\n"
         "\n"
         "DASKEL_EDITION=en|ru выбирает редакцию; DASKEL_REGISTRY - хранилище конфигурации.\n"},
        {TextId::UnknownOption, "daskel-monitor: unknown option %s\nTry 'daskel-monitor --help'.\n",
         "daskel-monitor: неизвестный параметр %s\nПодробнее: 'daskel-monitor --help'.\n"},
};
// clang-format on

}  // namespace

// The edition is a parameter, so a caller can ask for either language whatever the current one is.
// For TextId::Exit the English edition gives "Exit", taken from the row with that identifier. When
// the lookup finds nothing, the result is an empty text and never null. The one-argument Text
// depends on this: it builds a std::string straight from the pointer, which is undefined for a
// null pointer. An identifier without a row therefore leads to a blank label or message, with no
// other sign that the row is absent.
const char* TextOf(TextId id, platform::Edition edition) {
    const char* text = handler::FindText(kTexts, id, edition);
    return text != nullptr ? text : "";
}

// The inner call has one argument, so it picks the overload in the header, which gives the current
// edition's text with its "%s" still in place; this is not a recursion. The argument is passed as
// a list of one, in line with the single "%s" in the table's texts. In English,
// ReadingIntegerValue with "Window_top" gives "Reading integer value 'Window_top' from register".
// Numbers must be turned into text by the caller, as for the byte count in DetailTextCut. A text
// with a "%s" that is fetched through the one-argument overload shows the marker itself.
std::string Text(TextId id, const std::string& arg) {
    return handler::FillPlaceholders(Text(id), {arg});
}

}  // namespace daskel::monitor
