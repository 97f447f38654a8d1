// What a crash, a kill or a power cut left behind, taken back when a profile starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "handler/config/ProfileSettings.h"

namespace daskel::handler {

// In the input folders of the profile's enabled rules, a file left under its temporary name
// ("<name>.xtp", a name the rules' masks take) gets its name back, told in both logs, when
// nobody holds it and the name is free; otherwise it stays. Unfinished outputs (hidden
// ".daskel-part" files in the rules' output and error folders, files in the private
// temporary folder, which may hold plaintext) are removed when nobody holds them. Nothing is
// ever replaced. 0, or the error of a record that could not be written.
uint32_t RecoverLeftovers(const std::filesystem::path& logFolder, const std::string& profile,
                          ProfileSettings& settings);

}  // namespace daskel::handler
