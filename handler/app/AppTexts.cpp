#include "handler/app/AppTexts.h"

#include "handler/log/Messages.h"

namespace daskel::handler::app {

std::string VersionText(platform::Edition edition) {
    // Built in two steps: the program part, then the build numbers.
    const std::string program = " (x64)";
    const std::string head =
        FillPlaceholders(MessageText(MessageId::VersionFormat, edition), &program, 1);
    const std::string numbers[] = {head, "453", "0"};
    return FillPlaceholders("%s.0%s.%s", numbers, 3);
}

}  // namespace daskel::handler::app
