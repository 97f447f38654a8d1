// The programs installed into a prefix of this test process's own, as an administrator
// installs them: `cmake --install BUILD --prefix PREFIX`.
#pragma once

#include <filesystem>
#include <map>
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

// The words of a text, split at blanks and line ends.
std::vector<std::string> Words(const std::string& text);

// What a program printed (standard output and error together); its exit status in *status.
std::string ProgramOutput(const std::vector<std::string>& argv, int* status = nullptr);

// The shared libraries the dynamic loader would give the program (`ldd`'s answer): one
// "name => path" line each.
std::vector<std::string> LoadedLibraries(const fs::path& program);

// The service unit as `cmake --install` put it into the prefix.
fs::path InstalledUnit();

// Where the dynamic loader finds each library a program or library needs, directly or not, by
// the name asked for (its soname, "ld-linux-x86-64.so.2" included).
std::map<std::string, fs::path> LibraryPaths(const fs::path& file);

// The packages of a target machine that the installed README lists (its
// "apt-get install --no-install-recommends" command).
std::vector<std::string> ReadmePackages();

// The Debian package that holds a library, whichever of its names and links (and either side
// of the merged /usr) the path takes; "" when none holds it.
std::string PackageOf(const fs::path& library);

}  // namespace daskel::deploy
