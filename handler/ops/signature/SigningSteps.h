// What every signing operation (SIGN, CDSG, DSIG, SGEN, RESG) hands to the library: the sign
// parameters, the time-stamp request and the time-stamp server's address.
#pragma once

#include <cstdint>
#include <string>

#include "handler/config/ProfileSettings.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {

class LibraryBlock;

// The per-CS-profile values that signing reads, at a CS-profile index.
struct SignSettings {
    int32_t NotAddCert = 0;
    int32_t AutoUseTSP = 0;
    std::string ServerTSP;
};
SignSettings SignSettingsAt(const ProfileSettings& profile, size_t csIndex);

// PKCS #7, detached when asked, with the signer's certificate unless NotAddCert says not.
SignParams MakeSignParams(bool detached, const SignSettings& settings);
// A stamp for the signature at a 0-based index.
TspStampRequest MakeStampRequest(uint32_t signatureIndex);
// Stamps the signature at signatureIndex of the signed file held in signedFile with the
// server of settings: signedFile then holds the stamped file, or nothing when it failed.
uint32_t StampSignedMemory(QCERT_CTX context, const SignSettings& settings, uint32_t signatureIndex,
                           LibraryBlock& signedFile);
// The server's address as configured, without its trailing '/' and '\', and one '/' added.
std::string TspAddress(const std::string& serverTsp);
// An address as records show it: any user name and password before the host left out.
std::string LoggedAddress(const std::string& address);

}  // namespace daskel::handler
