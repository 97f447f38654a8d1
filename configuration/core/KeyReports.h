// How the program reports: boxes only, captioned with its title; and the one form of a key
// failure's report: what failed with the key's full path, the code and its text, in a box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "handler/log/ErrorReport.h"
#include "handler/log/MessageBox.h"
#include "handler/log/Messages.h"

namespace daskel::configuration {

using handler::WindowHandle;

// Set at start: no event log, and a report's detail follows the description's period.
handler::ReportingProgram ConfigurationReporting();

// Reports actionFormat with "HKEY_CURRENT_USER\" + keyPath, and on a line of its own why the
// store refused when it says more than the code, else the guidance given (what to do);
// closes the current key and returns false.
bool ReportKeyFailure(WindowHandle owner, uint32_t code, std::string_view actionFormat,
                      std::string_view keyPath, const std::string& guidance = {});
bool ReportKeyFailure(WindowHandle owner, uint32_t code, handler::MessageId action,
                      std::string_view keyPath, const std::string& guidance = {});

// A report's detail on a line of its own after the description ("" stays "").
std::string DetailLine(const std::string& detail);

}  // namespace daskel::configuration
