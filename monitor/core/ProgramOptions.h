// The monitor's command line: --help and --version, and the arguments that may name the log
// folder.
#pragma once

#include <string>
#include <vector>

namespace daskel::monitor {

struct ProgramOptions {
    bool help = false;
    bool version = false;
    std::string unknownOption;           // the first option the program does not know
    std::vector<std::string> arguments;  // everything else, in order ("--" ends the options)
};

ProgramOptions ParseProgramOptions(int argc, const char* const* argv);

// --version's answer: the About box's version line, with the numbers every program shows.
std::string VersionOutput();

}  // namespace daskel::monitor
