/*
 * Sorts the command line into flags, the first unknown option and plain arguments, leaving the
 * caller to act on them, and builds the text that answers --version.
 */
#include "monitor/core/ProgramOptions.h"

#include <string_view>

#include "monitor/core/MonitorTexts.h"
#include "monitor/core/RecordDetails.h"

namespace daskel::monitor {

ProgramOptions ParseProgramOptions(int argc, const char* const* argv) {
    ProgramOptions options;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == "--help" || argument == "-h")) {
            options.help = true;
        } else if (!optionsEnded && argument == "--version") {
            options.version = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            if (options.unknownOption.empty()) {
                options.unknownOption = std::string(argument);
            }
        } else {
            // A lone "-" is too short to count as an option and lands here, as does everything
            // after "--", even a second "--".
            options.arguments.emplace_back(argument);
        }
    }
    return options;
}

std::string VersionOutput() {
    return AboutVersionText() + "\n";
}

}  // namespace daskel::monitor
