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
    // Sign and encrypt, decrypt and verify.
    SignAndEncrypt,             // "CS profile : '%s' | Create signature of file %s ..."
    SignArchiveAndEncrypt,      // "... | Create signature of file %s (size: %s), archive ..."
    EncryptStep,                // "CS profile : '%s'. Encrypt file %s (size: %s) into ..."
    DecryptAndVerify,           // "CS profile : '%s' | Decrypt and verify signatures ..."
    DecryptUnarchiveAndVerify,  // "... | Decrypt, unarchive and verify signatures ..."
    DecryptStep,                // "CS profile : '%s'. Decrypt file %s (size: %s) into ..."
};

const char* EncryptionTextOf(EncryptionText id, platform::Edition edition);
inline std::string Text(EncryptionText id) {
    return EncryptionTextOf(id, platform::CurrentEdition());
}

}  // namespace daskel::handler
