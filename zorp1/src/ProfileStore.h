// CS profiles in the registry: HKCU\SOFTWARE\KORRIND\zorp\Profiles\<key>, each with the REG_SZ
// values ProfileName, Certificate, PrivateKey, TrustedCertificates, CertificateStore and
// CrlFolder, the directory values Ldap*, and the numbers NetworkTimeout and LdapStartTls (also
// REG_DWORD); HKCU\SOFTWARE\KORRIND\zorp\DefaultProfile names the default one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zorp1 {

namespace fs = std::filesystem;

struct Context;

// Where the library keeps its CS profiles (below HKEY_CURRENT_USER).
inline constexpr const char* kZorpKey = "SOFTWARE\\KORRIND\\zorp";
inline constexpr const char* kProfilesKey = "SOFTWARE\\KORRIND\\zorp\\Profiles";

// The directory (LDAP) values of a CS profile; no directory when the URL is empty.
struct DirectoryValues {
    std::string url;        // LdapUrl: ldap://host[:port] or ldaps://host[:port]
    std::string baseDn;     // LdapBaseDN: where searches start
    std::string bindDn;     // LdapBindDN: empty for an anonymous search
    fs::path passwordFile;  // LdapPasswordFile: the bind password, mode 0600
    fs::path caFile;        // LdapCaFile: CA certificates for the server's certificate
    bool startTls = false;  // LdapStartTls: TLS on an ldap:// connection
};

// The values of a CS profile.
struct ProfileValues {
    std::string keyName;          // the subkey below Profiles
    std::string profileName;      // ProfileName
    fs::path certificate;         // Certificate: own certificate, PEM or DER
    fs::path privateKey;          // PrivateKey: own key, PEM or PKCS#8 DER, mode 0600
    fs::path trustedFolder;       // TrustedCertificates: roots and CA certificates
    fs::path storeFolder;         // CertificateStore: other people's certificates
    fs::path crlFolder;           // CrlFolder: revocation lists
    uint32_t networkTimeout = 0;  // NetworkTimeout: seconds for one exchange, 0 = default
    DirectoryValues directory;
};

// Finds the profile whose ProfileName equals `name` and reads its values.
uint32_t ReadProfile(Context* ctx, const std::string& name, ProfileValues& out);

// DefaultProfile when a profile of that name exists, else the first profile in the
// registry's enumeration order.
uint32_t DefaultProfileName(Context* ctx, std::string& out);

}  // namespace zorp1
