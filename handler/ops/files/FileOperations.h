// The file and archive operations the worker dispatches to. Each tests the profile's stop
// request before every file (returning 0 at once when it is set), reports every outcome
// through WriteLog and returns 0 to go on, or the error of a record or error-folder move
// that could not be written, after which the worker ends. An operation given a copy of the
// profile record owns it; PACK, UNPK and EXEC work on the worker's own record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/common/types/CsProfileContext.h"
#include "handler/config/ProfileSettings.h"

namespace daskel::handler {

// HASH: a hash file "<name>.<hashExt>" (GOST R 34.11-2012, 256 bits, by the rule's crypto
// context) in the output folder, and the input moved there.
uint32_t HashRuleFiles(std::vector<std::string>& files, std::vector<CsProfileContext>& contexts,
                       int ruleIndex, ProfileSettings profile, std::filesystem::path logFolder,
                       std::string profileName, std::string hashExt);

// B64E: "<name>.<b64Ext>", Base64-encoded, in the output folder.
uint32_t Base64EncodeRuleFiles(std::vector<std::string>& files, int ruleIndex,
                               ProfileSettings profile, std::filesystem::path logFolder,
                               std::string profileName, std::string b64Ext);

// B64D: the name without b64Ext (else without one of extExt), decoded, in the output folder.
uint32_t Base64DecodeRuleFiles(std::vector<std::string>& files, int ruleIndex,
                               ProfileSettings profile, std::filesystem::path logFolder,
                               std::string profileName, std::string b64Ext,
                               const std::vector<std::string>& extExt);

// DELE: deletes each file in place, without a temporary name.
uint32_t DeleteRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings profile,
                         std::filesystem::path logFolder, std::string profileName);

// MOVE: into the output folder below the expanded `Folders` template, DelExt removed and
// AddExt added, after a copy into the second output folder below `Copyfolders` when set.
uint32_t MoveRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings profile,
                       std::filesystem::path logFolder, std::string profileName);
// The name MOVE gives: the last extension removed when it equals delExt exactly, then
// "." + addExt appended; empty values change nothing.
std::string MovedName(const std::string& name, const std::string& delExt,
                      const std::string& addExt);

// ARCH: "<name>.<archiveExt>" holding the file alone (GZIP when ZipFile is 2, else ZIP).
uint32_t ArchiveRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings profile,
                          std::filesystem::path logFolder, std::string profileName,
                          std::string archiveExt);

// UNAR: the one file of each archive, under the archive's name without archiveExt.
uint32_t UnarchiveRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings profile,
                            std::filesystem::path logFolder, std::string profileName,
                            std::string archiveExt);

// PACK: the files into one ZIP archive named by `ArchName` when count, size or time call for
// it; lastPackTime (FILETIME units, 0 = not started) is the rule's own.
uint32_t PackRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings& profile,
                       std::filesystem::path logFolder, std::string profileName,
                       std::string archiveExt, uint64_t* lastPackTime);

// UNPK: every entry of each archive into the output folder tree; the archive is deleted.
uint32_t UnpackRuleFiles(std::vector<std::string>& files, int ruleIndex, ProfileSettings& profile,
                         std::filesystem::path logFolder, std::string profileName);

// EXEC: runs the expanded `ExecName` once for all files, or once per file when it names one.
uint32_t ExecuteRuleCommand(std::vector<std::string>& files, int ruleIndex,
                            ProfileSettings& profile, std::filesystem::path logFolder,
                            std::string profileName);

}  // namespace daskel::handler
