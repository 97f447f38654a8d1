// The file operations through the running handler, checked against the system's own tools:
// HASH against `openssl dgst` with the gost engine, B64E and B64D against `base64`, and
// MOVE and DELE by what they leave in the folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "HandlerSandbox.h"

namespace daskel::e2e {
namespace {

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The digest `openssl dgst -engine gost -md_gost12_256` prints, in upper case.
std::string OpensslDigest(const fs::path& file, const fs::path& work) {
    const fs::path out = work / "dgst.txt";
    EXPECT_EQ(
        RunProgram({"openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-r", file.string()},
                   out),
        0)
        << ReadBytes(out);
    // Text before the digest may be the engine's own notice; the digest line ends the output.
    const std::string text = ReadBytes(out);
    const size_t space = text.rfind(" *");
    const size_t start =
        text.rfind('\n', space) == std::string::npos ? 0 : text.rfind('\n', space) + 1;
    return Upper(text.substr(start, space - start));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(text.substr(pos, nl - pos));
    }
    if (pos < text.size()) {
        lines.push_back(text.substr(pos));
    }
    return lines;
}

TEST(FileOperationsEndToEnd, HashFilesEqualOpensslGostDigests) {
    HandlerSandbox box;
    box.AddCsProfile("E2E GOST", "gost-both");
    const RuleFolders rule = box.AddRule({.operation = "HASH", .csProfile = "E2E GOST"});
    const std::map<std::string, std::string> files = {
        {"m1.txt", "012345678901234567890123456789012345678901234567890123456789012"},
        {"empty", ""},
        {"large.bin", Pattern(3 * 1024 * 1024 + 17, 3)},
        {"отчёт за март.txt", "данные"},
    };
    for (const auto& [name, bytes] : files) {
        WriteBytes(rule.in / name, bytes);
    }
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(files.size())) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_TRUE(Names(rule.in).empty());
    EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const fs::path hashFile = rule.out / (name + ".hsh");
        EXPECT_TRUE(ReadBytes(rule.out / name) == bytes);
        const std::string digest = OpensslDigest(rule.out / name, box.Root());
        ASSERT_EQ(digest.size(), 64u);
        std::string swapped = digest;
        std::string reversed;
        for (size_t i = 0; i < 64; i += 2) {
            std::swap(swapped[i], swapped[i + 1]);
            reversed = digest.substr(i, 2) + reversed;
        }
        EXPECT_EQ(Lines(ReadBytes(hashFile)),
                  (std::vector<std::string>{hashFile.string(), "File hash. Format #1", digest,
                                            "File hash. Format #2", swapped, "File hash. Format #3",
                                            reversed}));
        EXPECT_EQ(ReadBytes(hashFile).back(), '\n');
    }
    EXPECT_EQ(
        ReadBytes(rule.out / "m1.txt.hsh")
                .find("\n9D151EEFD8590B89DAA6BA6CB74AF9275DD051026BB149A452FD84E5E57B5500\n") !=
            std::string::npos,
        true);
}

// B64E of several sizes is what `base64 -w 76` writes (less its last line feed after a short
// line) and `base64 -d` reads it; B64D reads the tool's own output, in the Russian edition.
TEST(FileOperationsEndToEnd, Base64AsTheBase64Tool) {
    HandlerSandbox box;
    const RuleFolders encode = box.AddRule({.operation = "B64E"});
    const RuleFolders decode = box.AddRule({.operation = "B64D"});
    box.SetRootString("B64Ext", "txt64");
    const std::vector<size_t> sizes = {0, 1, 56, 57, 58, 114, 30000, 30001, 1000003};
    for (const size_t size : sizes) {
        const std::string name = "f" + std::to_string(size);
        WriteBytes(encode.in / name, Pattern(size, static_cast<uint32_t>(size)));
        WriteBytes(box.Root() / name, Pattern(size, static_cast<uint32_t>(size)));
        ASSERT_EQ(RunProgram({"base64", "-w", "76", (box.Root() / name).string()},
                             box.Root() / (name + ".tool")),
                  0);
        fs::copy_file(box.Root() / (name + ".tool"), decode.in / (name + ".txt64"));
    }
    box.Start("ru");
    ASSERT_TRUE(box.WaitForRecords(2 * sizes.size())) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    for (const size_t size : sizes) {
        const std::string name = "f" + std::to_string(size);
        SCOPED_TRACE(name);
        std::string tool = ReadBytes(box.Root() / (name + ".tool"));
        if (!tool.empty() && (tool.size() - 1) % 77 != 76) {
            tool.pop_back();
        }
        const fs::path encoded = encode.out / (name + ".txt64");
        EXPECT_TRUE(ReadBytes(encoded) == tool);
        ASSERT_EQ(RunProgram({"base64", "-d", encoded.string()}, box.Root() / "decoded"), 0);
        EXPECT_TRUE(ReadBytes(box.Root() / "decoded") == ReadBytes(box.Root() / name));
        EXPECT_TRUE(ReadBytes(decode.out / name) == ReadBytes(box.Root() / name));
    }
    EXPECT_TRUE(Names(encode.in).empty() && Names(decode.in).empty());
    EXPECT_NE(box.OperationsLog().find("| Успех | Правило 2. Раскодирование из Base64 файла "),
              std::string::npos);
}

