// The start-up checks of the handler, in their order: the configuration root key, the log
// settings and the proof that the log folder can be written, the profile list, and the
// first-run profile "default" when there is none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/config/FirstRunProfile.h"
#include "handler/log/MessageBox.h"

namespace daskel::handler::app {

struct StartupResult {
    std::filesystem::path LogFolder;
    uint32_t LogSizeLimit = 0;  // units of 1000 bytes
    std::vector<std::string> ProfileList;
    bool FirstRunProfileCreated = false;  // the store held no profile: "default" was made
};

// Every failure is reported here; false when the program must end. On success the root key
// stays the current configuration key.
bool RunStartupChecks(WindowHandle owner, const DefaultCsProfileQuery& query, StartupResult& out);

}  // namespace daskel::handler::app
