// Loads one profile's settings, rules and signer lists from the store into the records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "handler/config/ProfileSettings.h"
#include "handler/log/Messages.h"

namespace daskel::handler {

// What stopped a load: the key that could not be opened or enumerated.
struct ProfileLoadFailure {
    MessageId action = MessageId::CreateOpenRegisterKey;  // or SearchRegisterKeySubkeys
    std::string keyPath;                                  // full path, "HKEY_CURRENT_USER\..."
    std::string detail;  // why the store refused, when it says more than the code
};

// How the values are taken: as the handler runs them (a "Handler timeout" of 0 counts as the
// default), or as stored, for the configuration program, which writes them back.
enum class ProfileReading { ForHandler, AsStored };

// Opens the profile key and reads the profile's values, its rules in rule order (with the
// legacy fills) and their signer lists; closes the key at the end. Single values that
// cannot be read are reported by the readers and keep their defaults. 0, or the store's
// error with failure filled.
uint32_t LoadProfileConfiguration(const std::string& profile, ProfileSettings& settings,
                                  ProfileLoadFailure& failure,
                                  ProfileReading reading = ProfileReading::ForHandler);

// The profile key's values from the current key.
void ReadProfileValues(ProfileSettings& settings,
                       ProfileReading reading = ProfileReading::ForHandler);
// One rule key's values from the current key, legacy fills applied.
void ReadRuleValues(RuleSettings& rule);
// One signer-list key's values from the current key.
void ReadSignerListValues(SignerListSettings& list);

// Orders rule key names by the number after their last blank, keeping equal numbers in
// their given order.
void OrderRuleKeyNames(std::vector<std::string>& names);
int64_t RuleKeyNumber(const std::string& name);

}  // namespace daskel::handler
