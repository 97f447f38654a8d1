#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RegistryTestSupport.h"
#include "platform/Registry.h"

using namespace daskel::platform;
using daskel::platform::testing::TempRegistry;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Raw(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) {
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

int64_t CountRows(const std::string& database, const char* table) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    const int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

}  // namespace

class RegistryTest : public TempRegistry {};

TEST_F(RegistryTest, StoresEveryTypeAsRawBytesWithWindowsQueryRules) {
    struct Case {
        const char* name;
        uint32_t type;
        Bytes data;
    } cases[] = {
        {"SigExt", REG_SZ, EncodeRegString("p7s")},
        {"Empty string", REG_SZ, EncodeRegString("")},
        {"No terminator", REG_SZ, Raw({'1', 0})},
        {"Odd size", REG_SZ, Raw({'1', 0, '2'})},
        {"Expand", REG_EXPAND_SZ, EncodeRegString("$HOME/in")},
        {"ExtExt", REG_MULTI_SZ, EncodeRegMultiString({"sig", "", "enc"})},
        {"Empty list", REG_MULTI_SZ, EncodeRegMultiString({})},
        {"Handler timeout", REG_DWORD, Raw({15, 0, 0, 0})},
        {"Short dword", REG_DWORD, Raw({1, 2})},
        {"Big", REG_QWORD, Raw({1, 2, 3, 4, 5, 6, 7, 0x80})},
        {"Blob", REG_BINARY, Raw({0, 0xff, 0, 0x10, 0})},
        {"Nothing", REG_NONE, {}},
        {"Odd type", 0x12345, Raw({7})},
        {"", REG_SZ, EncodeRegString("default value")},
    };
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create("SOFTWARE\\KORRIND\\zorptray", key), kRegOk);
    for (const auto& c : cases) {
        ASSERT_EQ(key.SetValue(c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
                  kRegOk)
            << c.name;
    }
    RegistryKey reader;
    ASSERT_EQ(RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray", reader), kRegOk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = static_cast<uint32_t>(c.data.size());
        uint32_t type = 99;
        uint32_t needed = 12345;
        ASSERT_EQ(reader.QueryValue(c.name, &type, nullptr, &needed), kRegOk);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(needed, size);

        Bytes buffer(size + 8, 0xAA);
        uint32_t got = static_cast<uint32_t>(buffer.size());
        ASSERT_EQ(reader.QueryValue(c.name, &type, buffer.data(), &got), kRegOk);
        EXPECT_EQ(got, size);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), c.data);
        EXPECT_EQ(buffer[got], 0xAA) << "wrote past the value";

        if (size > 0) {
            uint32_t small = size - 1;
            type = 99;
            EXPECT_EQ(reader.QueryValue(c.name, &type, buffer.data(), &small), kRegMoreData);
            EXPECT_EQ(small, size);
            EXPECT_EQ(type, c.type);
        }

        RegistryValue value;
        ASSERT_EQ(reader.QueryValue(c.name, value), kRegOk);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.data);
    }
    uint32_t size = 4;
    uint8_t four[4];
    EXPECT_EQ(reader.QueryValue("SigExt", nullptr, four, nullptr), kRegInvalidParameter);
    EXPECT_EQ(reader.QueryValue("Handler timeout", nullptr, four, &size), kRegOk);
    EXPECT_EQ(reader.QueryValue("Missing", nullptr, four, &size), kRegNotFound);
}

