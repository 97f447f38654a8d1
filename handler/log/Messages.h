// The handler's texts in both editions, looked up by identifier: the same English text can
// have different Russian texts, and the edition is chosen once per process.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "handler/log/LogFormat.h"
#include "platform/Text.h"

namespace daskel::handler {

enum class MessageId {
    // Application shell.
    AboutProgramm,
    Exit,
    ChooseProfile,
    ProgramTitle,
    TrayTipPrefix,
    ClientDaskel,
    VersionFormat,
    CreateOpenRegisterKey,
    CreateFile,
    WriteToLogPath,
    SearchRegisterKeySubkeys,
    MinimalCryptocontextInitialization,
    QueryCsProfile,
    ProfileAllreadyOpened,
    CreateMutex,
    CreateTrayIcon,
    PerformingOperationQuestion,
    TimeoutForHandlerToClose,
    CriticalProfileRegisterKey,
    CriticalWriteToLog,
    CriticalCryptocontextInitialization,
    ProfileNameNotAllowed,
    NoDisplayForChoice,  // several profiles and no display to choose one on
    StartWorker,         // the worker thread could not be started
    // What to do next, after the texts above: which store, profile and folders are used.
    StoreHasNoHandlerKey,    // the store holds no handler configuration (first run)
    StoreHasNoCsProfiles,    // the store holds no CS profile of the crypto library
    NoStoreWithoutHome,      // in place of the store's path when there is none
    RunningWith,             // the start line on standard error
    FirstRunProfileCreated,  // the profile "default" was made with no rules
    // Registry access.
    ReadingIntegerValue,
    ReadingStringValue,
    ReadingMultistringValue,
    WritingIntegerValue,
    WritingStringValue,
    WritingMultistringValue,
    MemoryAllocation,
    // Worker.
    RulePrefix,
    SearchingForFilesInFolder,
    CheckingInputPath,
    CheckingOutputPath,
    CheckingErrorPath,
    CheckingSecondOutputPath,
    Initialization,
    Uninitialization,
    CsProfileCryptocontextInitialization,
    CsProfileUpdateCrls,
    CsProfileCrlsExpired,
    CsProfileCrlsUnusable,
    ConnetionToCrlDistributionPoint,
    // Log files.
    ProfileLabel,
    Success,
    Error,
    QcertErrorCode,
    ErrorCode,
    MovingFileIntoErrorFolder,
    FileRemainsInInputDirectory,
    // Error texts and the event log.
    BadParameter,
    ErrorDescriptionNotFound,
    CryptoErrorLine,
    CryptoStackHeader,
    RegistratingEventLog,
    OpenProcessToken,
    GettingBufferSizeForUserInfo,
    GettingUserInfo,
    WriteInfoIntoEventLog,
    // Whole-file helpers.
    FileSizeMoreThan2GbOrZero,
    OpenFileWithSize,
    GetSizeOfFile,
    ReadFileWithSize,
    GettingTemporaryDirectory,
    TemporaryFileName,
    TemporaryDirectoryGuidance,  // after GettingTemporaryDirectory: the folder, what to set
    // Per-file protocol, error-folder moves and rule dispatch.
    RenameToTemporary,
    FileIsReadOnly,
    MovedToErrorFolder,
    PairMovedToErrorFolder,
    AttemptsReached100,
    RenamingFile,
    DeleteFile,
    SearchingCertificate,
    SearchingCertificateStream,
    MovingFilesToErrorFolder,
    NoCsProfileForRule,
    // Recovery at start and the command line.
    TemporaryNameRestored,
    OutputSetCompleted,
    OutputSetRemoved,
    // The recovery journal, and how the files of other accounts are proved free.
    JournalNotWritten,
    JournalFolderRefused,
    JournalNotRewritten,
    JournalFolderNotRewritten,
    CriticalRecoveryJournal,
    ProofByLease,
    ProofByWatch,
    ProfileNotFound,
    // The command line's refusals.
    UnknownArgument,
    ProfileNeedsName,
    OneProfileOnly,
    // What to do when the set-up is wrong.
    LogPathNotAbsolute,        // the detail of a relative LogPath
    LogFolderGuidance,         // after "Create file %s" of the log folder
    CsProfileMissingGuidance,  // a CS profile that a rule names is not in the store
    CsProfileListedMissing,    // the profile lists a CS profile that is not in the store
    NoCsProfilesInStore,       // in place of the list of CS profiles when there is none
};
inline constexpr MessageId kLastMessageId = MessageId::NoCsProfilesInStore;

// The text of the edition, exactly as the programs show and log it.
const char* MessageText(MessageId id, platform::Edition edition);
inline std::string Msg(MessageId id) {
    return MessageText(id, platform::CurrentEdition());
}

// Fills each "%d" of format, in order, with the next number in decimal; the rest as
// FillPlaceholders.
std::string FillNumbers(std::string_view format, std::initializer_list<long long> numbers);

}  // namespace daskel::handler
