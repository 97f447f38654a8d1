// The family's version. Every program shows the same numbers, and they come from one place:
// the project's version in the top CMakeLists.txt.
#pragma once

#include <string>
#include <string_view>

namespace daskel::platform {

// A program's version line: head is the edition's "<program> (x64) Version 1.0", and the
// build numbers follow it: "<program> (x64) Version 1.0.0453.0".
std::string VersionLine(std::string_view head);

// The numbers alone, "1.0.0453.0".
std::string VersionNumbers();

}  // namespace daskel::platform
