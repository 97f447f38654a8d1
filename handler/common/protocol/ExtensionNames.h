// The extension rules of output names: the text after a name's last '.', and the removal of
// known extensions that decryption and decoding share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace daskel::handler {

// The text after the last '.'; empty without one.
std::string_view LastExtension(std::string_view name);
// The name without its last '.' and what follows; the name itself without a '.'.
std::string WithoutLastExtension(const std::string& name);

// The name without ext when that is its last extension; otherwise the list walked once in
// its order, each entry that equals the current last extension removing it, the walk ending
// once no '.' is left after the first character. Comparisons are exact.
std::string StripKnownExtensions(const std::string& name, const std::string& ext,
                                 const std::vector<std::string>& extExt);

}  // namespace daskel::handler
