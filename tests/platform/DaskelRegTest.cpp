// Runs the built daskel-reg program against a private registry database.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RegistryTestSupport.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "platform/RegFile.h"
#include "platform/Registry.h"

extern char** environ;

using namespace daskel::platform;
using namespace daskel::platform::testing;

namespace {

struct ToolRun {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

class DaskelRegTest : public TempRegistry {
  protected:
    // A key with a value below HKCU\SOFTWARE\KORRIND, and that key's export as text.
    void MakeKeyToExport(std::string& text) {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::Create("SOFTWARE\\KORRIND\\zorptray", key), kRegOk);
        ASSERT_EQ(key.SetString("SigExt", "p7s"), kRegOk);
        RegFileError error;
        ASSERT_EQ(ExportRegKey("SOFTWARE\\KORRIND", text, error), kRegOk);
    }

    // Runs the tool with this process's environment and, when given, these entries beside it.
    ToolRun Tool(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
        args.insert(args.begin(), DASKEL_REG_TOOL);
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) {
            envp.push_back(*e);
        }
        for (auto& e : extraEnv) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const auto out = dir_ / "stdout", err = dir_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        ToolRun run;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
        if (rc != 0) {
            return run;
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadAll(out);
        run.err = ReadAll(err);
        return run;
    }
};

TEST_F(DaskelRegTest, SetsAndQueriesEveryType) {
    const std::string key = "HKCU\\SOFTWARE\\KORRIND\\zorptray";
    struct Case {
        const char* name;
        const char* type;
        const char* data;
        uint32_t storedType;
        std::vector<uint8_t> stored;
        const char* shown;
    } cases[] = {
        {"SigExt", "REG_SZ", "p7s", REG_SZ, EncodeRegString("p7s"), "SigExt    REG_SZ    p7s"},
        {"", "REG_EXPAND_SZ", "$HOME/Входящие", REG_EXPAND_SZ, EncodeRegString("$HOME/Входящие"),
         "(Default)    REG_EXPAND_SZ    $HOME/Входящие"},
        {"ExtExt", "REG_MULTI_SZ", "sig\\0enc", REG_MULTI_SZ, EncodeRegMultiString({"sig", "enc"}),
         "ExtExt    REG_MULTI_SZ    sig\\0enc"},
        {"Empty list", "REG_MULTI_SZ", "", REG_MULTI_SZ, EncodeRegMultiString({}),
         "Empty list    REG_MULTI_SZ    \n"},
        {"Log filesize",
         "REG_DWORD",
         "4000",
         REG_DWORD,
         {0xA0, 0x0F, 0, 0},
         "Log filesize    REG_DWORD    0xfa0"},
        {"Handler timeout",
         "reg_dword",
         "0x0F",
         REG_DWORD,
         {15, 0, 0, 0},
         "Handler timeout    REG_DWORD    0xf"},
        {"Big",
         "REG_QWORD",
         "0x1122334455667788",
         REG_QWORD,
         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
         "Big    REG_QWORD    0x1122334455667788"},
        {"Blob",
         "REG_BINARY",
         "00ff1A",
         REG_BINARY,
         {0, 0xFF, 0x1A},
         "Blob    REG_BINARY    00FF1A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun set = Tool({"set", key, c.name, c.type, c.data});
        ASSERT_EQ(set.exit, 0) << set.err;
        RegistryKey k;
        ASSERT_EQ(RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray", k), kRegOk);
        RegistryValue v;
        ASSERT_EQ(k.QueryValue(c.name, v), kRegOk);
        EXPECT_EQ(v.type, c.storedType);
        EXPECT_EQ(v.data, c.stored);

        const ToolRun query = Tool({"query", key, c.name});
        EXPECT_EQ(query.exit, 0) << query.err;
        EXPECT_EQ(query.out.rfind("HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\n", 0), 0u);
        EXPECT_NE(query.out.find(c.shown), std::string::npos) << query.out;
    }
    const ToolRun all = Tool({"query", "HKEY_CURRENT_USER\\software\\korrind"});
    EXPECT_EQ(all.exit, 0);
    EXPECT_EQ(all.out,
              "HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\n\n"
              "HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\n");
}

TEST_F(DaskelRegTest, ExitCodesTellNotFoundFromUsageAndFailure) {
    ASSERT_EQ(Tool({"set", "HKCU\\k", "v", "REG_DWORD", "1"}).exit, 0);
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* message;
    } cases[] = {
        {{}, 2, "usage:"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"query"}, 2, "query takes"},
        {{"query", "HKEY_LOCAL_MACHINE\\SOFTWARE"}, 2, "HKEY_CURRENT_USER"},
        {{"set", "HKCU\\k", "v", "REG_WORD", "1"}, 2, "unknown TYPE"},
        {{"set", "HKCU\\k", "v", "REG_DWORD", "4294967296"}, 2, "fits REG_DWORD"},
        {{"set", "HKCU\\k", "v", "REG_DWORD", "12abc"}, 2, "number"},
        {{"set", "HKCU\\k", "v", "REG_BINARY", "abc"}, 2, "two hexadecimal digits"},
        {{"set", "HKCU\\k", "v", "REG_BINARY", "zz"}, 2, "two hexadecimal digits"},
        {{"set", "HKCU\\a\\\\b", "v", "REG_SZ", "x"}, 2, "invalid"},
        {{"delete", "HKCU"}, 2, "cannot be deleted"},
        {{"query", "HKCU\\missing"}, 1, "not found"},
        {{"query", "HKCU\\k", "missing"}, 1, "not found"},
        {{"delete", "HKCU\\k", "missing"}, 1, "not found"},
        {{"delete", "HKCU\\missing"}, 1, "not found"},
        {{"export", "HKCU\\missing", (dir_ / "x.reg").string()}, 1, "not found"},
        {{"import", (dir_ / "no such file.reg").string()}, 3, "cannot open"},
    };
    for (const auto& c : cases) {
        const ToolRun run = Tool(c.args);
        EXPECT_EQ(run.exit, c.exit) << c.message << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    RegistryKey k;
    ASSERT_EQ(RegistryKey::Open("k", k), kRegOk);
    RegistryValue v;
    ASSERT_EQ(k.QueryValue("v", v), kRegOk);
    EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 0, 0, 0})) << "a refused set changed the value";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.reg"));
}

