// Texts of the file and archive operations, in both editions, looked up by identifier.
#pragma once

#include <string>

#include "platform/Text.h"

namespace daskel::handler {

enum class FileText {
    Base64Encode,          // "Base64 encode file %s (size: %s) into file %s (size: %s)"
    Base64Decode,          // "Base64 decode file %s (size: %s) into file %s (size: %s)"
    CalculateHash,         // "CS profile : '%s' | Calculate hash of file %s ..."
    HashFormatLabel,       // "File hash. Format #"
    WriteIntoFile,         // "Write into file %s (size: %s)"
    MovingFile,            // "Moving file '%s' (size: %s) into '%s' (size: %s)"
    MovingAndCopyingFile,  // "... and coping into '%s' (size: %s)"
    CreatingDirectory,     // "Creating directory '%s'"
    CopyingFile,           // "Coping file '%s' (size: %s) into '%s' (size: %s)"
    ArchiveFile,           // "Archive file '%s' (size: %s) into file '%s' (size: %s)"
    UnarchiveFile,         // "Unarchive file '%s' (size: %s) into file '%s' (size: %s)"
    ExecutingFile,         // "Executing file '%s' in directory '%s'"
    PackingFiles,          // "Packing '%d' files from directory '%s' to archive '%s' ..."
    GetFileCreationTime,   // "Get file '%s' (size: %s) creation time"
    UnpackingFiles,        // "Unpacking files from archive '%s' (size: %s) to directory '%s'"
    UnpackedFilesCount,    // " (unpacked files: %d)"
    SearchingForFiles,     // "Searching for files in folder %s"
    IncompleteBase64,      // "File '%s': the Base64 text ends inside a group ... offset %s"
    UnpackedFolderSync,    // "Syncing directory '%s' of the files unpacked from archive '%s'"
};

const char* FileTextOf(FileText id, platform::Edition edition);
inline std::string Text(FileText id) {
    return FileTextOf(id, platform::CurrentEdition());
}

// The format with its first "%d" replaced by the number.
std::string WithCount(std::string format, size_t count);

}  // namespace daskel::handler
