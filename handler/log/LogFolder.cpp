/*
 * Picks the default place for logs, creates a log folder and tests that files can be written
 * there; failures come back as codes, success as 0.
 */
#include "handler/log/LogFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace daskel::handler {

std::filesystem::path DefaultLogFolder() {
    std::filesystem::path base;
    const char* state = std::getenv("XDG_STATE_HOME");
    // Only an absolute XDG_STATE_HOME counts; unset, empty or relative, it gives way to HOME.
    if (state && *state == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "") / ".local" / "state";
    }
    return base / "KORRIND" / "zorptray";
}

uint32_t CreateLogFolder(const std::filesystem::path& folder) {
    return platform::MakeDirectories(folder);
}

uint32_t ProveLogFolderWritable(const std::filesystem::path& folder) {
    // A unique name: a file of the fixed name left by someone else is neither proof nor ours
    // to delete.
    std::string name = (folder / "test.fpc.XXXXXX").string();
    // mkostemp replaces the X's in place, so it needs a writable, null-terminated copy, which then
    // holds the name to unlink.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    platform::UniqueFd fd(mkostemp(buffer.data(), O_CLOEXEC));
    if (!fd) {
        return platform::WindowsCodeFromErrno(errno, platform::ErrnoSite::Folder);
    }
    const char byte = 0;
    const uint32_t rc = platform::WriteAll(fd.Get(), &byte, 1);
    fd.Reset();
    // The name is removed whether or not the write succeeded.
    unlink(buffer.data());
    return rc;
}

}  // namespace daskel::handler
