/*
 * Turns per-profile signing settings into the parameters, stamp requests and server addresses
 * passed to the crypto library. Signing comes first, then the optional stamp, which picks its
 * signature by index. The functions share no state; failures come back as the library's code.
 */
#include "handler/ops/signature/SigningSteps.h"

#include "handler/ops/signature/VerificationSteps.h"
#include "platform/Text.h"

namespace daskel::handler {

// The same index reads all three lists, so the values belong to one CS profile.
SignSettings SignSettingsAt(const ProfileSettings& profile, size_t csIndex) {
    return {ListEntry(profile.NotAddCert, csIndex), ListEntry(profile.AutoUseTSP, csIndex),
            ListEntry(profile.ServerTSP, csIndex)};
}

SignParams MakeSignParams(bool detached, const SignSettings& settings) {
    SignParams params{};
    params.Flags = QCERT_SIGN_PKCS7;
    if (detached) {
        params.Flags |= QCERT_SIGN_DETACHED;
    }
    if (settings.NotAddCert == 0) {
        params.Flags |= QCERT_SIGN_ADD_CERT;
    }
    return params;
}

// The index equals the number of signatures already present: with two existing, the new one is 2.
TspStampRequest MakeStampRequest(uint32_t signatureIndex) {
    TspStampRequest request{};
    request.Flags = QCERT_TSP_STAMP_FLAGS;
    request.SignatureIndex = signatureIndex;
    return request;
}

uint32_t StampSignedMemory(QCERT_CTX context, const SignSettings& settings, uint32_t signatureIndex,
                           LibraryBlock& signedFile) {
    const TspStampRequest request = MakeStampRequest(signatureIndex);
    const std::string address = TspAddress(settings.ServerTSP);
    LibraryBlock stamped(context);
    const uint32_t rc = QCERT_TspUrlStampPkcs7Mem(context, &request, address.c_str(),
                                                  &signedFile.Get(), stamped.Out());
    // Runs before rc is looked at, so after a failure the unstamped input is gone too.
    signedFile = std::move(stamped);
    return rc;
}

std::string TspAddress(const std::string& serverTsp) {
    std::string address = serverTsp;
    while (!address.empty() && (address.back() == '/' || address.back() == '\\')) {
        address.pop_back();
    }
    return address + "/";
}

std::string LoggedAddress(const std::string& address) {
    std::string shown = address;
    const size_t scheme = shown.find("://");
    if (scheme != std::string::npos) {
        const size_t host = scheme + 3;
        const size_t end = shown.find_first_of("/\\?#", host);
        const size_t at = shown.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at >= host) {
            shown.erase(host, at + 1 - host);
        }
    }
    return platform::EscapeControls(shown);
}

}  // namespace daskel::handler
