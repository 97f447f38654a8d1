// One signer list of a rule.
#pragma once

#include <string>
#include <vector>

namespace daskel::handler {

struct SignerListSettings {
    std::string ListName;              // the name of the signer-list key
    std::vector<std::string> Signers;  // S0, S1, ...: the signers' certificate subject names
};

}  // namespace daskel::handler
