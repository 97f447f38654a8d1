// The monitor's command line: --help and --version, and the arguments that may name the log
// folder. Without a display (no DISPLAY and no WAYLAND_DISPLAY) the program runs on Qt's
// offscreen platform, as a service would run it.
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

// "daskel-monitor 0.1.0" and the About box's version line.
std::string VersionOutput();

// Sets QT_QPA_PLATFORM=offscreen when no display is there and no platform was chosen.
void UseOffscreenPlatformWithoutDisplay();

}  // namespace daskel::monitor
