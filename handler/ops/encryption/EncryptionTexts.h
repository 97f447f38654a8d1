// Texts of the encryption operations, in both editions, looked up by identifier.
#pragma once

#include <string>

#include "platform/Text.h"

namespace daskel::handler {

enum class EncryptionText {
    Encrypt,                    // "CS profile : '%s' | Encrypt file %s (size: %s) into ..."
    ArchiveAndEncrypt,          //
    EncryptStream,              //
    ArchiveAndEncryptStream,    //
    Decrypt,                    // "CS profile : '%s' | Decrypt file %s (size: %s) into ..."
    DecryptAndUnarchive,        //
    DecryptStream,              //
    DecryptAndUnarchiveStream,  //
    Archiving,                  // "Archiving file '%s' (size: %s)"
    Unarchiving,                // "Unarchiving file '%s' (size: %s)"
};

const char* EncryptionTextOf(EncryptionText id, platform::Edition edition);
inline std::string Text(EncryptionText id) {
    return EncryptionTextOf(id, platform::CurrentEdition());
}

}  // namespace daskel::handler