TEST_F(RegistryTest, WritersLayOutStringsAsUtf16WithTerminators) {
    EXPECT_EQ(EncodeRegString("a\xD0\x96"), Raw({'a', 0, 0x16, 0x04, 0, 0}));
    EXPECT_EQ(EncodeRegMultiString({}), Raw({0, 0}));
    EXPECT_EQ(EncodeRegMultiString({"a", "b"}), Raw({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));

    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create("k", key), kRegOk);
    ASSERT_EQ(key.SetDword("d", 0x0A0B0C0D), kRegOk);
    ASSERT_EQ(key.SetQword("q", 0x0102030405060708ull), kRegOk);
    ASSERT_EQ(key.SetString("e", "x", REG_EXPAND_SZ), kRegOk);
    ASSERT_EQ(key.SetMultiString("m", {"x"}), kRegOk);
    RegistryValue v;
    ASSERT_EQ(key.QueryValue("d", v), kRegOk);
    EXPECT_EQ(v.type, REG_DWORD);
    EXPECT_EQ(v.data, Raw({0x0D, 0x0C, 0x0B, 0x0A}));
    ASSERT_EQ(key.QueryValue("q", v), kRegOk);
    EXPECT_EQ(v.type, REG_QWORD);
    EXPECT_EQ(v.data, Raw({8, 7, 6, 5, 4, 3, 2, 1}));
    ASSERT_EQ(key.QueryValue("e", v), kRegOk);
    EXPECT_EQ(v.type, REG_EXPAND_SZ);
    ASSERT_EQ(key.QueryValue("m", v), kRegOk);
    EXPECT_EQ(v.data, Raw({'x', 0, 0, 0, 0, 0}));
}

TEST_F(RegistryTest, CyrillicNamesDifferingInCaseFindTheSameKeyAndValue) {
    RegistryKey created;
    bool isNew = false;
    ASSERT_EQ(RegistryKey::Create("SOFTWARE\\KORRIND\\zorptray\\Профиль Ёж", created, &isNew),
              kRegOk);
    EXPECT_TRUE(isNew);
    ASSERT_EQ(created.SetString("Путь", "/srv/in"), kRegOk);

    RegistryKey again;
    ASSERT_EQ(RegistryKey::Create("software\\korrind\\ZORPTRAY\\ПРОФИЛЬ ёЖ", again, &isNew),
              kRegOk);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(again.Path(), "SOFTWARE\\KORRIND\\zorptray\\Профиль Ёж");

    RegistryKey opened;
    ASSERT_EQ(
        RegistryKey::Open("HKEY_CURRENT_USER\\Software\\Korrind\\Zorptray\\профиль ёж", opened),
        kRegOk);
    RegistryValue v;
    ASSERT_EQ(opened.QueryValue("ПУТЬ", v), kRegOk);
    EXPECT_EQ(v.data, EncodeRegString("/srv/in"));

    // Overwriting through another spelling keeps the name as first written.
    ASSERT_EQ(opened.SetString("пУТЬ", "/srv/other"), kRegOk);
    std::vector<std::string> names;
    ASSERT_EQ(opened.ValueNames(names), kRegOk);
    EXPECT_EQ(names, std::vector<std::string>{"Путь"});
    ASSERT_EQ(created.QueryValue("путь", v), kRegOk);
    EXPECT_EQ(v.data, EncodeRegString("/srv/other"));

    RegistryKey viaShortHive;
    EXPECT_EQ(RegistryKey::Open("hkcu\\SOFTWARE\\KORRIND", viaShortHive), kRegOk);
    EXPECT_EQ(viaShortHive.Path(), "SOFTWARE\\KORRIND");
}

