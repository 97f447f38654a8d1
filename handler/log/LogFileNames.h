// Which files of a profile's log folder its records go to now.
#pragma once

#include <string>

namespace daskel::handler {

// The rotation state of the log writer: current file names without folder, empty until
// the writer chooses them.
struct LogFileNames {
    std::string LogFileName;       // operations log
    std::string ErrorLogFileName;  // errors log
};

}  // namespace daskel::handler
