// How the detail window lays a record's text out for reading: a line per field and per
// parenthesised part.
#pragma once

#include <string>
#include <string_view>

#include "monitor/core/RecordBatch.h"

namespace daskel::monitor {

std::string DetailText(LogKind kind, std::string_view text);

// The About box's version line in the edition: "... monitor (x64) Version 1.0.0453.0".
std::string AboutVersionText();

}  // namespace daskel::monitor
