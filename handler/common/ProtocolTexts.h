// Texts of the per-file protocol, the error-folder moves and the rule dispatch, in both
// editions, looked up by identifier.
#pragma once

#include <string>

#include "platform/Text.h"

namespace daskel::handler {

enum class ProtocolText {
    RenameToTemporary,       // "Rename file '%s' (size: %s) to temporate format '%s'"
    OpenFile,                // "Open file %s (size: %s)"
    FileIsReadOnly,          // ". File is ReadOnly"
    MovedToErrorFolder,      // ". File moved to error directory with name %s"
    PairMovedToErrorFolder,  // ". Files moved to error directory with names %s ; %s"
    CreateFile,              // "Create file %s"
    AttemptsReached100,      // ".\r\nCount of attempt's to rename conflict file reached 100"
    RenamingFile,            // ". Renaming file '%s' (size: %s) into '%s' (size: %s)"
    DeleteFile,              // "Delete file %s (size: %s)"
    SearchingCertificate,
    SearchingCertificateStream,
    MovingFilesToErrorFolder,  // "Moving %d files from folder '%s' into error folder '%s'"
    NoCsProfileForRule,
};

const char* ProtocolTextOf(ProtocolText id, platform::Edition edition);
inline std::string Text(ProtocolText id) {
    return ProtocolTextOf(id, platform::CurrentEdition());
}

}  // namespace daskel::handler
