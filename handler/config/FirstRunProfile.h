// The profile "default" the handler creates when the store holds no profile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "handler/log/MessageBox.h"

namespace daskel::handler {

// Fills name with the crypto library's default CS profile; 0 or the library's code after
// reporting the failure.
using DefaultCsProfileQuery = std::function<uint32_t(WindowHandle owner, std::string& name)>;

// The library-backed query.
uint32_t QueryDefaultCsProfile(WindowHandle owner, std::string& name);

// Who writes the first-run profile. The configuration program also stores the default log
// settings in the root key and the revocation-list period 1, which the handler leaves to its
// defaults when reading.
enum class FirstRunWriter { Handler, Configuration };

// With the root key current: asks for the default CS profile, then writes the profile
// key "default" with its values and an empty "rules" key in one transaction, and makes
// the root key current again. An empty CS profile name (there is none) leaves every
// per-CS-profile list empty, so that the lists stay parallel. Failures are reported; false
// after one (nothing is written then).
bool CreateFirstRunProfile(WindowHandle owner, const DefaultCsProfileQuery& query,
                           FirstRunWriter writer = FirstRunWriter::Handler);

}  // namespace daskel::handler
