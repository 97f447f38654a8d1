// The file operations through the running handler, checked against the system's own tools:
// HASH against `openssl dgst` with the gost engine, B64E and B64D against `base64`, ARCH,
// UNAR and PACK against zip, unzip and gzip; MOVE, DELE, UNPK and EXEC by what they leave in
// the folders and what the programs they start receive.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "tests/tools/ArgvRecords.h"

namespace daskel::e2e {
namespace {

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

// Two handlers, one profile each, encode files of the same names into one output folder at
// the same time, "Rename conf files" on. Each output waits unnamed for its batch, so a name
// free when a file is prepared is often taken by the other handler by the time it is given:
// it then gets a conflict-free name. Nothing goes to an error folder, every input has exactly
// one output, whose content is its own, and each record names the file that holds it.
TEST(FileOperationsEndToEnd, TwoHandlersEncodingIntoOneFolderEachGetAFreeName) {
    constexpr int kFiles = 200;
    HandlerSandbox a("a");
    HandlerSandbox b(a, "b");
    const RuleFolders first = a.AddRule({.operation = "B64E"});
    const RuleFolders second = b.AddRule({.operation = "B64E"});
    b.SetRuleString(second.index, "Path Out", first.out.string());
    std::map<fs::path, std::string> inputs;  // each input and its content
    for (auto* box : {&a, &b}) {
        box->SetProfileDword("Rename conf files", 1);
        for (int i = 0; i < kFiles; ++i) {
            const fs::path input =
                (box == &a ? first : second).in / ("f" + std::to_string(i) + ".txt");
            inputs[input] =
                box->Profile() + Pattern(100 + static_cast<size_t>(i), static_cast<uint32_t>(i));
            WriteBytes(input, inputs[input]);
        }
    }
    a.Start();
    b.Start();
    // A start takes back what an idle profile left, under that profile's lock: the other's
    // start, meeting its journal held so, waits for it and runs.
    for (auto* box : {&a, &b}) {
        ASSERT_TRUE(box->WaitForStartRecord(1));
        ASSERT_FALSE(box->WaitForExit(std::chrono::milliseconds(0))) << box->HandlerStderr();
    }
    for (auto* box : {&a, &b}) {
        ASSERT_TRUE(box->WaitForRecords(kFiles)) << box->ErrorsLog() << box->HandlerStderr();
        ASSERT_EQ(box->Stop(), 0);
    }

    EXPECT_TRUE(Names(first.error).empty()) << a.ErrorsLog();
    EXPECT_TRUE(Names(second.error).empty()) << b.ErrorsLog();
    EXPECT_TRUE(Names(first.in).empty() && Names(second.in).empty());
    EXPECT_EQ(Names(first.out).size(), 2u * kFiles);
    const std::regex told(
        "Base64 encode file (.+) \\(size: \\d+\\) into file (.+) \\(size: \\d+\\)");
    std::set<fs::path> named;
    for (auto* box : {&a, &b}) {
        for (const std::string& record : box->Records()) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(record, m, told)) << record;
            const fs::path output = m[2].str();
            SCOPED_TRACE(record);
            ASSERT_EQ(inputs.count(m[1].str()), 1u);
            EXPECT_TRUE(named.insert(output).second);
            ASSERT_EQ(RunProgram({"base64", "-d", output.string()}, a.Root() / "decoded"), 0);
            EXPECT_TRUE(ReadBytes(a.Root() / "decoded") == inputs[m[1].str()]);
        }
    }
    EXPECT_EQ(named.size(), 2u * kFiles);
}

