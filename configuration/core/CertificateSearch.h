// What the certificate choice asks of the crypto library: the settings of the rule's CS
// profile, the flags that open its context, the directory probe, the revocation-list refresh
// when it is due, and the three searches of the chooser. Plain calls without windows: the
// dialogs run them on a worker and report their codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "configuration/core/ConfigModel.h"
#include "handler/engine/CryptoLibrary.h"

namespace daskel::configuration {

using handler::CryptoLibrary;
using handler::LibraryContextHandle;

// The settings of one CS profile of a profile, handed to the chooser and its searches.
struct CryptoSettings {
    std::string CsProfile;
    int32_t AutoUseTSP = 0;
    int32_t NotAddCert = 0;
    int32_t NotLoadCrl = 0;
    int32_t NotCopyToLocal = 0;
    int32_t NotUseLDAP = 0;
    std::string ServerTSP;
    int32_t AutoVerifyTSP = 0;
    int32_t NoTSPisError = 0;
    int32_t UseAIA = 0;
    int32_t CrlUpdatePeriod = 0;
    int32_t SignerMode = 1;  // 0 when recipients are chosen
};
CryptoSettings CryptoSettingsOf(const ProfileSettings& profile, size_t csProfileIndex,
                                int32_t signerMode);

// 0x40, with 0x80000000 for a person waiting (the rule editor and Add list; Edit list opens
// without it), 0x20, 0x400, 0x4 and 0x1 as the CS profile says.
uint32_t InitializeFlags(const CryptoSettings& settings, bool interactive);

// The directory answered (found or not): 0 or QCERT_E_NOT_FOUND; any other code says why it
// could not be asked.
uint32_t ProbeLdap(CryptoLibrary& library, LibraryContextHandle context);
bool LdapAnswered(uint32_t probeResult);

// Refreshes the CS profile's revocation lists when its period has run out, and notes the
// attempt in `LastCrlUpdate`. refreshed tells whether the library was asked; text receives
// what it wrote into the request's buffer. Returns 0 (nothing due, or done), the library's
// failure, or the store's when the root key cannot be opened (keyFailed then set).
uint32_t RefreshCrlsIfDue(CryptoLibrary& library, LibraryContextHandle context,
                          const CryptoSettings& settings, bool& refreshed, std::string& text,
                          bool& keyFailed);

// Every certificate of the local store that counts (signers: all; recipients: encryption
// certificates), subjects without repetition. Any non-zero code is a failure, "nothing
// found" too.
uint32_t FindAllLocalCertificates(CryptoLibrary& library, LibraryContextHandle context,
                                  const CryptoSettings& settings,
                                  std::vector<std::string>& subjects);
// The certificates of one subject (letter case aside) that count: serial numbers and
// identifiers ("0A:FF"). "Nothing found" is success with nothing. The directory is asked only
// when useLdap.
uint32_t FindCertificatesBySubject(CryptoLibrary& library, LibraryContextHandle context,
                                   const CryptoSettings& settings, bool useLdap,
                                   const std::string& subject, std::vector<std::string>& serials,
                                   std::vector<std::string>& identifiers);
// A directory search by filter ("*" alone asks for everything); "nothing found" is success.
uint32_t FindCertificatesByFilter(CryptoLibrary& library, LibraryContextHandle context,
                                  const CryptoSettings& settings, const std::string& filter,
                                  std::vector<std::string>& subjects);

}  // namespace daskel::configuration
