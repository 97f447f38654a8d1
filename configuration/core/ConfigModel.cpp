#include "configuration/core/ConfigModel.h"

#include <algorithm>

#include "platform/Registry.h"
#include "platform/Unicode.h"

namespace daskel::configuration {

size_t ConfigModel::FindProfile(std::string_view name) const {
    for (size_t i = 0; i < ProfileTable.size(); ++i) {
        if (ProfileTable[i].Name == name) {
            return i;
        }
    }
    return kNoProfile;
}

bool IsAllowedSignerListName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        platform::Utf8ToUtf16(name).size() > platform::kRegMaxKeyNameLength) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
    });
}

void ApplyEditedProfile(ConfigModel& model, size_t index, ProfileSettings edited,
                        const std::vector<std::string>& removedCsProfiles) {
    model.ProfileNames[index] = edited.Name;
    const std::string first = edited.ZCSProfile.empty() ? std::string() : edited.ZCSProfile[0];
    const auto removed = [&](const std::string& name) {
        return std::find(removedCsProfiles.begin(), removedCsProfiles.end(), name) !=
               removedCsProfiles.end();
    };
    for (auto& rule : edited.Rules) {
        if (removed(rule.ZCSProfile)) {
            rule.ZCSProfile = first;
        }
        if (removed(rule.ResignProfile)) {
            rule.ResignProfile = first;
        }
    }
    model.ProfileTable[index] = std::move(edited);
}

void RemoveProfile(ConfigModel& model, size_t index) {
    model.ProfileTable.erase(model.ProfileTable.begin() + static_cast<ptrdiff_t>(index));
    model.ProfileNames.erase(model.ProfileNames.begin() + static_cast<ptrdiff_t>(index));
}

}  // namespace daskel::configuration
