// Loading the whole configuration at start: the CS profile names of the crypto library, the
// root key (created, with the first-run profile "default", when missing or empty), the root
// values, every profile with its rules and signer lists.
#pragma once

#include "configuration/core/ConfigModel.h"
#include "handler/log/MessageBox.h"

namespace daskel::configuration {

// The crypto library's CS profiles, one subkey each with its `ProfileName`.
inline constexpr std::string_view kCsProfilesKeyPath = "SOFTWARE\\KORRIND\\zorp\\Profiles";

// Fills an empty model. A key that cannot be opened, created or enumerated is reported
// ("Create (open) register key %s", "Search register key %s subkeys") and ends the load with
// false: the program never shows a partly loaded configuration. Values that cannot be read
// are reported by their readers and keep their defaults. The changed flag is not touched.
bool LoadConfiguration(ConfigModel& model, WindowHandle owner);

}  // namespace daskel::configuration
