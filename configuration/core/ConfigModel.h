// The whole configuration in memory while it is edited: the profiles with their rules and
// signer lists (the handler's own records), the CS profile names the crypto library offers,
// the extension set, the log settings and the changed flag. Plain values, copied deeply; the
// dialogs show and edit it, and only Save writes it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handler/config/ProfileSettings.h"
#include "handler/config/RootSettings.h"
#include "handler/log/LogFile.h"
#include "handler/log/MessageBox.h"

namespace daskel::configuration {

using handler::ExtensionSet;
using handler::ProfileSettings;
using handler::RuleSettings;
using handler::SignerListSettings;
using handler::WindowHandle;

// The main window's restored rectangle as the root key keeps it.
struct WindowRect {
    int32_t top = 0;
    int32_t bottom = 0;
    int32_t left = 0;
    int32_t right = 0;
};

inline constexpr size_t kNoProfile = static_cast<size_t>(-1);

struct ConfigModel {
    std::vector<std::string> ProfileNames;
    std::vector<ProfileSettings> ProfileTable;  // entry i is the profile ProfileNames[i]
    // The profiles as loaded or last saved: Save deletes the key of one of these that the
    // user removed, and never a profile another tool added to the store meanwhile.
    std::vector<std::string> StoredProfileNames;
    std::vector<std::string> CsProfileNames;  // in the order of the library's key
    ExtensionSet Extensions;                  // SigExt ... GZIPArchiveExt and ExtExt
    std::string LogPath;                      // empty: the default folder
    int32_t LogFileSize = static_cast<int32_t>(handler::kDefaultLogFileSize);  // 1000 bytes
    int32_t Changed = 0;
    WindowRect Window;  // as loaded; zero top or left means "where the window opens"

    // Position of the profile of that name (exact text), or kNoProfile.
    size_t FindProfile(std::string_view name) const;
};

// A signer list's name becomes a key name below its rule: refused when empty, ".", "..",
// holding '/', '\', NUL or a control character, or longer than a key name may be. (Profile
// names follow the handler's own rule, handler::IsValidProfileName.)
bool IsAllowedSignerListName(std::string_view name);

// Replaces profile `index` by the edited record (the name may have changed) and moves the
// rules that used a removed CS profile, as CS profile or as resign CS profile, to the
// profile's first CS profile.
void ApplyEditedProfile(ConfigModel& model, size_t index, ProfileSettings edited,
                        const std::vector<std::string>& removedCsProfiles);

// Makes every per-CS-profile list as long as ZCSProfile with the values a missing entry stands
// for in the handler (0, "0" for the TSP server, 1 hour for the revocation-list period): a
// profile read from the store may hold shorter lists, and the editors need an entry each.
void PadCsProfileLists(ProfileSettings& profile);
// Appends a CS profile with the settings a new one starts with: LDAP off, period 1 hour.
void AppendDefaultCsProfile(ProfileSettings& profile, const std::string& name);
// Removes entry k of every per-CS-profile list.
void EraseCsProfile(ProfileSettings& profile, size_t k);

// Removes profile `index` from both tables; the others keep their order.
void RemoveProfile(ConfigModel& model, size_t index);

}  // namespace daskel::configuration
