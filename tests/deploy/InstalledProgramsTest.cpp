// `cmake --install` into a prefix: the four programs and the library, and the programs run
// from there alone, while the build tree's programs keep running from the build tree.
#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace daskel::deploy
