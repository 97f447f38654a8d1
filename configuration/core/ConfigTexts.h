// The configuration program's texts in both editions, looked up by identifier. Texts the
// handler shares (registry reports, code texts) come from the handler's own table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/Text.h"

namespace daskel::configuration {

enum class TextId {
    // Program, start and main window.
    ProgramTitle,
    AllreadyStarted,
    CreateProgrammProcessMutex,
    AboutProgramm,
    ProfileLabel,
    CsProfileLabel,
    CsProfileCount,
    MenuFile,
    MenuProfiles,
    MenuRules,
    Save,
    LogPath,
    Configurations,
    Exit,
    AddProfile,
    EditProfile,
    DeleteProfile,
    ExportProfileRules,
    ImportProfileRules,
    AddRule,
    CopyRule,
    EditRule,
    DeleteRule,
    MakeFirst,
    MoveUp,
    MoveDown,
    MakeLast,
    OpenProfile,
    SearchByDescription,
    Profiles,
    SaveAndExit,
    ExitWithoutSaving,
    NoCsProfilesFound,
    DeleteProfileQuestion,
    LastProfileCannotBeDeleted,
    SomeChangesNotSaved,
    NoDisplay,
    Usage,
    UnknownOption,
    // Saving and loading (the other key texts are the handler's).
    DeleteRegisterKey,
    // Rule list.
    ColumnDescription,
    ColumnRules,
    ColumnInputFolder,
    ColumnOutputFolder,
    ColumnErrorFolder,
    ColumnMasks,
    ColumnCsProfile,
    ColumnExtra,
    DeleteRulesQuestion,
    AttachedSignature,
    DetachedSignature,
    ZipArchivation,
    GzipArchivation,
    ResignToCsProfile,
    Recipient,
    ListName,
    Signer,
    SecondOutputFolder,
    DeleteExtension,
    AddExtension,
    AccountingFormat,
    AccountingCopyFormat,
    FileCount,
    ArchiveSize,
    ArchivationTimeout,
    ArchivesNameFormat,
    ExecutableFile,
    ExecutionTimeout,
    // Operation display names, in the operation list's order.
    OperationEncr,
    OperationDecr,
    OperationHash,
    OperationB64e,
    OperationB64d,
    OperationSign,
    OperationChck,
    OperationChkx,
    OperationMove,
    OperationDele,
    OperationLenc,
    OperationLdec,
    OperationCdsg,
    OperationDsig,
    OperationDchk,
    OperationDels,
    OperationResg,
    OperationSgen,
    OperationDccx,
    OperationArch,
    OperationUnar,
    OperationPack,
    OperationUnpk,
    OperationExec,
    // Rule export and import.
    ProfileContainsNoRules,
    ProfilesFileKind,
    FileFilterFormat,
    CreatingFile,
    WritingFile,
    ClosingFile,
    OpeningFile,
    GettingSizeOfFile,
    ReadingFile,
    ImportCaption,
    ImportQuestion,
    ImportRuleLine,
    ImportInputFolder,
    ImportOutputFolder,
    ImportSecondOutputFolder,
    ImportErrorFolder,
    ImportCommandLine,
    ImportRefused,
    ImportBadSignerListName,
    ImportButton,
    // Extension settings.
    BasicExtensions,
    SignedFiles,
    FilesWithDetachedSignature,
    EncryptedFiles,
    FilesInB64,
    HashFiles,
    FilesWithVerificationReport,
    ZipArchives,
    GzipArchives,
    AdditionalExtensions,
    Apply,
    ChooseSigExt,
    ChooseDsigExt,
    ChooseEncExt,
    ChooseB64Ext,
    ChooseHashExt,
    ChooseVerifyFileExt,
    SelectListItemToDelete,
    DeleteAdditionalExtension,
    AddAdditionalExtension,
    // Log settings.
    LogFilesSize,
    BadLogPath,
    LogFilesSizeTooSmall,
    OstrelCaption,
    // Message dialogs and About box.
    ErrorCaption,
    WarningCaption,
    Continue,
    Ok,
    ClientDaskel,
    VersionFormat,
    Masks,
    // Profile editor.
    PleaseTypeProfileName,
    ProfileNameTooLong,
    ProfileNameSpacesOnly,
    ChooseHandlerTimeout,
    ProfileAllreadyExists,
    TypeTspData,
    LastCsProfileCannotBeDeleted,
    DeleteCsProfileQuestion,
    RulesUseCsProfile,
    AddCsProfile,
    ChooseCsProfile,
    CsProfileSettings,
    TypeProfileName,
    NotUseLdap,
    NotAddCert,
    NotCopyToLocal,
    NotLoadCrl,
    Frequency,
    UseTsp,
    VerifyTsp,
    NoTspIsError,
    UseAia,
    VerifyFileCheck,
    VerifyXFileCheck,
    VerifyDetFileCheck,
    VerifyResignFileCheck,
    HandlerTimeoutLabel,
    RenameConfFilesCheck,
};
inline constexpr TextId kLastTextId = TextId::RenameConfFilesCheck;

// The text of the edition, exactly as the program shows it.
const char* TextOf(TextId id, platform::Edition edition);
inline std::string Text(TextId id) {
    return TextOf(id, platform::CurrentEdition());
}

// Fills each "%s", "%d" and "%X" of format, in order, with the next argument (numbers are
// passed already written); arguments are inserted as they are and never scanned again.
std::string Fill(std::string_view format, std::initializer_list<std::string> args);
inline std::string Fill(TextId id, std::initializer_list<std::string> args) {
    return Fill(Text(id), args);
}
// "%X": upper-case hexadecimal without leading zeros.
std::string Hex(uint32_t value);

}  // namespace daskel::configuration