// Cyrillic names through PACK and UNPK: an archive that `unzip` reads back as it was packed
// (names beyond the OEM code page go in UTF-8), and PACK's archive unpacked by the next rule.
// ArchCount 3 with four files packs three and leaves the fourth waiting.
TEST(FileOperationsEndToEnd, PackAndUnpackCyrillicNamesReadByUnzip) {
    HandlerSandbox box;
    const RuleFolders pack = box.AddRule({.operation = "PACK"});
    const RuleFolders chain = box.AddRule({.operation = "PACK"});
    const RuleFolders unpack = box.AddRule({.operation = "UNPK", .in = chain.out});
    box.SetRuleDword(pack.index, "ArchCount", 3);
    box.SetRuleString(pack.index, "ArchName", "пакет");
    const std::map<std::string, std::string> files = {
        {"отчёт за март.txt", "данные за март"},
        {"smeta 2024.xls", Pattern(300000, 4)},
        {"Ведомость №5.doc", Pattern(1000, 5)},
    };
    for (const auto& [name, bytes] : files) {
        WriteBytes(pack.in / name, bytes);
        WriteBytes(chain.in / name, bytes);
    }
    WriteBytes(pack.in / "яя последний.txt", "waits for two more");
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(3)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    ASSERT_EQ(Names(pack.out), std::vector<std::string>{"пакет.zip"}) << box.ErrorsLog();
    EXPECT_EQ(Names(pack.in), std::vector<std::string>{"яя последний.txt"});
    const fs::path unzipped = box.Root() / "unzipped";
    ASSERT_EQ(
        RunProgram({"unzip", "-q", (pack.out / "пакет.zip").string(), "-d", unzipped.string()},
                   box.Root() / "unzip.txt"),
        0)
        << ReadBytes(box.Root() / "unzip.txt");
    std::vector<std::string> expected;
    for (const auto& [name, bytes] : files) {
        expected.push_back(name);
        EXPECT_TRUE(ReadBytes(unzipped / name) == bytes) << name;
        EXPECT_TRUE(ReadBytes(unpack.out / name) == bytes) << name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(unzipped), expected);
    EXPECT_EQ(Names(unpack.out), expected);
    EXPECT_TRUE(Names(chain.in).empty() && Names(chain.out).empty());
    EXPECT_NE(box.OperationsLog().find("(unpacked files: 3)"), std::string::npos);
}

// In the Russian edition the names go in cp866, as the other platform's tools expect, and
// come back whole.
TEST(FileOperationsEndToEnd, PackAndUnpackInTheOemCodePage) {
    HandlerSandbox box;
    const RuleFolders pack = box.AddRule({.operation = "PACK"});
    const RuleFolders unpack = box.AddRule({.operation = "UNPK", .in = pack.out});
    const fs::path kept = box.Root() / "kept";
    fs::create_directories(kept);
    WriteBytes(pack.in / "Справка.txt", "справка");
    WriteBytes(pack.in / "readme", "plain");
    box.Start("ru");
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_EQ(ReadBytes(unpack.out / "Справка.txt"), "справка");
    EXPECT_EQ(ReadBytes(unpack.out / "readme"), "plain");
    EXPECT_NE(box.OperationsLog().find("| Успех | Правило 2. Распаковка файлов из архива "),
              std::string::npos);
}

// A ZIP archive of stored entries with any names, and sizes that may lie.
struct StoredEntry {
    std::string name;
    std::string data;
    uint32_t statedSize = UINT32_MAX;  // UINT32_MAX: the true size
};

std::string StoredZip(const std::vector<StoredEntry>& entries) {
    const auto u16 = [](std::string& b, uint32_t v) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>((v >> 8) & 0xFF);
    };
    const auto u32 = [&](std::string& b, uint32_t v) {
        u16(b, v & 0xFFFF);
        u16(b, v >> 16);
    };
    std::string local;
    std::string central;
    for (const auto& e : entries) {
        const uint32_t crc = static_cast<uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        const auto size = static_cast<uint32_t>(e.data.size());
        const uint32_t stated = e.statedSize == UINT32_MAX ? size : e.statedSize;
        const auto offset = static_cast<uint32_t>(local.size());
        for (std::string* b : {&local, &central}) {
            const bool isLocal = b == &local;
            u32(*b, isLocal ? 0x04034b50 : 0x02014b50);
            if (!isLocal) {
                u16(*b, 20);  // made by
            }
            u16(*b, 20);
            u16(*b, 0x0800);  // UTF-8 names
            u16(*b, 0);       // stored
            u16(*b, 0);
            u16(*b, 0x21);
            u32(*b, crc);
            u32(*b, size);
            u32(*b, stated);
            u16(*b, static_cast<uint32_t>(e.name.size()));
            u16(*b, 0);
            if (!isLocal) {
                u16(*b, 0);
                u16(*b, 0);
                u16(*b, 0);
                u32(*b, 0);
                u32(*b, offset);
            }
            *b += e.name;
        }
        local += e.data;
    }
    std::string zip = local + central;
    u32(zip, 0x06054b50);
    u16(zip, 0);
    u16(zip, 0);
    u16(zip, static_cast<uint32_t>(entries.size()));
    u16(zip, static_cast<uint32_t>(entries.size()));
    u32(zip, static_cast<uint32_t>(central.size()));
    u32(zip, static_cast<uint32_t>(local.size()));
    u16(zip, 0);
    return zip;
}

