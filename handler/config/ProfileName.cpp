#include "handler/config/ProfileName.h"

#include <string>

#include "handler/log/LogFormat.h"

namespace daskel::handler {

namespace {

constexpr size_t kFileNameMax = 255;

}  // namespace

ProfileNameFault CheckProfileName(std::string_view name) {
    if (name.empty()) {
        return ProfileNameFault::Empty;
    }
    if (name == "." || name == "..") {
        return ProfileNameFault::DotName;
    }
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') {
            return ProfileNameFault::Separator;
        }
        if (u < 0x20 || u == 0x7F) {
            return ProfileNameFault::ControlCharacter;
        }
    }
    // The longest name of the profile's logs: its errors log on a rotated day.
    const LogFileDate rotated{9999, 12, 31, 99};
    if (MakeLogFileName(rotated, ErrorsLogBaseName(std::string(name))).size() > kFileNameMax) {
        return ProfileNameFault::TooLong;
    }
    return ProfileNameFault::None;
}

std::string ProfileLockName(std::string_view profile) {
    return "zorptray - " + std::string(profile);
}

}  // namespace daskel::handler