TEST_F(RegistryTest, EnumeratesInFoldedNameOrderUntilNoMoreItems) {
    RegistryKey root;
    ASSERT_EQ(RegistryKey::Create("Profiles", root), kRegOk);
    for (const char* name : {"beta", "Alpha", "Яблоко", "абрикос", "Rule 10", "rule 2", "_x"}) {
        RegistryKey sub;
        ASSERT_EQ(root.CreateSubKey(name, sub), kRegOk) << name;
        ASSERT_EQ(root.SetDword(name, 1), kRegOk) << name;
    }
    const std::vector<std::string> expected = {"_x",     "Alpha",   "beta",  "Rule 10",
                                               "rule 2", "абрикос", "Яблоко"};
    std::vector<std::string> keys, values;
    ASSERT_EQ(root.SubKeyNames(keys), kRegOk);
    ASSERT_EQ(root.ValueNames(values), kRegOk);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(values, expected);

    std::string name;
    for (uint32_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(root.EnumSubKey(i, name), kRegOk);
        EXPECT_EQ(name, expected[i]);
        ASSERT_EQ(root.EnumValue(i, name), kRegOk);
        EXPECT_EQ(name, expected[i]);
    }
    EXPECT_EQ(root.EnumSubKey(static_cast<uint32_t>(expected.size()), name), kRegNoMoreItems);
    EXPECT_EQ(root.EnumValue(static_cast<uint32_t>(expected.size()), name), kRegNoMoreItems);

    RegistryKey leaf;
    ASSERT_EQ(root.OpenSubKey("beta", leaf), kRegOk);
    EXPECT_EQ(leaf.EnumSubKey(0, name), kRegNoMoreItems);
    EXPECT_EQ(leaf.EnumValue(0, name), kRegNoMoreItems);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelowAndNothingElse) {
    RegistryKey deep;
    ASSERT_EQ(RegistryKey::Create("a\\rules\\Rule 0\\signers", deep), kRegOk);
    ASSERT_EQ(deep.SetDword("Signer Num", 1), kRegOk);
    RegistryKey sibling;
    ASSERT_EQ(RegistryKey::Create("a\\keep", sibling), kRegOk);
    ASSERT_EQ(sibling.SetDword("x", 1), kRegOk);
    RegistryKey rules;
    ASSERT_EQ(RegistryKey::Open("A\\RULES", rules), kRegOk);
    ASSERT_EQ(rules.SetString("Operation", "ENCR"), kRegOk);

    RegistryKey a;
    ASSERT_EQ(RegistryKey::Open("a", a), kRegOk);
    ASSERT_EQ(a.DeleteSubKeyTree("Rules"), kRegOk);

    RegistryKey probe;
    EXPECT_EQ(RegistryKey::Open("a\\rules", probe), kRegNotFound);
    EXPECT_EQ(RegistryKey::Open("a\\rules\\Rule 0\\signers", probe), kRegNotFound);
    EXPECT_EQ(RegistryKey::Open("a\\keep", probe), kRegOk);
    EXPECT_EQ(CountRows(database_, "vals"), 1);  // only a\keep's value
    EXPECT_EQ(CountRows(database_, "keys"), 3);  // the root, a and a\keep
    EXPECT_EQ(a.DeleteSubKeyTree("rules"), kRegNotFound);
    EXPECT_EQ(a.DeleteSubKeyTree(""), kRegInvalidParameter);
}

TEST_F(RegistryTest, MissingThingsGiveNotFoundAndReadsNeverCreateTheDatabase) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray", key), kRegNotFound);
    EXPECT_EQ(RegistryKey::Open("", key), kRegNotFound);
    EXPECT_FALSE(key.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(database_));
    EXPECT_FALSE(std::filesystem::exists(database_.parent_path()));

    ASSERT_EQ(RegistryKey::Create("SOFTWARE", key), kRegOk);
    EXPECT_EQ(RegistryKey::Open("SOFTWARE\\KORRIND", key), kRegNotFound);
    ASSERT_EQ(RegistryKey::Open("SOFTWARE", key), kRegOk);
    RegistryValue v;
    uint32_t size = 0;
    EXPECT_EQ(key.QueryValue("LogPath", v), kRegNotFound);
    EXPECT_EQ(key.QueryValue("LogPath", nullptr, nullptr, &size), kRegNotFound);
    EXPECT_EQ(key.DeleteValue("LogPath"), kRegNotFound);
    EXPECT_EQ(key.DeleteSubKeyTree("nothing"), kRegNotFound);

    RegistryKey closed;
    EXPECT_EQ(closed.QueryValue("x", v), kRegInvalidHandle);
    EXPECT_EQ(closed.SetDword("x", 1), kRegInvalidHandle);
}

