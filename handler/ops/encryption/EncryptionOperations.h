// The encryption operations: ENCR and LENC encrypt each selected file for the rule's
// recipients, DECR and LDEC decrypt it, each optionally packing into (or unpacking from) a
// one-entry ZIP archive or a GZIP file. Both return 0 when every file was handled or a stop
// was requested, else at once the error of a record or error-folder move that could not be
// written (the worker then ends).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/common/types/CsProfileContext.h"
#include "handler/config/ProfileSettings.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {

// Output: PathOut/<name>[.<archiveExt>].<encExt>; stream 1 (LENC) encrypts in stream mode.
// The certificates belong to the caller and stay alive until the call returns.
uint32_t EncryptRuleFiles(const std::vector<std::string>& files,
                          const std::vector<CsProfileContext>& contexts, int ruleIndex,
                          ProfileSettings profile, std::filesystem::path logFolder,
                          std::string profileName, std::string encExt, std::string archiveExt,
                          int stream, const CertificateEntry* certificates,
                          uint32_t certificateCount);

// Output: PathOut/<DecryptedName(...)>; stream 1 (LDEC) decrypts in stream mode.
uint32_t DecryptRuleFiles(const std::vector<std::string>& files,
                          const std::vector<CsProfileContext>& contexts, int ruleIndex,
                          ProfileSettings profile, std::filesystem::path logFolder,
                          std::string profileName, std::string encExt, std::string archiveExt,
                          const std::vector<std::string>& extExt, int stream);

// SGEN: each file signed (one more signature added to a file named <x>.<sigExt> that holds
// attached ones), optionally time-stamped and packed (entry <name>[.<sigExt>]), encrypted in
// memory into PathOut/<name>[.<sigExt>][.<archiveExt>].<encExt>.
uint32_t SignAndEncryptRuleFiles(const std::vector<std::string>& files,
                                 const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                 ProfileSettings profile, std::filesystem::path logFolder,
                                 std::string profileName, std::string sigExt,
                                 std::string archiveExt, std::string encExt,
                                 const CertificateEntry* certificates, uint32_t certificateCount);

// DCCX: each file decrypted, unpacked and verified in memory, its content without signatures
// written as PathOut/<DecryptedName(...) without sigExt>, with a report
// <name>.<verifyFileExt> beside it when report is set.
uint32_t DecryptAndVerifyRuleFiles(const std::vector<std::string>& files,
                                   const std::vector<CsProfileContext>& contexts, int ruleIndex,
                                   ProfileSettings profile, std::filesystem::path logFolder,
                                   std::string profileName, std::string sigExt,
                                   std::string archiveExt, std::string encExt,
                                   const std::vector<std::string>& extExt, int report,
                                   std::string verifyFileExt);

// The name a decrypted file gets: encExt removed, else the extExt list walked once (each
// match removed), then archiveExt removed when given (pass it empty when the rule does not
// unpack). Comparisons are exact.
std::string DecryptedName(const std::string& name, const std::string& encExt,
                          const std::vector<std::string>& extExt, const std::string& archiveExt);

}  // namespace daskel::handler
