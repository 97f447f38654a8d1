// The About box's version text.
#pragma once

#include <string>

#include "platform/Text.h"

namespace daskel::handler::app {

// "daskel-handler (x64) Version 1.0.0453.0" in the edition.
std::string VersionText(platform::Edition edition);

}  // namespace daskel::handler::app