TEST_F(RegistryTest, RefusesMalformedNamesWithInvalidParameter) {
    const std::string longPart(256, 'k');
    const std::string longestPart(255, 'k');
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Create("a\\\\b", key), kRegInvalidParameter);
    EXPECT_EQ(RegistryKey::Create("\\a", key), kRegInvalidParameter);
    EXPECT_EQ(RegistryKey::Create(longPart, key), kRegInvalidParameter);
    EXPECT_EQ(RegistryKey::Create(std::string("a\0b", 3), key), kRegInvalidParameter);
    EXPECT_EQ(RegistryKey::Create("bad \xFF utf8", key), kRegInvalidParameter);
    EXPECT_FALSE(key.IsOpen());
    ASSERT_EQ(RegistryKey::Create(longestPart + "\\", key), kRegOk);
    EXPECT_EQ(key.Path(), longestPart);
    EXPECT_EQ(key.SetDword(std::string("v\0w", 3), 1), kRegInvalidParameter);
    EXPECT_EQ(key.SetValue("v", REG_BINARY, nullptr, 4), kRegInvalidParameter);
    EXPECT_EQ(key.SetDword(std::string(kRegMaxValueNameLength + 1, 'v'), 1), kRegInvalidParameter);
    EXPECT_EQ(key.SetDword(std::string(kRegMaxValueNameLength, 'v'), 1), kRegOk);
}

TEST_F(RegistryTest, KeyDeletedThroughAnotherHandleFailsCleanly) {
    RegistryKey held;
    ASSERT_EQ(RegistryKey::Create("p\\rules", held), kRegOk);
    ASSERT_EQ(held.SetDword("x", 1), kRegOk);
    RegistryKey p;
    ASSERT_EQ(RegistryKey::Open("p", p), kRegOk);
    ASSERT_EQ(p.DeleteSubKeyTree("rules"), kRegOk);

    RegistryValue v;
    std::string name;
    std::vector<std::string> names;
    RegistryKey sub;
    EXPECT_EQ(held.QueryValue("x", v), kRegKeyDeleted);
    EXPECT_EQ(held.SetDword("x", 2), kRegKeyDeleted);
    EXPECT_EQ(held.EnumValue(0, name), kRegKeyDeleted);
    EXPECT_EQ(held.SubKeyNames(names), kRegKeyDeleted);
    EXPECT_EQ(held.CreateSubKey("child", sub), kRegKeyDeleted);
    EXPECT_EQ(held.DeleteValue("x"), kRegKeyDeleted);

    // A new key of the same name is a different key for the old handle.
    RegistryKey fresh;
    ASSERT_EQ(p.CreateSubKey("RULES", fresh), kRegOk);
    EXPECT_EQ(held.SetDword("x", 3), kRegKeyDeleted);
    EXPECT_EQ(fresh.QueryValue("x", v), kRegNotFound);
}

TEST_F(RegistryTest, TransactionLandsAllOrNothing) {
    {
        RegistryTransaction t;
        ASSERT_EQ(t.Status(), kRegOk);
        RegistryKey key;
        ASSERT_EQ(RegistryKey::Create("Profiles\\dropped", key), kRegOk);
        ASSERT_EQ(key.SetDword("Handler timeout", 15), kRegOk);
    }
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Open("Profiles", key), kRegNotFound);

    RegistryTransaction outer;
    ASSERT_EQ(outer.Status(), kRegOk);
    ASSERT_EQ(RegistryKey::Create("Profiles\\saved", key), kRegOk);
    ASSERT_EQ(key.SetDword("kept", 1), kRegOk);
    {
        RegistryTransaction inner;
        ASSERT_EQ(key.SetDword("undone", 1), kRegOk);
    }
    {
        RegistryTransaction inner;
        ASSERT_EQ(key.SetDword("joined", 1), kRegOk);
        ASSERT_EQ(inner.Commit(), kRegOk);
    }
    // Another thread has its own connection and sees nothing before the commit.
    uint32_t before = 0;
    std::thread([&] {
        RegistryKey other;
        before = RegistryKey::Open("Profiles\\saved", other);
    }).join();
    EXPECT_EQ(before, kRegNotFound);
    ASSERT_EQ(outer.Commit(), kRegOk);
    EXPECT_EQ(outer.Commit(), kRegInvalidParameter);

    std::vector<std::string> names;
    std::thread([&] {
        RegistryKey other;
        if (RegistryKey::Open("Profiles\\saved", other) == kRegOk) {
            other.ValueNames(names);
        }
    }).join();
    EXPECT_EQ(names, (std::vector<std::string>{"joined", "kept"}));
}

