#include "handler/config/ProfileSettings.h"

namespace daskel::handler {

size_t CsProfileIndex(const ProfileSettings& settings, const std::string& csProfile) {
    size_t index = 0;
    for (size_t i = 0; i < settings.ZCSProfile.size(); ++i) {
        if (settings.ZCSProfile[i] == csProfile) {
            index = i;
        }
    }
    return index;
}

int32_t ListEntry(const std::vector<int32_t>& list, size_t i) {
    return i < list.size() ? list[i] : 0;
}

std::string ListEntry(const std::vector<std::string>& list, size_t i) {
    return i < list.size() ? list[i] : std::string();
}

}  // namespace daskel::handler
