// The CS profile's directory (LDAP): one connection per search, with TLS whose server
// certificate is checked (ldaps:// or StartTLS), an optional simple bind whose password
// comes from a file only its owner can read, time-outs on every step and a size limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OpenSslPtr.h"

namespace zorp1 {

struct Context;

// Entries a search takes at most; a directory that has more answers with the first ones.
inline constexpr int kDirectorySizeLimit = 1000;

struct DirectoryAnswer {
    std::vector<X509Ptr> certificates;  // every certificate of every entry found
    bool truncated = false;             // the size limit cut the answer
};

// Whether the context's CS profile names a directory.
bool HasDirectory(const Context& ctx);

// Sends `filter` below LdapBaseDN and collects the certificates (userCertificate, with or
// without ";binary") of the entries found. QCERT_OK, also when nothing was found; else
// QCERT_E_PROFILE_VALUE (the directory values are wrong), QCERT_E_LDAP_PASSWORD,
// QCERT_E_LDAP_UNREACHABLE, QCERT_E_LDAP_TIMEOUT, QCERT_E_LDAP_TLS, QCERT_E_LDAP_BIND or
// QCERT_E_LDAP_SEARCH, with a stack line that names the server and what it said.
uint32_t SearchDirectory(Context* ctx, const std::string& filter, DirectoryAnswer& out);

}  // namespace zorp1