TEST_F(DaskelRegTest, ExportDeleteImportRestoresTheTree) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create("SOFTWARE\\KORRIND\\zorptray\\Профиль\\rules\\Rule 0", key),
              kRegOk);
    ASSERT_EQ(key.SetString("Operation", "ENCR"), kRegOk);
    ASSERT_EQ(key.SetDword("Is on", 1), kRegOk);
    const uint8_t unterminated[] = {'a', 0, 'b', 0};
    ASSERT_EQ(key.SetValue("Path In", REG_SZ, unterminated, sizeof unterminated), kRegOk);
    ASSERT_EQ(key.SetMultiString("ZCSProfile", {"Основной", "test"}), kRegOk);
    ASSERT_EQ(key.SetQword("Q", 1ull << 40), kRegOk);
    const RegistrySnapshot before = Snapshot("SOFTWARE");

    const std::string file = (dir_ / "backup.reg").string();
    ToolRun run = Tool({"export", "HKEY_CURRENT_USER\\SOFTWARE", file});
    ASSERT_EQ(run.exit, 0) << run.err;
    run = Tool({"delete", "HKCU\\software"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(RegistryKey::Open("SOFTWARE", key), kRegNotFound);
    run = Tool({"import", file});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Snapshot("SOFTWARE"), before);

    // The library reads the tool's file the same way.
    std::string text;
    RegFileError error;
    ASSERT_EQ(ExportRegKey("SOFTWARE", text, error), kRegOk);
    EXPECT_EQ(text, ReadAll(file));
}