// Nothing of an archive reaches outside the output folder: "../x", a link in the output
// folder and an entry longer than it says are refused, the archive in the error folder and
// nothing of it left; an absolute name lands below the output folder.
TEST(FileOperationsEndToEnd, UnpackStaysInsideTheOutputFolder) {
    HandlerSandbox box;
    const RuleFolders unpack = box.AddRule({.operation = "UNPK"});
    const fs::path outside = box.Root() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, unpack.out / "linked");
    const std::map<std::string, std::vector<StoredEntry>> archives = {
        {"up.zip", {{"first.txt", "1"}, {"../x", "up and out"}}},
        {"deep.zip", {{"a/../../x", "up and out"}}},
        {"linked.zip", {{"first.txt", "1"}, {"linked/x", "through the link"}}},
        {"lies.zip", {{"first.txt", "1"}, {"lies.txt", std::string(4000, 'a'), 100}}},
        {"absolute.zip", {{(outside / "abs.txt").string(), "absolute"}}},
    };
    for (const auto& [name, entries] : archives) {
        WriteBytes(unpack.in / name, StoredZip(entries));
    }
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(archives.size())) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_TRUE(Names(outside).empty());
    EXPECT_FALSE(fs::exists(box.Root() / "rule1" / "x"));
    EXPECT_FALSE(fs::exists(box.Root() / "x"));
    EXPECT_EQ(Names(unpack.error),
              (std::vector<std::string>{"deep.zip", "lies.zip", "linked.zip", "up.zip"}));
    const fs::path landed = unpack.out / fs::relative(outside / "abs.txt", "/");
    EXPECT_EQ(ReadBytes(landed), "absolute");
    EXPECT_FALSE(fs::exists(unpack.out / "first.txt"));
    EXPECT_TRUE(Names(unpack.in).empty());
}

// EXEC through the handler: each name reaches the program as one argument, without a shell;
// a program that does not exist sends its file to the error folder; one that fails was
// still started.
TEST(FileOperationsEndToEnd, ExecuteStartsProgramsWithoutAShell) {
    HandlerSandbox box;
    const fs::path record = box.Root() / "argv";
    const RuleFolders dump = box.AddRule({.operation = "EXEC"});
    const RuleFolders missing = box.AddRule({.operation = "EXEC"});
    const RuleFolders failing = box.AddRule({.operation = "EXEC"});
    box.SetRuleString(
        dump.index, "ExecName",
        "\"" + std::string(DASKEL_ARGV_DUMP) + "\" \"" + record.string() + "\" :|$F| :|$N|");
    box.SetRuleString(missing.index, "ExecName", "/no/such/program :|$F|");
    box.SetRuleString(failing.index, "ExecName", "false :|$F|");
    const std::vector<std::string> names = {"a b.txt", "say \"hi\".txt", "x; rm -rf ~.txt",
                                            "$(touch pwned).txt"};
    for (const auto& name : names) {
        WriteBytes(dump.in / name, "data");
    }
    WriteBytes(missing.in / "m.txt", "m");
    WriteBytes(failing.in / "f.txt", "f");
    box.Start();
    ASSERT_TRUE(box.WaitForRecords(names.size() + 2)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    const auto runs = daskel::testing::ReadArgvRecords(record.string());
    ASSERT_GE(runs.size(), names.size());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(runs[i].args,
                  (std::vector<std::string>{(dump.in / sorted[i]).string(),
                                            sorted[i].substr(0, sorted[i].find('.'))}));
        EXPECT_EQ(runs[i].fds, (std::vector<int>{0, 1, 2}));
    }
    EXPECT_FALSE(fs::exists(box.Root() / "pwned") || fs::exists(fs::current_path() / "pwned"));
    EXPECT_EQ(Names(dump.in).size(), names.size());
    EXPECT_EQ(Names(missing.error), std::vector<std::string>{"m.txt"});
    EXPECT_EQ(Names(failing.in), std::vector<std::string>{"f.txt"});
    EXPECT_NE(box.OperationsLog().find("| Success | Rule 3. Executing file 'false "),
              std::string::npos);
}

// A program that runs past the stop does not hold the handler: it stops at once and the
// program goes on.
TEST(FileOperationsEndToEnd, AProgramRunningPastTheStopDoesNotHoldTheHandler) {
    HandlerSandbox box;
    const fs::path pidFile = box.Root() / "pid";
    const RuleFolders rule = box.AddRule({.operation = "EXEC"});
    box.SetRuleString(rule.index, "ExecName",
                      "sh -c \"echo $$ > '" + pidFile.string() + "'; exec sleep 300\"");
    WriteBytes(rule.in / "trigger", "");
    box.Start();
    for (int i = 0; i < 6000 && ReadBytes(pidFile).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(ReadBytes(pidFile).empty()) << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);  // -1: it did not end within Stop's wait
    const pid_t pid = std::stoi(ReadBytes(pidFile));
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    EXPECT_NE(box.OperationsLog().find("| Success | Rule 1. Executing file 'sh -c "),
              std::string::npos);
}

}  // namespace
}  // namespace daskel::e2e
