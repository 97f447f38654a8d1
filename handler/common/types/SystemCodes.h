// The system's own result codes. They carry the crypto bit, so records show them as
// "QCERT error 0x%X"; their texts live in the one table the crypto library answers from.
#pragma once

#include <cstdint>
#include <string>

namespace daskel::handler {

inline constexpr uint32_t kCrlsRefreshed = 0xE1718000;         // logged as code 0
inline constexpr uint32_t kSignersNotFound = 0xE1718001;       // a signer list matched nobody
inline constexpr uint32_t kBadSignatureType = 0xE1718002;      // not the kind of signature needed
inline constexpr uint32_t kTooManySignatures = 0xE1718003;     // more results than signatures
inline constexpr uint32_t kBadWholeFileSize = 0xE1718004;      // empty, or over 2,147,483,591 bytes
inline constexpr uint32_t kNotOneZipEntry = 0xE1718006;        // a ZIP without exactly one entry
inline constexpr uint32_t kNoModifyTime = 0xE1718007;          // archived file's time unreadable
inline constexpr uint32_t kGzipHeaderNotSet = 0xE1718008;      //
inline constexpr uint32_t kGzipHeaderNotRead = 0xE1718009;     //
inline constexpr uint32_t kTemporaryNameSkipped = 0xE171800A;  // name already ends in ".xtp"
inline constexpr uint32_t kSelectedFileNotFound = 0xE171800B;  // gone since collection
inline constexpr uint32_t kUnpackNameConflict = 0xE171800D;    // folder name taken by a file

// The crypto library's "stopped on request": a transfer it made was cut by the profile's stop.
inline constexpr uint32_t kStoppedOnRequest = 0xE0700015;

// Windows codes the protocol branches on.
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorFilenameTooLong = 206;
// A folder given relative where a full path is needed (a rule's folders, LogPath).
inline constexpr uint32_t kErrorBadPathname = 161;

// An output that could not take its final name failed to be created; any other failure of
// its commit failed the write.
inline uint32_t CommitFailure(uint32_t commitResult, uint32_t createCode, uint32_t writeCode) {
    return commitResult == kErrorFileExists || commitResult == kErrorAlreadyExists ? createCode
                                                                                   : writeCode;
}

// The code's text in the current edition ("%s" places kept); empty when it has none.
std::string SystemCodeText(uint32_t code);

}  // namespace daskel::handler
