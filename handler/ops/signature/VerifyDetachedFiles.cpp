// DCHK: a data file and its detached signature file, verified and moved together.
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/ops/signature/SignatureOperations.h"

namespace daskel::handler {

uint32_t VerifyDetachedSignatureFiles(const std::vector<std::string>&,
                                      const std::vector<CsProfileContext>&, int, ProfileSettings,
                                      std::filesystem::path, std::string, std::string,
                                      std::string) {
    return 0;
}

uint32_t ResignRuleFiles(const std::vector<std::string>&, const std::vector<CsProfileContext>&, int,
                         ProfileSettings, std::filesystem::path, std::string, std::string,
                         std::string, std::string) {
    return 0;
}

}  // namespace daskel::handler
