/*
 * Fills the configuration model from the store in a fixed order: CS profile names, the list of
 * profiles, the root values, then each profile in full. The CS names come first because a store
 * without profiles gets a first-run profile that uses the first of them. Reads and enumerations
 * take no path and work on the key opened before them, so the order of opening and reading
 * matters. A key failure is reported at once and stops the load.
 */
#include "configuration/core/ConfigLoader.h"

#include "configuration/core/KeyReports.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/config/FirstRunProfile.h"
#include "handler/config/ProfileLoader.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/Messages.h"

namespace daskel::configuration {

namespace {

using handler::MessageId;
using handler::schema::SubKeyPath;

// Leaves the names in the order of enumeration; the first one becomes the CS profile of a
// first-run profile.
bool ReadCsProfileNames(ConfigModel& model, WindowHandle owner) {
    const std::string profilesPath(kCsProfilesKeyPath);
    if (uint32_t rc = handler::OpenConfigKey(profilesPath)) {
        // The first run on a store without CS profiles, or not the store meant.
        const std::string guidance =
            rc == platform::kRegNotFound
                ? handler::MissingKeyGuidance(MessageId::StoreHasNoCsProfiles)
                : std::string();
        return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, profilesPath,
                                guidance);
    }
    // All subkey names are collected before the loop opens the first subkey, because the
    // enumeration depends on the parent key being the open one.
    std::vector<std::string> keys;
    if (uint32_t rc = handler::EnumConfigSubKeys(keys)) {
        return ReportKeyFailure(owner, rc, MessageId::SearchRegisterKeySubkeys, profilesPath);
    }
    for (const auto& key : keys) {
        const std::string path = SubKeyPath(profilesPath, key);
        if (uint32_t rc = handler::OpenConfigKey(path)) {
            return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, path);
        }
        std::string name;
        handler::ReadRegString("ProfileName", name, owner, "");
        // The crypto library takes a key without a name for no profile: nothing to offer.
        if (!name.empty()) {
            model.CsProfileNames.push_back(std::move(name));
        }
    }
    return true;
}

// Must run while the root key is open, since the values are read by name alone.
void ReadRootValues(ConfigModel& model, WindowHandle owner) {
    using namespace handler::schema;
    const uint32_t flags = handler::REPORT_BOX;
    handler::ReadRegDword("Window_top", model.Window.top, owner, flags, 0);
    handler::ReadRegDword("Window_bottom", model.Window.bottom, owner, flags, 0);
    handler::ReadRegDword("Window_left", model.Window.left, owner, flags, 0);
    handler::ReadRegDword("Window_right", model.Window.right, owner, flags, 0);
    // A failed read keeps the default, so that a save never stores an empty extension.
    handler::ReadExtensionSet(model.Extensions);
    handler::ReadRegString(kLogPath, model.LogPath, owner, "");
    // The default size is put in first and also passed as the fallback, so a missing value ends up
    // as the default.
    int32_t size = static_cast<int32_t>(handler::kDefaultLogFileSize);
    handler::ReadRegDword(kLogFilesize, size, owner, flags, size);
    // A stored size below the minimum is raised to it in the model; nothing is written back here.
    model.LogFileSize = std::max(size, static_cast<int32_t>(handler::kMinimumLogFileSize));
}

// The values the configuration program keeps apart from the handler's reading.
void ApplyLoadFills(ProfileSettings& profile) {
    for (auto& rule : profile.Rules) {
        // An ARCH rule stored with ZipFile 0 is loaded as 1, while one with 2 keeps its 2. Rules
        // with other operations keep their 0.
        if ((rule.Operation == "ARCH" || rule.Operation == "UNAR") && rule.ZipFile == 0) {
            rule.ZipFile = 1;
        }
    }
}

}  // namespace

bool LoadConfiguration(ConfigModel& model, WindowHandle owner) {
    using namespace handler::schema;
    if (!ReadCsProfileNames(model, owner)) {
        return false;
    }

    const std::string rootPath(kRootKeyPath);
    if (uint32_t rc = handler::CreateConfigKey(rootPath)) {
        return ReportKeyFailure(owner, rc, MessageId::CreateOpenRegisterKey, rootPath);
    }
    if (uint32_t rc = handler::EnumConfigSubKeys(model.ProfileNames)) {
        return ReportKeyFailure(owner, rc, MessageId::SearchRegisterKeySubkeys, rootPath);
    }
    if (model.ProfileNames.empty()) {
        // Hands over the first CS profile without asking anyone. With no CS profiles the name is
        // empty, and the callback still returns 0.
        const auto firstCsProfile = [&model](WindowHandle, std::string& name) {
            name = model.CsProfileNames.empty() ? std::string() : model.CsProfileNames.front();
            return 0u;
        };
        if (!handler::CreateFirstRunProfile(owner, firstCsProfile,
                                            handler::FirstRunWriter::Configuration)) {
            handler::CloseConfigKey();
            return false;
        }
        // The names were enumerated before this profile existed, so it is entered by hand for the
        // loop below to load.
        model.ProfileNames = {std::string(kFirstRunProfile)};
    }
    // Copied after the first-run step, so it includes a profile just created. Later renames and
    // removals change ProfileNames but not this list.
    model.StoredProfileNames = model.ProfileNames;
    ReadRootValues(model, owner);

    for (const auto& name : model.ProfileNames) {
        ProfileSettings profile;
        handler::ProfileLoadFailure failure;
        // Profiles loaded before a failing one stay in the model, so a caller must not use the
        // model after false.
        if (uint32_t rc = handler::LoadProfileConfiguration(name, profile, failure,
                                                            handler::ProfileReading::AsStored)) {
            handler::ReportError(owner, nullptr, handler::REPORT_BOX, rc,
                                 handler::Msg(failure.action), std::nullopt,
                                 DetailLine(failure.detail), {failure.keyPath});
            return false;
        }
        // The subkey's name becomes the profile's name, which FindProfile compares. Appending in
        // loop order keeps ProfileTable[i] in step with ProfileNames[i].
        profile.Name = name;
        ApplyLoadFills(profile);
        model.ProfileTable.push_back(std::move(profile));
    }
    handler::CloseConfigKey();
    return true;
}

}  // namespace daskel::configuration
