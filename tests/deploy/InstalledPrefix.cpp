/*
 * Installs the build into a temporary prefix and answers questions about what landed there: its
 * unit, the packages its README names, and the libraries its programs load. The first call that
 * needs the prefix runs the install, and later calls in the process share the result. Programs are
 * run with their output sent to a scratch file, which is read back and removed. LibraryPaths gives
 * the path behind each soname, PackageOf turns such a path into a package name, and ReadmePackages
 * gives the list to compare it with.
 */
#include "InstalledPrefix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "HandlerSandbox.h"

namespace daskel::deploy {

const fs::path& InstalledPrefix() {
    // The lambda runs once, at the first call. If it throws, the static stays uninitialized and
    // the next call runs it again.
    static const fs::path prefix = [] {
        std::string pattern = e2e::TestTempDir() + "daskel-prefix-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a folder for the prefix");
        }
        // mkdtemp has written the real name over the X's in pattern and made the folder with mode
        // 0700, so other accounts need the chmod to get in.
        const fs::path made = pattern;
        ::chmod(made.c_str(), 0755);
        // Static because a function given to atexit cannot capture. It is constructed before the
        // atexit call, so it is destroyed only after that handler has run.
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
        // Leaves only installed files in the prefix.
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

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

std::string ProgramOutput(const std::vector<std::string>& argv, int* status) {
    const fs::path out = ScratchFile();
    const int rc = e2e::RunProgram(argv, out);
    if (status != nullptr) {
        *status = rc;
    }
    std::string text = e2e::ReadBytes(out);
    fs::remove(out);
    return text;
}

std::vector<std::string> LoadedLibraries(const fs::path& program) {
    const fs::path output = ScratchFile();
    // What ldd does: the loader lists what it would map, and runs nothing.
    e2e::RunProgram({"env", "LD_TRACE_LOADED_OBJECTS=1", program.string()}, output);
    std::vector<std::string> lines;
    for (const std::string& line : e2e::Lines(e2e::ReadBytes(output))) {
        // Drops entries without an arrow, such as the loader's own line.
        if (line.find(" => ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    fs::remove(output);
    return lines;
}

fs::path InstalledUnit() {
    return InstalledPrefix() / "lib" / "systemd" / "system" / "daskel-handler@.service";
}

std::map<std::string, fs::path> LibraryPaths(const fs::path& file) {
    // The loader lists what it would map for a program or a library, and runs nothing.
    const std::string listed =
        ProgramOutput({"/lib64/ld-linux-x86-64.so.2", "--list", file.string()});
    std::map<std::string, fs::path> paths;
    // "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)", or the loader's own
    // "\t/lib64/ld-linux-x86-64.so.2 (0x...)".
    for (const std::string& line : e2e::Lines(listed)) {
        // A missing library reads "libx.so => not found", so path becomes "not" and the entry is
        // left out.
        std::istringstream words(line);
        std::string name, arrow, path;
        words >> name >> arrow >> path;
        if (arrow == "=>" && path.starts_with("/")) {
            paths[name] = path;
        } else if (name.starts_with("/")) {
            paths[fs::path(name).filename().string()] = name;
        }
    }
    return paths;
}

std::vector<std::string> ReadmePackages() {
    const std::string readme =
        e2e::ReadBytes(InstalledPrefix() / "share" / "doc" / "daskel" / "README.md");
    const std::string command = "apt-get install --no-install-recommends";
    size_t at = readme.find(command);
    if (at == std::string::npos) {
        return {};
    }
    at += command.size();
    // The command goes on over lines that end in a backslash.
    std::string words;
    for (size_t end; (end = readme.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = readme.substr(at, end - at);
        const bool more = line.ends_with("\\");
        if (more) {
            line.pop_back();
        }
        // The blank keeps the last word of one line apart from the first of the next: "libssl3\"
        // followed by "zlib1g" gives two words.
        words += line + " ";
        if (!more) {
            break;
        }
    }
    return Words(words);
}

std::string PackageOf(const fs::path& library) {
    std::error_code ec;
    // Follows links to the real file, since a soname link may belong to no package. A path that
    // does not resolve gives "".
    const fs::path real = fs::canonical(library, ec);
    if (ec) {
        return {};
    }
    // dpkg knows /lib/x86_64-linux-gnu/..., the loader may say /usr/lib/...: the folder's last
    // part and the file's name are the same on both sides.
    const std::string pattern =
        "*/" + real.parent_path().filename().string() + "/" + real.filename().string();
    // The name ends at the first colon or comma: "zlib1g:amd64: /lib/..." gives "zlib1g", and of
    // "a, b: /path" only "a" is kept.
    std::string package;
    for (const std::string& line : e2e::Lines(ProgramOutput({"dpkg-query", "--search", pattern}))) {
        // "zlib1g:amd64: /lib/x86_64-linux-gnu/libz.so.1.2.13"; its complaints and diversions
        // say no package.
        if (!line.starts_with("diversion") && !line.starts_with("dpkg-query") &&
            line.find(": ") != std::string::npos) {
            package = line.substr(0, line.find_first_of(":,"));
            break;
        }
    }
    return package;
}

}  // namespace daskel::deploy