TEST_F(RegistryTest, KeyHandleWorksFromAnotherThread) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create("shared", key), kRegOk);
    uint32_t rc = 1;
    std::thread([&] { rc = key.SetDword("from worker", 7); }).join();
    EXPECT_EQ(rc, kRegOk);
    RegistryValue v;
    ASSERT_EQ(key.QueryValue("FROM WORKER", v), kRegOk);
    EXPECT_EQ(v.data, Raw({7, 0, 0, 0}));
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kPerProcess = 500;
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create("race", key), kRegOk);  // the parent's connection exists
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RegistryKey own;
            int status = RegistryKey::Create("race", own) == kRegOk ? 0 : 2;
            for (int i = 0; i < kPerProcess && status == 0; ++i) {
                const std::string name = "p" + std::to_string(p) + " v" + std::to_string(i);
                if (own.SetDword(name, static_cast<uint32_t>(i)) != kRegOk) {
                    status = 3;
                }
                RegistryKey sub;
                if (i % 50 == 0 && own.CreateSubKey("sub " + std::to_string(i), sub) != kRegOk) {
                    status = 4;
                }
            }
            _exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::vector<std::string> names;
    ASSERT_EQ(key.ValueNames(names), kRegOk);
    EXPECT_EQ(names.size(), 2u * kPerProcess);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < kPerProcess; ++i) {
            RegistryValue v;
            ASSERT_EQ(key.QueryValue("P" + std::to_string(p) + " V" + std::to_string(i), v),
                      kRegOk);
            EXPECT_EQ(v.data, Raw({i & 0xFF, i >> 8, 0, 0}));
        }
    }
    ASSERT_EQ(key.SubKeyNames(names), kRegOk);
    EXPECT_EQ(names.size(), 10u);
}

TEST_F(RegistryTest, CreatesPrivateFileAndFoldersOnFirstWrite) {
    const mode_t old = umask(0);
    RegistryKey key;
    const uint32_t rc = RegistryKey::Create("x", key);
    umask(old);
    ASSERT_EQ(rc, kRegOk);
    struct stat st {};
    ASSERT_EQ(stat(database_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto& folder : {database_.parent_path(), database_.parent_path().parent_path()}) {
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

TEST_F(RegistryTest, RefusesDatabaseOthersCanWriteOrOwn) {
    {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::Create("x", key), kRegOk);
    }
    const std::string folder = database_.parent_path();
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> repair;
        const char* message;
    } cases[] = {
        {"group-writable file", [&] { chmod(database_.c_str(), 0620); },
         [&] { chmod(database_.c_str(), 0600); }, "writable by group or others"},
        {"world-writable folder", [&] { chmod(folder.c_str(), 0777); },
         [&] { chmod(folder.c_str(), 0700); }, "writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        // A new thread makes a new connection, which checks again.
        uint32_t rc = 0;
        std::string text;
        std::thread([&] {
            RegistryKey key;
            rc = RegistryKey::Open("x", key);
            text = RegistryLastErrorText();
        }).join();
        EXPECT_EQ(rc, kRegAccessDenied);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        c.repair();
    }
}

TEST_F(RegistryTest, RefusesDatabaseOwnedByAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file away";
    }
    {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::Create("x", key), kRegOk);
    }
    const uid_t nobody = 65534;
    for (const auto& path : {database_.string(), database_.parent_path().string()}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
        uint32_t rc = 0;
        std::string text;
        std::thread([&] {
            RegistryKey key;
            rc = RegistryKey::Create("y", key);
            text = RegistryLastErrorText();
        }).join();
        EXPECT_EQ(rc, kRegAccessDenied);
        EXPECT_NE(text.find("owned by another user"), std::string::npos) << text;
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    }
}

