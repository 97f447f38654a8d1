// One profile's configuration with its rules; plain values, copied deeply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "handler/config/RuleSettings.h"
#include "handler/log/LogFileNames.h"

namespace daskel::handler {

inline constexpr int32_t kDefaultHandlerTimeout = 15;

struct ProfileSettings : LogFileNames {
    std::string Name;  // the profile key's name (the configuration program keeps it here)
    std::vector<RuleSettings> Rules;
    // Per-CS-profile lists, parallel to ZCSProfile.
    std::vector<std::string> ServerTSP;
    std::vector<std::string> ZCSProfile;
    std::vector<int32_t> NotUseLDAP;
    std::vector<int32_t> NotAddCert;
    std::vector<int32_t> NotCopyToLocal;
    std::vector<int32_t> AutoVerifyTSP;
    std::vector<int32_t> NoTSPisError;
    std::vector<int32_t> UseAIA;
    std::vector<int32_t> AutoUseTSP;
    std::vector<int32_t> NotLoadCrl;
    std::vector<int32_t> CrlUpdatePeriod;             // hours
    int32_t HandlerTimeout = kDefaultHandlerTimeout;  // seconds
    int32_t VerifyFile = 0;
    int32_t VerifyXFile = 0;
    int32_t VerifyDetFile = 0;
    int32_t VerifyResignFile = 0;
    int32_t RenameConfFiles = 0;
};

// Position of a CS profile in ZCSProfile: the last one when the name occurs twice, 0 when
// it does not occur.
size_t CsProfileIndex(const ProfileSettings& settings, const std::string& csProfile);

// Entry i of a per-CS-profile list; 0 or empty past the list's end.
int32_t ListEntry(const std::vector<int32_t>& list, size_t i);
std::string ListEntry(const std::vector<std::string>& list, size_t i);

}  // namespace daskel::handler
