// The handler's command line: --help and --version print and end; --profile NAME starts that
// profile without the chooser, display or not.
#pragma once

#include <string>
#include <vector>

#include "platform/Text.h"

namespace daskel::handler::app {

struct CommandLine {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    std::string profile;  // empty: the profile is chosen as usual
    std::string refusal;  // what was wrong, for Refuse
};

// A profile name as the command line gives it, with each "\xNN" taken for the byte NN: the
// form in which systemd hands a unit's instance name (%i) over, blanks and letters beyond
// ASCII escaped. A profile name never holds a backslash, so no name is read otherwise.
std::string UnescapeProfileName(const std::string& name);

// args without the program name (Qt's own options already taken out).
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// True when args ask for --help or --version: answered before Qt starts.
bool AsksForHelpOrVersion(const std::vector<std::string>& args);

// --help's text in the edition.
std::string UsageText(platform::Edition edition);

}  // namespace daskel::handler::app