// What stands at the export's path decides: "-" is standard output, a FIFO or character
// device is written as it is, a regular file is replaced whole; a link is never followed or
// replaced (as root, /dev/stdout replaced by a file took the machine's link away).
TEST_F(DaskelRegTest, ExportTargetsAreWrittenAsTheyAreOrRefused) {
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(MakeKeyToExport(expected));
    const std::string key_ = "HKCU\\SOFTWARE\\KORRIND";

    // Standard output.
    ToolRun run = Tool({"export", key_, "-"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, expected);

    // An existing regular file: replaced whole, nothing left beside it.
    const auto file = dir_ / "old.reg";
    std::ofstream(file) << "older export";
    run = Tool({"export", key_, file.string()});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ReadAll(file), expected);

    // A FIFO stays a FIFO and its reader gets the text.
    const auto fifo = dir_ / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is open before the tool runs (a reader that opened only after the tool
    // and our writing end were gone would wait for a writer for ever), and held open for
    // writing too, so that the reader ends (at our close) even if no text came.
    const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(readEnd, 0);
    ASSERT_EQ(fcntl(readEnd, F_SETFL, 0), 0);  // blocking reads from here on
    const int keep = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(readEnd, buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
        close(readEnd);
    });
    run = Tool({"export", key_, fifo.string()});
    close(keep);
    reader.join();
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(received, expected);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A character device is written into, not replaced.
    run = Tool({"export", key_, "/dev/null"});
    ASSERT_EQ(run.exit, 0) << run.err;
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A symbolic link (to a file, or to /dev/stdout) and a folder are refused as they are.
    const auto target = dir_ / "target.reg";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, dir_ / "link.reg");
    std::filesystem::create_symlink("/dev/stdout", dir_ / "stdout-link");
    std::filesystem::create_directory(dir_ / "folder.reg");
    for (const char* name : {"link.reg", "stdout-link", "folder.reg"}) {
        SCOPED_TRACE(name);
        run = Tool({"export", key_, (dir_ / name).string()});
        EXPECT_EQ(run.exit, 3);
        EXPECT_NE(run.err.find("not replaced"), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReadAll(target), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.reg"));
    EXPECT_EQ(std::filesystem::read_symlink(dir_ / "stdout-link"), "/dev/stdout");
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder.reg"));

    run = Tool({"--help"});
    EXPECT_NE(run.out.find("FILE \"-\" is\nstandard output"), std::string::npos) << run.out;
}

// An export into a file is made durable as every output is: written under a hidden work name
// (never a visible one a reader of the folder could take), synced, renamed over the file, and
// its folder synced. A failed sync of its data leaves the file as it was; a failed sync of its
// folder fails the command, since the name may not survive a power cut. Syncs are failed by the
// campaigns' fault injector.
TEST_F(DaskelRegTest, AnExportFailsWhenItCannotBeMadeDurable) {
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(MakeKeyToExport(expected));
    const auto folder = dir_ / "exports";
    std::filesystem::create_directories(folder);
    const auto file = folder / "old.reg";
    const auto trace = dir_ / "trace.txt";
    struct Case {
        const char* plan;
        const char* told;
        const char* content;  // what the file holds after: "" for the export
    };
    for (const Case& c :
         {Case{"sync:1:EIO", "cannot write", "older export"},
          Case{"sync:2:EIO", "its folder cannot be synced", ""}, Case{"sync:3:EIO", "", ""}}) {
        SCOPED_TRACE(c.plan);
        std::ofstream(file) << "older export";
        std::filesystem::remove(trace);
        const ToolRun run = Tool(
            {"export", "HKCU\\SOFTWARE\\KORRIND", file.string()},
            {"LD_PRELOAD=" DASKEL_FAULT_INJECTOR, "DASKEL_FAULT_ROOTS=" + folder.string(),
             "DASKEL_FAULT_TRACE=" + trace.string(), std::string("DASKEL_FAULT_PLAN=") + c.plan});
        if (std::string(c.told).empty()) {
            EXPECT_EQ(run.exit, 0) << run.err;  // no third sync: nothing failed
        } else {
            EXPECT_NE(run.exit, 0);
            EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err;
        }
        EXPECT_EQ(ReadAll(file), std::string(c.content).empty() ? expected : c.content);
        const std::string calls = ReadAll(trace);
        EXPECT_NE(calls.find(" create "), std::string::npos) << calls;
        for (std::istringstream lines(calls); !lines.eof();) {
            std::string n, kind, k, function, path;
            lines >> n >> kind >> k >> function >> path;
            if (kind == "create") {
                EXPECT_TRUE(IsPartialOutputName(std::filesystem::path(path).filename().string()))
                    << "a work name readers of the folder would take: " << path;
            }
            lines.ignore(1 << 20, '\n');
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"old.reg"});
    }
}

TEST_F(DaskelRegTest, MalformedImportNamesTheLineAndChangesNothing) {
    ASSERT_EQ(Tool({"set", "HKCU\\SOFTWARE\\KORRIND\\zorptray", "SigExt", "REG_SZ", "p7s"}).exit,
              0);
    const RegistrySnapshot before = Snapshot("");
    const std::string file = (dir_ / "bad.reg").string();
    std::ofstream(file) << "Windows Registry Editor Version 5.00\n"
                           "\n"
                           "[-HKEY_CURRENT_USER\\SOFTWARE\\KORRIND]\n"
                           "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n"
                           "\"a\"=dword:00000001\n"
                           "\"b\"=dword:nothex\n";
    const ToolRun run = Tool({"import", file});
    EXPECT_EQ(run.exit, 3);
    EXPECT_NE(run.err.find("line 6: "), std::string::npos) << run.err;
    EXPECT_EQ(Snapshot(""), before);
}

TEST_F(DaskelRegTest, RefusedDatabaseIsAFailureWithAReason) {
    ASSERT_EQ(Tool({"set", "HKCU\\k", "v", "REG_DWORD", "1"}).exit, 0);
    ASSERT_EQ(chmod(database_.c_str(), 0666), 0);
    const ToolRun run = Tool({"query", "HKCU\\k"});
    EXPECT_EQ(run.exit, 3);
    EXPECT_NE(run.err.find("writable by group or others"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}