TEST_F(RegistryTest, GarbageFileIsReportedCorrupt) {
    std::filesystem::create_directories(database_.parent_path());
    chmod(database_.parent_path().c_str(), 0700);
    {
        std::ofstream out(database_, std::ios::binary);
        out << std::string(4096, 'x');
    }
    chmod(database_.c_str(), 0600);
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Open("x", key), kRegCorrupt);
    EXPECT_FALSE(RegistryLastErrorText().empty());
}

TEST(RegistryPathTest, FollowsEnvironmentInOrder) {
    struct Case {
        const char* registry;
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/x/reg.db", "/cfg", "/home/u", "/x/reg.db"},
        {nullptr, "/cfg", "/home/u", "/cfg/daskel/registry.db"},
        {"", "relative/cfg", "/home/u", "/home/u/.config/daskel/registry.db"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/daskel/registry.db"},
    };
    auto keep = [](const char* name) {
        const char* v = getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto registry = keep("DASKEL_REGISTRY"), xdg = keep("XDG_CONFIG_HOME"),
               home = keep("HOME");
    auto put = [](const char* name, const char* value) {
        value ? setenv(name, value, 1) : unsetenv(name);
    };
    for (const auto& c : cases) {
        put("DASKEL_REGISTRY", c.registry);
        put("XDG_CONFIG_HOME", c.xdg);
        put("HOME", c.home);
        EXPECT_EQ(RegistryDatabasePath(), c.expected);
    }
    put("DASKEL_REGISTRY", registry ? registry->c_str() : nullptr);
    put("XDG_CONFIG_HOME", xdg ? xdg->c_str() : nullptr);
    put("HOME", home ? home->c_str() : nullptr);
}

TEST_F(RegistryTest, ConnectionsToRemovedDatabasesAreReleased) {
    auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto first = dir_ / "first.db";
    auto cycle = [&](int i) {
        const auto folder = dir_ / ("db" + std::to_string(i));
        const auto path = folder / "registry.db";
        setenv("DASKEL_REGISTRY", path.c_str(), 1);
        RegistryKey key;
        ASSERT_EQ(RegistryKey::Create("k", key), kRegOk);
        ASSERT_EQ(key.SetDword("v", 1), kRegOk);
        key.Close();
        std::filesystem::remove_all(folder);
    };
    cycle(0);
    const auto before = openDescriptors();
    for (int i = 1; i <= 20; ++i) {
        cycle(i);
    }
    EXPECT_LE(openDescriptors(), before + 3);

    // A database replaced under the same name is read afresh, not through the old file.
    setenv("DASKEL_REGISTRY", first.c_str(), 1);
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create("old", key), kRegOk);
    std::filesystem::remove(first);
    std::filesystem::remove(first.string() + "-wal");
    std::filesystem::remove(first.string() + "-shm");
    EXPECT_EQ(RegistryKey::Open("old", key), kRegNotFound);
    ASSERT_EQ(RegistryKey::Create("new", key), kRegOk);
    EXPECT_EQ(RegistryKey::Open("old", key), kRegNotFound);
}

TEST_F(RegistryTest, TransactionThatCannotBeginLetsNoWriteThrough) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create("busy", key), kRegOk);
    std::promise<void> holding, finished;
    std::thread holder([&] {
        RegistryTransaction other;  // another connection keeps the write lock
        EXPECT_EQ(other.Status(), kRegOk);
        holding.set_value();
        finished.get_future().wait();
    });
    holding.get_future().wait();
    {
        RegistryTransaction save;  // waits out the busy timeout
        EXPECT_EQ(save.Status(), kRegBusy);
        EXPECT_EQ(key.SetDword("half", 1), kRegBusy);
        EXPECT_EQ(save.Commit(), kRegBusy);
    }
    finished.set_value();
    holder.join();
    RegistryValue v;
    EXPECT_EQ(key.QueryValue("half", v), kRegNotFound);
    EXPECT_EQ(key.SetDword("later", 1), kRegOk);
}
