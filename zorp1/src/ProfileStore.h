// CS profiles in the registry: HKCU\SOFTWARE\KORRIND\zorp\Profiles\<key>, each with the REG_SZ
// values ProfileName, Certificate, PrivateKey, TrustedCertificates, CertificateStore and
// CrlFolder, the directory values Ldap*, and the numbers NetworkTimeout and LdapStartTls (also
// REG_DWORD); HKCU\SOFTWARE\KORRIND\zorp\DefaultProfile names the default one.
#pragma once

#include <cstdint>
#include <string>

#include "Context.h"

namespace zorp1 {

// Finds the profile whose ProfileName equals `name` and reads its values.
uint32_t ReadProfile(Context* ctx, const std::string& name, ProfileValues& out);

// DefaultProfile when a profile of that name exists, else the first profile in the
// registry's enumeration order.
uint32_t DefaultProfileName(Context* ctx, std::string& out);

}  // namespace zorp1
