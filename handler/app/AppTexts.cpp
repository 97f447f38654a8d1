#include "handler/app/AppTexts.h"

#include "handler/log/Messages.h"
#include "platform/Version.h"

namespace daskel::handler::app {

std::string VersionText(platform::Edition edition) {
    // Built in two steps: the program part, then the build numbers.
    const std::string program = " (x64)";
    return platform::VersionLine(
        FillPlaceholders(MessageText(MessageId::VersionFormat, edition), &program, 1));
}

}  // namespace daskel::handler::app
