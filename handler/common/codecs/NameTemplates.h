// Date and time sections (":|body|") in folder paths, archive names and command lines, and
// the file placeholders of command lines. Each call reads the clock once; text inserted by
// an expansion is never searched again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"

namespace daskel::handler {

// The path's folder names, split at '\' and '/' after separators were trimmed from both
// ends; in a section D/d, M/m and Y/y stand for digits of day, month and year.
void ExpandFolderDateMacros(std::string_view path, std::vector<std::string>& names,
                            const platform::Clock& clock = platform::CurrentClock());

// The archive name (no folder, no extension); in a section D, M, Y, h, m and s stand for
// digits of day, month, year, hour, minute and second. An empty result becomes
// "Y.M.D h.m.s".
void ExpandArchiveNameMacros(std::string_view nameTemplate, std::string& name,
                             const platform::Clock& clock = platform::CurrentClock());

// The command as an argument vector: the template is split into words first (blanks
// separate, double quotes group), then sections are expanded inside each word with the
// archive-name letters and the placeholders $IN, $OUT, $O2C (removed), and, for the file
// name (empty: none), $F (inputFolder/fileName), $N (the name before its first '.') and $E
// (the rest after it); $N and $E are both empty for a name without a '.' or beginning with
// one. Inserted values stay inside their word. perFile is set when $N, $E or $F was
// replaced, oem when $O2C was removed; neither is ever cleared.
void ExpandExecCommand(std::string_view commandTemplate, std::string_view inputFolder,
                       std::string_view fileName, std::string_view outputFolder,
                       std::vector<std::string>& command, bool& perFile, bool& oem,
                       const platform::Clock& clock = platform::CurrentClock());

}  // namespace daskel::handler
