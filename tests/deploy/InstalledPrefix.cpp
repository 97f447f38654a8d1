#include "InstalledPrefix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "HandlerSandbox.h"

namespace daskel::deploy {

const fs::path& InstalledPrefix() {
    static const fs::path prefix = [] {
        std::string pattern = e2e::TestTempDir() + "daskel-prefix-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a folder for the prefix");
        }
        const fs::path made = pattern;
        ::chmod(made.c_str(), 0755);
        static fs::path removed;
        removed = made;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(removed, ec);
        });
        const fs::path output = made / "install.txt";
        if (e2e::RunProgram(
                {DASKEL_CMAKE_COMMAND, "--install", DASKEL_BINARY_DIR, "--prefix", made.string()},
                output) != 0) {
            throw std::runtime_error("cmake --install failed:\n" + e2e::ReadBytes(output));
        }
        fs::remove(output);
        return made;
    }();
    return prefix;
}

fs::path ScratchFile() {
    std::string pattern = ::testing::TempDir() + "daskel-deploy-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("cannot make a scratch file");
    }
    ::close(fd);
    return pattern;
}

std::vector<std::string> LoadedLibraries(const fs::path& program) {
    const fs::path output = ScratchFile();
    // What ldd does: the loader lists what it would map, and runs nothing.
    e2e::RunProgram({"env", "LD_TRACE_LOADED_OBJECTS=1", program.string()}, output);
    std::vector<std::string> lines;
    for (const std::string& line : e2e::Lines(e2e::ReadBytes(output))) {
        if (line.find(" => ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    fs::remove(output);
    return lines;
}

}  // namespace daskel::deploy
