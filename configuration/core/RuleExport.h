// Profile rules files (".prx"): a profile's rules as text, 25 fields a rule, each field
// ended by LF and each rule by LF CR; list fields joined by ";;", signer lists by ";\;". Written
// in UTF-8; read in UTF-8 or, for files from the other platform, the edition's code page.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/core/ConfigModel.h"
#include "handler/log/MessageBox.h"

namespace daskel::configuration {

using handler::WindowHandle;

inline constexpr std::string_view kProfileRulesExtension = "prx";
// Files larger than this are no rules file: refused before reading.
inline constexpr size_t kMaxProfileRulesFileSize = 64u << 20;

// The reader's splitters (with handler::SplitDoubleSemicolon): no element for an empty
// text, else the pieces between LFs; and the pieces between ";\;".
std::vector<std::string> SplitLines(std::string_view text);
std::vector<std::string> SplitSignerListBlocks(std::string_view text);

// The records of the rules, in order.
std::string ExportRulesText(const std::vector<RuleSettings>& rules);
// Writes the file whole, replacing one the user chose to overwrite; a failure is reported
// ("Creating file %s", "Writing file %s", "Closing file %s") and leaves any former file as
// it was.
bool ExportRulesFile(const std::filesystem::path& path, const std::vector<RuleSettings>& rules,
                     WindowHandle owner);

struct ImportedRules {
    size_t records = 0;                // records found (a record needs a line end inside)
    std::vector<RuleSettings> rules;   // the records with at least 12 fields that may be added
    std::vector<size_t> numbers;       // each rule's record number in the file, from 1
    std::vector<std::string> refused;  // why a record cannot be added, with its number
};
// A record is refused when a text in it is longer than the store holds (4095 characters) or
// a signer-list name could not be a key of its own.
ImportedRules ParseRulesText(std::string_view bytes);
// Reads a rules file whole; a failure is reported ("Opening file %s", ...) and gives false.
bool ReadRulesFile(const std::filesystem::path& path, std::string& bytes, WindowHandle owner);

// The configuration program's text files (rules files, user groups files), whole or not at
// all: a write replaces a former file only once the new one is complete, a read refuses files
// above kMaxProfileRulesFileSize. Failures are reported as for rules files.
bool WriteWholeFile(const std::filesystem::path& path, const std::string& text, WindowHandle owner);
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes, WindowHandle owner);

// What an import adds, for the user to confirm: each rule's operation, folders and command
// line, and the records that are refused.
std::string ImportSummary(const std::filesystem::path& path, const std::string& profile,
                          const ImportedRules& imported);

}  // namespace daskel::configuration
