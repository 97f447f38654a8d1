// The monitor's texts in both editions, looked up by identifier.
#pragma once

#include <string>

#include "platform/Text.h"

namespace daskel::monitor {

enum class TextId {
    MonitorTitle,
    // Start and the log folder.
    CreateOpenRegisterKey,
    CreationFile,
    ReadingStringValue,
    ReadingIntegerValue,
    WritingIntegerValue,
    WritingStringValue,
    BadLogPath,
    OpeningFile,
    ErrorDescriptionNotFound,
    LogPath,
    NoDisplayForLogPath,
    // Polling.
    SearchFilesByTemplate,
    GetLastModifyTime,
    StartWorker,
    // Main window.
    SearchLogFilesInFolder,
    NoLogFilesFound,
    ExitQuestion,
    WaitTimeIsOut,
    Exit,
    Configurations,
    FileMenu,
    MonitorTab,
    OperationsTabSuffix,
    ErrorsTabSuffix,
    AboutProgramm,
    ClientDaskel,
    VersionFormat,
    // Lists and details.
    DateAndTime,
    ProfileColumn,
    OperationColumn,
    DataColumn,
    ExtendedInformation,
    DetailTextCut,
    // Lights.
    Clear,
    // Settings.
    MonitorTimeoutLabel,
    Apply,
    ClearRegistryLabel,
    PleaseChooseMonitorTimeout,
    ClearRegistryQuestion,
    SearchRegisterKeySubkeys,
    DeleteRegisterKey,
    // Command line.
    Usage,
    UnknownOption,
};

const char* TextOf(TextId id, platform::Edition edition);
inline std::string Text(TextId id) {
    return TextOf(id, platform::CurrentEdition());
}
// The text with its "%s" filled by arg.
std::string Text(TextId id, const std::string& arg);

}  // namespace daskel::monitor
