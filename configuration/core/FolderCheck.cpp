/*
 * Tests a folder path step by step and answers with a Windows error code, 0 when it passes.
 */
#include "configuration/core/FolderCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/Text.h"

namespace daskel::configuration {

namespace {

constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kNotADirectory = 267;

}  // namespace

uint32_t CheckFolder(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return kPathNotFound;
    }
    struct stat st {};
    // The copy supplies the terminating NUL that stat needs. Links are followed, so a symbolic
    // link to a folder passes.
    if (stat(std::string(path).c_str(), &st) != 0) {
        return platform::WindowsCodeFromErrno(errno, platform::ErrnoSite::Folder);
    }
    return S_ISDIR(st.st_mode) ? 0 : kNotADirectory;
}

}  // namespace daskel::configuration
