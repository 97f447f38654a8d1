// What the file primitives share among their sources; not for use outside the platform.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Text.h"

namespace daskel::platform {

class OutputFile;

namespace internal {

namespace fs = std::filesystem;

inline constexpr std::string_view kPartSuffix = ".daskel-part";
inline constexpr size_t kNameMax = 255;
inline constexpr size_t kCopyBuffer = 1 << 20;

inline uint32_t LastError(ErrnoSite site = ErrnoSite::File) {
    return WindowsCodeFromErrno(errno, site);
}

inline fs::path FolderOf(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// The process umask, read without changing it.
mode_t ProcessUmask();
// bytes random bytes as hex digits.
std::string RandomHex(size_t bytes);
// ".<name>.<random>.daskel-part", within one name component.
std::string PartName(const std::string& name);
// The process's PartLedger told of a hidden name (see OutputFile.h).
uint32_t PartStarted(const fs::path& path);
void PartEnded(const fs::path& path);
// Writes an open regular file into out with the source's times, and with keepMode its
// permission bits (else the output's own). With keepProof, a source changed since st was read
// gives 32.
uint32_t CopyInto(int source, const struct stat& st, OutputFile& out, bool keepProof,
                  bool keepMode);

}  // namespace internal
}  // namespace daskel::platform
