#include "platform/Version.h"

#ifndef DASKEL_VERSION_MAJOR
#error "the build sets the version (project() in the top CMakeLists.txt)"
#endif

#define DASKEL_STRING(x) DASKEL_STRING_OF(x)
#define DASKEL_STRING_OF(x) #x

namespace daskel::platform {

std::string VersionLine(std::string_view head) {
    // The build number is written with a leading zero: 453 shows as "0453".
    return std::string(head) +
           ".0" DASKEL_STRING(DASKEL_VERSION_PATCH) "." DASKEL_STRING(DASKEL_VERSION_TWEAK);
}

std::string VersionNumbers() {
    return VersionLine(DASKEL_STRING(DASKEL_VERSION_MAJOR) "." DASKEL_STRING(DASKEL_VERSION_MINOR));
}

}  // namespace daskel::platform
