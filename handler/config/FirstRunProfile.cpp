#include "handler/config/FirstRunProfile.h"

#include <string_view>
#include <vector>

#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/config/ProfileSettings.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/EventSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/Registry.h"

namespace daskel::handler {

namespace {

void ReportKeyFailure(WindowHandle owner, uint32_t rc, const std::string& path) {
    OpenEventSource();
    ReportError(owner, nullptr, REPORT_BOX | REPORT_EVENT_LOG, rc,
                Msg(MessageId::CreateOpenRegisterKey), std::nullopt, {},
                {schema::FullKeyPath(path)});
    CloseEventSource();
}

bool WriteValues(WindowHandle owner, const std::string& csProfile, FirstRunWriter writer) {
    using namespace schema;
    // One entry per list for the one CS profile; none without a CS profile.
    const std::vector<std::string> none;
    const std::vector<std::string> zeroEntry{"0"};
    const std::vector<std::string> oneEntry{"1"};
    const auto* zero = csProfile.empty() ? &none : &zeroEntry;
    const auto* one = csProfile.empty() ? &none : &oneEntry;
    std::vector<std::pair<std::string_view, const std::vector<std::string>*>> lists = {
        {kAutoUseTSP, zero},     {kAutoVerifyTSP, zero}, {kNotAddCert, zero},
        {kNotCopyToLocal, zero}, {kNotLoadCrl, zero},    {kNoTSPisError, zero},
        {kNotUseLDAP, one},      {kServerTSP, zero},     {kUseAIA, zero},
    };
    if (writer == FirstRunWriter::Configuration) {
        lists.insert(lists.begin() + 5, {kCrlUpdatePeriod, one});
    }
    for (const auto& [name, values] : lists) {
        if (!WriteRegStringArray(name, *values, owner)) {
            return false;
        }
    }
    const std::pair<std::string_view, uint32_t> numbers[] = {
        {kVerifyFile, 0},
        {kVerifyXFile, 0},
        {kVerifyDetFile, 0},
        {kVerifyResignFile, 0},
        {kHandlerTimeout, static_cast<uint32_t>(kDefaultHandlerTimeout)},
        {kRenameConfFiles, 0},
    };
    for (const auto& [name, value] : numbers) {
        if (!WriteRegDword(name, value, owner)) {
            return false;
        }
    }
    return WriteRegStringArray(kZCSProfile, csProfile.empty() ? none : std::vector{csProfile},
                               owner) != 0;
}

// The configuration program's first run also fixes the log settings at their defaults.
bool WriteRootLogSettings(WindowHandle owner) {
    return WriteRegString(schema::kLogPath, "", owner) &&
           WriteRegDword(schema::kLogFilesize, kDefaultLogFileSize, owner);
}

}  // namespace

bool CreateFirstRunProfile(WindowHandle owner, const DefaultCsProfileQuery& query,
                           FirstRunWriter writer) {
    using schema::SubKeyPath;
    // Asked first, so that a failure leaves nothing half-made.
    std::string csProfile;
    if (query(owner, csProfile) != 0) {
        return false;
    }

    const std::string profilePath = SubKeyPath(schema::kRootKeyPath, schema::kFirstRunProfile);
    const std::string rulesPath = SubKeyPath(profilePath, schema::kRulesKey);
    {
        platform::RegistryTransaction transaction;
        if (writer == FirstRunWriter::Configuration && !WriteRootLogSettings(owner)) {
            return false;
        }
        if (uint32_t rc = CreateConfigKey(profilePath)) {
            ReportKeyFailure(owner, rc, profilePath);
            return false;
        }
        if (!WriteValues(owner, csProfile, writer)) {
            return false;
        }
        platform::RegistryKey rules;
        if (uint32_t rc = CurrentConfigKey().CreateSubKey(schema::kRulesKey, rules)) {
            ReportKeyFailure(owner, rc, rulesPath);
            return false;
        }
        if (uint32_t rc = transaction.Commit()) {
            ReportKeyFailure(owner, rc, profilePath);
            return false;
        }
    }
    if (uint32_t rc = OpenConfigKey(schema::kRootKeyPath)) {
        ReportKeyFailure(owner, rc, std::string(schema::kRootKeyPath));
        return false;
    }
    return true;
}

}  // namespace daskel::handler
