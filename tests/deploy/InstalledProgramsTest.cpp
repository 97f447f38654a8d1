// `cmake --install` into a prefix: the four programs and the library, the service unit and the
// README; the programs run from there alone, while the build tree's programs keep running from
// the build tree, and the README lists what a target machine must have to run them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "HandlerSandbox.h"
#include "InstalledPrefix.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"

namespace daskel::deploy {
namespace {

using namespace e2e;

const char* const kPrograms[] = {"daskel-handler", "daskel-configuration", "daskel-monitor",
                                 "daskel-reg"};

// The loader's line for libzorp1, or "" when the program does not use it.
std::string ZorpLine(const fs::path& program) {
    const auto lines = LoadedLibraries(program);
    const auto found = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("libzorp1.so") != std::string::npos;
    });
    return found == lines.end() ? std::string() : *found;
}

// What a program prints for these arguments (its exit status in *status).
std::string Answer(const fs::path& program, const std::vector<std::string>& args,
                   const std::string& edition, int* status) {
    const fs::path out = ScratchFile();
    std::vector<std::string> argv = {
        "env",           "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "DASKEL_EDITION=" + edition,
        program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    *status = RunProgram(argv, out);
    const std::string text = ReadBytes(out);
    fs::remove(out);
    return text;
}

TEST(InstalledPrograms, RunFromThePrefixWithTheLibraryBesideThem) {
    const fs::path bin = InstalledPrefix() / "bin";
    for (const char* name : kPrograms) {
        SCOPED_TRACE(name);
        const fs::path program = bin / name;
        ASSERT_TRUE(fs::is_regular_file(program));
        for (const std::string& line : LoadedLibraries(program)) {
            EXPECT_EQ(line.find(DASKEL_BINARY_DIR), std::string::npos)
                << "an installed program must not need the build tree: " << line;
            EXPECT_EQ(line.find("not found"), std::string::npos) << line;
        }
        // Every program answers --version alike, in both editions, installed or not.
        int status = -1;
        const std::string english = Answer(program, {"--version"}, "en", &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(english.ends_with(" (x64) Version 1.0.0453.0\n")) << english;
        const std::string russian = Answer(program, {"--version"}, "ru", &status);
        EXPECT_TRUE(russian.ends_with(" (x64) Версия 1.0.0453.0\n")) << russian;
    }
    // The programs that use the crypto library find it in the prefix, through a run path
    // relative to their folder.
    for (const char* name : {"daskel-handler", "daskel-configuration"}) {
        const std::string line = ZorpLine(bin / name);
        EXPECT_NE(line.find("=> " + InstalledPrefix().string() + "/"), std::string::npos)
            << name << ": " << line;
    }
    // The build tree's handler still runs on the build tree's library.
    EXPECT_NE(ZorpLine(DASKEL_HANDLER_EXE).find(std::string("=> ") + DASKEL_BINARY_DIR + "/"),
              std::string::npos)
        << ZorpLine(DASKEL_HANDLER_EXE);
}

TEST(InstalledPrograms, HandlerFromThePrefixHelpsAndEncrypts) {
    const fs::path handler = InstalledPrefix() / "bin" / "daskel-handler";
    int status = -1;
    const std::string help = Answer(handler, {"--help"}, "en", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(help.rfind("Usage: daskel-handler [--profile NAME]\n", 0), 0u) << help;

    HandlerSandbox box;
    box.SetExecutable(handler);
    box.AddCsProfile("E2E RSA", "rsa-both");
    const RuleFolders rule =
        box.AddRule({.operation = "ENCR",
                     .csProfile = "E2E RSA",
                     .zipFile = 0,
                     .recipients = {zorp1test::TestPki::Get().Identity("rsa-encrypt").subject}});
    const std::string content = Pattern(30000, 38);
    WriteBytes(rule.in / "data.bin", content);
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();
    EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
    EXPECT_TRUE(OpensslDecrypt(rule.out / "data.bin.p7e", "rsa-encrypt", box.Root()) == content);
}

// The libraries a program or library names itself (its ELF NEEDED entries), as objdump reads
// them.
std::vector<std::string> NeededLibraries(const fs::path& file) {
    int status = -1;
    const std::string dump = ProgramOutput({"objdump", "-p", file.string()}, &status);
    EXPECT_EQ(status, 0) << dump;
    std::vector<std::string> names;
    for (const std::string& line : Lines(dump)) {
        std::istringstream words(line);
        std::string key, name;
        if (words >> key >> name && key == "NEEDED") {
            names.push_back(name);
        }
    }
    return names;
}

TEST(InstalledPrograms, TheUnitAndTheReadmeAreInstalledForThePrefix) {
    const std::string unit = ReadBytes(InstalledUnit());
    // ExecStart and the documentation in the prefix installed into, not the default one.
    EXPECT_NE(unit.find("\nExecStart=" + (InstalledPrefix() / "bin" / "daskel-handler").string() +
                        " --profile %i\n"),
              std::string::npos)
        << unit;
    const fs::path readme = InstalledPrefix() / "share" / "doc" / "daskel" / "README.md";
    EXPECT_NE(unit.find("\nDocumentation=file://" + readme.string() + "\n"), std::string::npos)
        << unit;
    EXPECT_EQ(unit.find("@DASKEL_"), std::string::npos) << unit;  // no placeholder left
    EXPECT_EQ(ReadBytes(readme), ReadBytes(fs::path(DASKEL_SOURCE_DIR) / "README.md"));
    EXPECT_EQ(ReadBytes(readme.parent_path() / "LICENSE"),
              ReadBytes(fs::path(DASKEL_SOURCE_DIR) / "LICENSE"));
    struct stat st {};
    ASSERT_EQ(::stat(InstalledUnit().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// What the README tells an administrator to install on a target machine holds every library
// the installed programs and the crypto library name: apt brings what those need in turn.
TEST(InstalledPrograms, TheReadmeListsThePackageOfEveryLibraryTheyNeed) {
    if (::access("/usr/bin/dpkg-query", X_OK) != 0 || ::access("/usr/bin/objdump", X_OK) != 0) {
        GTEST_SKIP() << "dpkg-query or objdump is not installed";
    }
    const std::vector<std::string> listed = ReadmePackages();
    ASSERT_FALSE(listed.empty());
    // Every name is a package of this release that the build machine has.
    for (const std::string& package : listed) {
        EXPECT_EQ(RunProgram({"dpkg-query", "--status", package}), 0) << package;
    }
    const fs::path bin = InstalledPrefix() / "bin";
    std::map<std::string, fs::path> paths;
    std::vector<fs::path> files;
    for (const char* name : kPrograms) {
        files.push_back(bin / name);
        paths.merge(LibraryPaths(bin / name));
    }
    files.push_back(paths.at("libzorp1.so.1"));
    std::set<std::string> needed;
    for (const fs::path& file : files) {
        for (const std::string& soname : NeededLibraries(file)) {
            SCOPED_TRACE(file.filename().string() + " needs " + soname);
            if (soname.starts_with("libzorp1.so")) {
                continue;  // in the prefix
            }
            ASSERT_TRUE(paths.contains(soname));
            const std::string package = PackageOf(paths[soname]);
            ASSERT_FALSE(package.empty()) << paths[soname];
            needed.insert(package);
            EXPECT_NE(std::find(listed.begin(), listed.end(), package), listed.end())
                << "the README does not list " << package;
        }
    }
    // What was read is real: the headless handler needs Qt's widgets, the library OpenSSL.
    EXPECT_TRUE(needed.contains("libqt6widgets6") && needed.contains("libssl3"));
}

}  // namespace
}  // namespace daskel::deploy