// MOVE into today's dated folders with a copy, DELE of what arrives, and one MOVE conflict.
TEST(FileOperationsEndToEnd, MoveIntoDatedFoldersAndDelete) {
    HandlerSandbox box;
    const RuleFolders move = box.AddRule({.operation = "MOVE"});
    const RuleFolders remove = box.AddRule({.operation = "DELE"});
    const fs::path copies = box.Root() / "copies";
    fs::create_directories(copies);
    box.SetRuleString(move.index, "Folders", ":|YYYY|/:|MM|");
    box.SetRuleString(move.index, "Path Out 2", copies.string());
    box.SetRuleString(move.index, "DelExt", "tmp");
    box.SetRuleString(move.index, "AddExt", "done");
    WriteBytes(move.in / "a.tmp", "first");
    WriteBytes(move.in / "b.txt", "second");
    WriteBytes(copies / "b.txt.done", "taken");
    WriteBytes(remove.in / "old.log", "stale");
    const auto today = [] {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        return std::to_string(tm.tm_year + 1900) + "/" + (tm.tm_mon < 9 ? "0" : "") +
               std::to_string(tm.tm_mon + 1);
    };
    const std::string before = today();
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(3)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    const std::string after = today();

    const fs::path dated = fs::exists(move.out / before) ? move.out / before : move.out / after;
    EXPECT_EQ(ReadBytes(dated / "a.done"), "first");
    EXPECT_EQ(ReadBytes(copies / "a.done"), "first");
    EXPECT_EQ(ReadBytes(move.error / "b.txt"), "second");  // its copy's name was taken
    EXPECT_EQ(ReadBytes(copies / "b.txt.done"), "taken");
    EXPECT_TRUE(Names(move.in).empty());
    EXPECT_TRUE(Names(remove.in).empty());
    EXPECT_NE(box.OperationsLog().find("| Success | Rule 2. Delete file " +
                                       (remove.in / "old.log").string() + " (size: 5)"),
              std::string::npos);
}

// ARCH's archives pass `unzip -t` and `gzip -t`; ARCH then UNAR gives the files back; UNAR
// reads what zip and gzip made, and sends a damaged archive to the error folder.
TEST(FileOperationsEndToEnd, ArchiveAndUnarchiveWithZipAndGzipTools) {
    HandlerSandbox box;
    struct Format {
        int zipFile;
        std::string ext;
        std::vector<std::string> check;
        std::vector<std::string> make;  // the tool that packs "<file>" into "<file>.<ext>"
    };
    const Format formats[] = {{1, "zip", {"unzip", "-tq"}, {"zip", "-q", "-j"}},
                              {2, "gz", {"gzip", "-t"}, {"gzip", "-k"}}};
    struct Rules {
        RuleFolders archive, chainArchive, chainUnarchive, unarchive;
    };
    std::vector<Rules> rules;
    const std::string content = Pattern(700000, 9);
    for (const auto& f : formats) {
        Rules r;
        r.archive = box.AddRule({.operation = "ARCH", .zipFile = f.zipFile});
        r.chainArchive = box.AddRule({.operation = "ARCH", .zipFile = f.zipFile});
        r.chainUnarchive =
            box.AddRule({.operation = "UNAR", .zipFile = f.zipFile, .in = r.chainArchive.out});
        r.unarchive = box.AddRule({.operation = "UNAR", .zipFile = f.zipFile});
        WriteBytes(r.archive.in / "data.bin", content);
        WriteBytes(r.chainArchive.in / "data.bin", content);
        const fs::path made = box.Root() / ("tool-" + f.ext);
        fs::create_directories(made);
        WriteBytes(made / "data.bin", content);
        std::vector<std::string> argv = f.make;
        if (f.zipFile == 1) {
            argv.push_back((made / "data.bin.zip").string());
        }
        argv.push_back((made / "data.bin").string());
        ASSERT_EQ(RunProgram(argv), 0);
        fs::copy_file(made / ("data.bin." + f.ext), r.unarchive.in / ("data.bin." + f.ext));
        std::string damaged = ReadBytes(made / ("data.bin." + f.ext));
        damaged[damaged.size() / 2] ^= 0x20;
        WriteBytes(r.unarchive.in / ("damaged." + f.ext), damaged);
        rules.push_back(r);
    }
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(10)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    for (size_t i = 0; i < rules.size(); ++i) {
        const Format& f = formats[i];
        const Rules& r = rules[i];
        SCOPED_TRACE(f.ext);
        const fs::path archive = r.archive.out / ("data.bin." + f.ext);
        std::vector<std::string> check = f.check;
        check.push_back(archive.string());
        EXPECT_EQ(RunProgram(check, box.Root() / "check.txt"), 0)
            << ReadBytes(box.Root() / "check.txt");
        EXPECT_TRUE(ReadBytes(r.chainUnarchive.out / "data.bin") == content);
        EXPECT_TRUE(ReadBytes(r.unarchive.out / "data.bin") == content);
        EXPECT_EQ(Names(r.unarchive.out), std::vector<std::string>{"data.bin"});
        EXPECT_EQ(Names(r.unarchive.error), std::vector<std::string>{"damaged." + f.ext});
        for (const auto& folder :
             {r.archive.in, r.chainArchive.in, r.chainArchive.out, r.unarchive.in}) {
            EXPECT_TRUE(Names(folder).empty()) << folder;
        }
    }
}

}  // namespace
}  // namespace daskel::e2e
