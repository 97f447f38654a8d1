/*
 * Keeps the model consistent while profiles and their CS profiles are edited. Two sets of parallel
 * lists matter: the profile names beside the profile table, and within a profile the CS profile
 * names beside one list per setting. An entry's index ties them together, so additions, removals
 * and replacements are made across the whole set.
 */
#include "configuration/core/ConfigModel.h"

#include <algorithm>

#include "platform/Registry.h"
#include "platform/Unicode.h"

namespace daskel::configuration {

// The comparison is exact, including letter case. Callers must check for kNoProfile before using
// the result as an index.
size_t ConfigModel::FindProfile(std::string_view name) const {
    for (size_t i = 0; i < ProfileTable.size(); ++i) {
        if (ProfileTable[i].Name == name) {
            return i;
        }
    }
    return kNoProfile;
}

bool IsAllowedSignerListName(std::string_view name) {
    // The length is counted in UTF-16 units, so a Cyrillic letter counts once although it takes
    // two bytes in UTF-8.
    if (name.empty() || name == "." || name == ".." ||
        platform::Utf8ToUtf16(name).size() > platform::kRegMaxKeyNameLength) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Without the cast, bytes of non-ASCII letters could be negative where char is signed and
        // would be refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
    });
}

void ApplyEditedProfile(ConfigModel& model, size_t index, ProfileSettings edited,
                        const std::vector<std::string>& removedCsProfiles) {
    model.ProfileNames[index] = edited.Name;
    // With "B" removed and the list now "A", "C", a rule that used "B" gets "A". If no CS profile
    // is left, it gets an empty name.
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

namespace {

template <typename T>
void Pad(std::vector<T>& list, size_t size, const T& value) {
    if (list.size() < size) {
        list.resize(size, value);
    }
}

template <typename T>
void EraseAt(std::vector<T>& list, size_t k) {
    if (k < list.size()) {
        list.erase(list.begin() + static_cast<ptrdiff_t>(k));
    }
}

}  // namespace

// Only lengthens short lists; longer ones are not cut.
void PadCsProfileLists(ProfileSettings& p) {
    const size_t n = p.ZCSProfile.size();
    Pad(p.ServerTSP, n, std::string("0"));
    for (auto* list : {&p.NotUseLDAP, &p.NotAddCert, &p.NotCopyToLocal, &p.AutoVerifyTSP,
                       &p.NoTSPisError, &p.UseAIA, &p.AutoUseTSP, &p.NotLoadCrl}) {
        Pad(*list, n, 0);
    }
    Pad(p.CrlUpdatePeriod, n, 1);
}

void AppendDefaultCsProfile(ProfileSettings& p, const std::string& name) {
    // Padding must come first. With two CS profiles and NotUseLDAP holding {1}, it becomes {1, 0}
    // and then {1, 0, 1}; unpadded, the new value would land on the second profile.
    PadCsProfileLists(p);
    p.ZCSProfile.push_back(name);
    p.ServerTSP.push_back("0");
    p.NotUseLDAP.push_back(1);
    for (auto* list : {&p.NotAddCert, &p.NotCopyToLocal, &p.AutoVerifyTSP, &p.NoTSPisError,
                       &p.UseAIA, &p.AutoUseTSP, &p.NotLoadCrl}) {
        list->push_back(0);
    }
    p.CrlUpdatePeriod.push_back(1);
}

void EraseCsProfile(ProfileSettings& p, size_t k) {
    EraseAt(p.ZCSProfile, k);
    EraseAt(p.ServerTSP, k);
    for (auto* list :
         {&p.NotUseLDAP, &p.NotAddCert, &p.NotCopyToLocal, &p.AutoVerifyTSP, &p.NoTSPisError,
          &p.UseAIA, &p.AutoUseTSP, &p.NotLoadCrl, &p.CrlUpdatePeriod}) {
        // A list too short to have an entry k is left as it is.
        EraseAt(*list, k);
    }
}

// The index must be valid, for example from FindProfile after checking for kNoProfile.
void RemoveProfile(ConfigModel& model, size_t index) {
    model.ProfileTable.erase(model.ProfileTable.begin() + static_cast<ptrdiff_t>(index));
    model.ProfileNames.erase(model.ProfileNames.begin() + static_cast<ptrdiff_t>(index));
}

}  // namespace daskel::configuration
