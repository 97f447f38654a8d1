// The signature operations. Each handles the rule's selected files one by one through the
// per-file protocol and returns 0 when every file was handled or a stop was requested, else
// at once the error of a record or error-folder move that could not be written (the worker
// then ends). The profile record is the operation's own copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/common/types/CsProfileContext.h"
#include "handler/config/ProfileSettings.h"

namespace daskel::handler {

// SIGN (detached 0, add 0, ext SigExt): an attached signature <name>.<ext>, or a signature
// added to a file <name> that already bears ext and holds signatures (verified first).
// CDSG (1, 0, DsigExt): a detached signature <name>.<ext> and a copy of <name> beside it.
// DSIG (1, 1, DsigExt): a signature added to the detached signature <data>.<ext> of a data
// file lying beside it (verified first), and the data file beside the result.
uint32_t SignRuleFiles(const std::vector<std::string>& files,
                       const std::vector<CsProfileContext>& contexts, int ruleIndex,
                       ProfileSettings profile, std::filesystem::path logFolder,
                       std::string profileName, std::string ext, int detached, int add);

// CHCK (strip 0): the verified file moved unchanged into the output folder. CHKX (strip 1):
// its content without signatures as <name without sigExt>. With the report switch on, a
// report <output name>.<reportExt> beside it.
uint32_t VerifyRuleFiles(const std::vector<std::string>& files,
                         const std::vector<CsProfileContext>& contexts, int ruleIndex,
                         ProfileSettings profile, std::filesystem::path logFolder,
                         std::string profileName, std::string sigExt, int strip, int report,
                         std::string reportExt);

// DCHK: a data file and its detached signature <data>.<dsigExt>, verified and moved together
// into the output folder, with a report <data>.<reportExt> when VerifyDetFile is on.
uint32_t VerifyDetachedSignatureFiles(const std::vector<std::string>& files,
                                      const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                      ProfileSettings profile, std::filesystem::path logFolder,
                                      std::string profileName, std::string dsigExt,
                                      std::string reportExt);

// DELS: the content of each attached-signature file, without verifying anything, as
// <name without sigExt>.
uint32_t DeleteSignaturesFromFiles(const std::vector<std::string>& files,
                                   const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                   ProfileSettings profile, std::filesystem::path logFolder,
                                   std::string profileName, std::string sigExt);

// RESG: every signature verified with the rule's CS profile and replaced by one new
// signature of its ResignProfile, attached or detached on either side.
uint32_t ResignRuleFiles(const std::vector<std::string>& files,
                         const std::vector<CsProfileContext>& contexts, int ruleIndex,
                         ProfileSettings profile, std::filesystem::path logFolder,
                         std::string profileName, std::string sigExt, std::string dsigExt,
                         std::string reportExt);
// The same with the size of the chunks in which a detached-to-detached re-sign reads its data.
uint32_t ResignRuleFilesInChunks(const std::vector<std::string>& files,
                                 const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                 ProfileSettings profile, std::filesystem::path logFolder,
                                 std::string profileName, std::string sigExt, std::string dsigExt,
                                 std::string reportExt, uint32_t chunkSize);

}  // namespace daskel::handler
