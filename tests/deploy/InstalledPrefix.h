// The programs installed into a prefix of this test process's own, as an administrator
// installs them: `cmake --install BUILD --prefix PREFIX`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace daskel::deploy {

namespace fs = std::filesystem;

// The prefix (0755, so that a service account may run what is in it), installed at the first
// call and removed when the process ends.
const fs::path& InstalledPrefix();

// A new empty file of this process's own for a program's output (several test processes run
// at once), removed by the caller.
fs::path ScratchFile();

// The shared libraries the dynamic loader would give the program (`ldd`'s answer): one
// "name => path" line each.
std::vector<std::string> LoadedLibraries(const fs::path& program);

}  // namespace daskel::deploy
