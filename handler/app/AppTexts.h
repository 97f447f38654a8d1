// Texts of the Linux shell that the handler's common table does not hold, in both editions,
// and the About box's version text.
#pragma once

#include <string>

#include "platform/Text.h"

namespace daskel::handler::app {

enum class AppText {
    // Several profiles and no display to choose one on.
    NoDisplayForChoice,
    // The worker thread could not be started.
    StartWorker,
};

const char* Text(AppText id, platform::Edition edition);
inline const char* Text(AppText id) {
    return Text(id, platform::CurrentEdition());
}

// "daskel-handler (x64) Version 1.0.0453.0" in the edition.
std::string VersionText(platform::Edition edition);

}  // namespace daskel::handler::app
