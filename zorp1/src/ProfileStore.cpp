// Reading CS profiles from the registry.
#include "ProfileStore.h"

#include <vector>

#include "Errors.h"
#include "platform/Registry.h"
#include "platform/Unicode.h"

namespace zorp1 {
namespace {

using daskel::platform::RegistryKey;
using daskel::platform::RegistryValue;

// Reads a REG_SZ (or REG_EXPAND_SZ) value as UTF-8; false when missing or of another type.
bool ReadString(const RegistryKey& key, const char* name, std::string& out) {
    RegistryValue value;
    if (key.QueryValue(name, value) != daskel::platform::kRegOk ||
        (value.type != daskel::platform::REG_SZ && value.type != daskel::platform::REG_EXPAND_SZ)) {
        return false;
    }
    std::u16string text;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
        if (c == u'\0') {
            break;
        }
        text += c;
    }
    out = daskel::platform::Utf16ToUtf8(text);
    return true;
}

// A REG_DWORD, or a REG_SZ of decimal digits, from `low` to `high`. Absent: true with `out`
// left alone; present but not such a number: false.
bool ReadNumber(const RegistryKey& key, const char* name, uint32_t low, uint32_t high,
                uint32_t& out) {
    RegistryValue value;
    if (key.QueryValue(name, value) != daskel::platform::kRegOk) {
        return true;
    }
    uint64_t number = 0;
    if (value.type == daskel::platform::REG_DWORD && value.data.size() == 4) {
        number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                 (static_cast<uint32_t>(value.data[3]) << 24);
    } else {
        std::string text;
        if (!ReadString(key, name, text) || text.empty() || text.size() > 9) {
            return false;
        }
        for (char c : text) {
            if (c < '0' || c > '9') {
                return false;
            }
            number = number * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    if (number < low || number > high) {
        return false;
    }
    out = static_cast<uint32_t>(number);
    return true;
}

// Seconds for one network exchange, 1 to 3600; absent: 0, the default.
bool ReadTimeout(const RegistryKey& key, const char* name, uint32_t& out) {
    out = 0;
    return ReadNumber(key, name, 1, 3600, out);
}

// The directory values; false with `bad` naming a value that is present but wrong.
bool ReadDirectoryValues(const RegistryKey& key, DirectoryValues& out, std::string& bad) {
    std::string text;
    ReadString(key, "LdapUrl", out.url);
    ReadString(key, "LdapBaseDN", out.baseDn);
    ReadString(key, "LdapBindDN", out.bindDn);
    if (ReadString(key, "LdapPasswordFile", text)) {
        out.passwordFile = text;
    }
    if (ReadString(key, "LdapCaFile", text)) {
        out.caFile = text;
    }
    uint32_t startTls = 0;
    if (!ReadNumber(key, "LdapStartTls", 0, 1, startTls)) {
        bad = "LdapStartTls must be 0 or 1";
        return false;
    }
    out.startTls = startTls != 0;
    return true;
}

struct ProfileKey {
    std::string keyName;
    std::string profileName;
};

uint32_t ListProfiles(Context* ctx, std::vector<ProfileKey>& out) {
    RegistryKey profiles;
    const uint32_t rc = RegistryKey::Open(kProfilesKey, profiles);
    if (rc == daskel::platform::kRegNotFound) {
        return QCERT_OK;  // no profile at all: the caller names what it looked for
    }
    if (rc != daskel::platform::kRegOk) {
        return ZORP1_FAIL(ctx, QCERT_E_PROFILE_STORE,
                          "HKEY_CURRENT_USER\\" + std::string(kProfilesKey) + ": registry error " +
                              std::to_string(rc) + " " + daskel::platform::RegistryLastErrorText());
    }
    std::vector<std::string> names;
    if (const uint32_t e = profiles.SubKeyNames(names); e != daskel::platform::kRegOk) {
        return ZORP1_FAIL(ctx, QCERT_E_PROFILE_STORE,
                          "enumerating CS profiles: registry error " + std::to_string(e));
    }
    for (const auto& keyName : names) {
        RegistryKey key;
        std::string profileName;
        // A key without ProfileName is no CS profile: the configuration program lists none.
        if (profiles.OpenSubKey(keyName, key) == daskel::platform::kRegOk &&
            ReadString(key, "ProfileName", profileName) && !profileName.empty()) {
            out.push_back({keyName, profileName});
        }
    }
    return QCERT_OK;
}

}  // namespace

uint32_t ReadProfile(Context* ctx, const std::string& name, ProfileValues& out) {
    std::vector<ProfileKey> profiles;
    if (const uint32_t rc = ListProfiles(ctx, profiles); rc != QCERT_OK) {
        return rc;
    }
    for (const auto& p : profiles) {
        if (p.profileName != name) {
            continue;
        }
        RegistryKey key;
        const std::string path = std::string(kProfilesKey) + "\\" + p.keyName;
        if (const uint32_t rc = RegistryKey::Open(path, key); rc != daskel::platform::kRegOk) {
            return ZORP1_FAIL(
                ctx, QCERT_E_PROFILE_STORE,
                "HKEY_CURRENT_USER\\" + path + ": registry error " + std::to_string(rc));
        }
        out = ProfileValues{};
        out.keyName = p.keyName;
        out.profileName = p.profileName;
        std::string text;
        if (ReadString(key, "Certificate", text)) {
            out.certificate = text;
        }
        if (ReadString(key, "PrivateKey", text)) {
            out.privateKey = text;
        }
        if (ReadString(key, "TrustedCertificates", text)) {
            out.trustedFolder = text;
        }
        if (ReadString(key, "CertificateStore", text)) {
            out.storeFolder = text;
        }
        if (ReadString(key, "CrlFolder", text)) {
            out.crlFolder = text;
        }
        if (!ReadTimeout(key, "NetworkTimeout", out.networkTimeout)) {
            return ZORP1_FAIL(ctx, QCERT_E_PROFILE_VALUE,
                              "CS profile '" + p.profileName +
                                  "': NetworkTimeout must be a number of seconds from 1 to 3600");
        }
        if (std::string bad; !ReadDirectoryValues(key, out.directory, bad)) {
            return ZORP1_FAIL(ctx, QCERT_E_PROFILE_VALUE,
                              "CS profile '" + p.profileName + "': " + bad);
        }
        return QCERT_OK;
    }
    return ZORP1_FAIL(ctx, QCERT_E_PROFILE_NOT_FOUND,
                      "CS profile '" + name + "' under HKEY_CURRENT_USER\\" + kProfilesKey);
}

uint32_t DefaultProfileName(Context* ctx, std::string& out) {
    std::vector<ProfileKey> profiles;
    if (const uint32_t rc = ListProfiles(ctx, profiles); rc != QCERT_OK) {
        return rc;
    }
    if (profiles.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_PROFILE_NOT_FOUND,
                          std::string("no CS profiles under HKEY_CURRENT_USER\\") + kProfilesKey);
    }
    RegistryKey root;
    std::string preferred;
    if (RegistryKey::Open(kZorpKey, root) == daskel::platform::kRegOk &&
        ReadString(root, "DefaultProfile", preferred)) {
        for (const auto& p : profiles) {
            if (p.profileName == preferred) {
                out = preferred;
                return QCERT_OK;
            }
        }
    }
    out = profiles.front().profileName;
    return QCERT_OK;
}

}  // namespace zorp1
