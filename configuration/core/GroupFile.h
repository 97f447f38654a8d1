// User groups files (".grx"): certificate subjects kept for a later choice, one subject DN a
// line, each line ended by CR LF. Written in UTF-8, read in UTF-8 or, for files from the other
// platform, in the edition's code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "handler/log/MessageBox.h"

namespace daskel::configuration {

inline constexpr std::string_view kGroupFileExtension = "grx";

std::string GroupFileText(const std::vector<std::string>& subjects);
// The subjects of a file's text in file order: lines ended by CR LF that hold a "="; a last
// line without its line end is not taken.
std::vector<std::string> ParseGroupFileText(std::string_view bytes);

// Whole or not at all: a failed write leaves a former file as it was. Failures are reported
// to owner ("Creating file %s", "Writing file %s", "Closing file %s", "Opening file %s", ...).
bool WriteGroupFile(const std::filesystem::path& path, const std::vector<std::string>& subjects,
                    handler::WindowHandle owner);
bool ReadGroupFile(const std::filesystem::path& path, std::vector<std::string>& subjects,
                   handler::WindowHandle owner);

// Appends each subject that `into` does not hold yet (exact text), in order.
void MergeSubjects(std::vector<std::string>& into, const std::vector<std::string>& subjects);

}  // namespace daskel::configuration
