// Texts of the signature operations, in both editions, looked up by identifier. The same
// English text may have different Russian texts in different operations, so each use has
// its own identifier.
#pragma once

#include <string>

#include "platform/Text.h"

namespace daskel::handler {

enum class SignatureText {
    // Operation messages.
    SignMessage,               // "CS profile : '%s' | Create signature of file %s ..."
    DetachedSignMessage,       // "... | Create detached signature of file %s ..."
    AddDetachedSignMessage,    // "... | Add detached signature of file %s ..."
    VerifyMessage,             // "... | Verify signature of file %s (size: %s)"
    VerifyAndStripMessage,     // "... deleting signatures (%s) and writing outcome ..."
    VerifyDetachedMessage,     // "... | Verify detached signature '%s' (size: %s) of file ..."
    DeleteSignaturesMessage,   // "... | Delete signatures from file %s ..."
    ResignDetachedToDetached,  //
    ResignDetachedToAttached,  //
    ResignAttachedToDetached,  //
    ResignAttachedToAttached,  //
    // Kinds of signature.
    GetSignedInformation,         // "Get signed information of file %s (size: %s)"
    GetSignedInformationResign,   // the same English text, another Russian one
    GettingSignatureInformation,  // "Getting signature information of file %s (size: %s)"
    AttachedInsteadOfDetached,    // "File %s (size: %s) contains attached signature ..."
    DetachedInsteadOfAttached,    // "File %s (size: %s) contains detached signature ..."
    NotPkcs7,                     // "File %s (size: %s) signature format is different ..."
    BadSignatureType,             // "Bad signature type"
    // Steps.
    VerifySignature,          // "CS profile : '%s'. Verify signature of file %s (size: %s)"
    VerifyDetachedSignature,  // "CS profile : '%s'. Verify detached signature '%s' ..."
    CreateSignature,          // "CS profile : '%s'. Create signature of file %s ..."
    SettingTsp,               // "Setting TSP from server %s to the last signature ..."
    CopingFile,               // "Coping file '%s' (size: %s) into '%s' (size: %s)"
    MovingFile,               // "Moving file '%s' (size: %s) into '%s' (size: %s)"
    WriteIntoFile,            // "Write into file %s (size: %s)"
    // Chunked streams.
    InitSignStream,            // "... Initializing stream operation of creating signature ..."
    UpdateSignStream,          //
    FinalSignStream,           //
    InitVerifyDetachedStream,  // "... of verification detached signature '%s' ..."
    UpdateVerifyDetachedStream,
    FinalVerifyDetachedStream,
    InitSignDetachedStream,  // "... of creating detached signature of file %s ..."
    UpdateSignDetachedStream,
    FinalSignDetachedStream,
    // Time-stamp checks, signer lists and the verification report.
    NumberOfSigns,  // "Number of signs: %d"
    SignNumber,     // "Sign №: %d"
    Subject,
    CertificateSerialNumber,
    Issuer,
    SignTime,
    VerificationTime,
    OidList,
    TspServerCertificate,
    TimestampTime,
    ReportTimeFormat,             // "%02d.%02d.%02d %02d/%02d/%d"
    TspVerificationOfSignatures,  // "TSP verification of signatures in file %s (size: %s)"
    TspVerificationOfDetached,    // "TSP verification of detached signatures of file ..."
    FillingInformation,           // "Filling information of signature file %s (size: %s) %s"
    CountPair,                    // " (%d - %d)"
    CheckSigners,                 // "Check signers of signature" (the Russian text names the file)
    SignersNotFound,  // "Could not find signers in signature from following signers lists: "
};
inline constexpr SignatureText kLastSignatureText = SignatureText::SignersNotFound;

const char* SignatureTextOf(SignatureText id, platform::Edition edition);
inline std::string Text(SignatureText id) {
    return SignatureTextOf(id, platform::CurrentEdition());
}

}  // namespace daskel::handler
