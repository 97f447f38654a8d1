#include "platform/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/Unicode.h"

namespace daskel::platform {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kSchemaVersion = 1;
constexpr int64_t kRootId = 1;

struct SqliteClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using DatabasePtr = std::unique_ptr<sqlite3, SqliteClose>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

thread_local std::string tLastError;

uint32_t Fail(uint32_t code, std::string text) {
    tLastError = std::move(text);
    return code;
}

uint32_t CodeFromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return kRegOk;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return kRegBusy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
            return kRegCorrupt;
        case SQLITE_FULL:
            return kRegDiskFull;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_CANTOPEN:
            return kRegAccessDenied;
        case SQLITE_NOMEM:
            return kRegNoMemory;
        case SQLITE_IOERR:
            return kRegIoError;
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            return kRegInvalidParameter;
        default:
            return kRegInternalError;
    }
}

std::string ErrnoText(int err) {
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

std::string ParentFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates every missing level with mode 0700.
uint32_t MakeFolders(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode)
                   ? kRegOk
                   : Fail(kRegAccessDenied, "registry folder " + folder + " is not a folder");
    }
    if (errno != ENOENT) {
        return Fail(kRegAccessDenied,
                    "cannot reach registry folder " + folder + ": " + ErrnoText(errno));
    }
    const std::string parent = ParentFolder(folder);
    if (parent != folder) {
        if (const uint32_t rc = MakeFolders(parent); rc != kRegOk) {
            return rc;
        }
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(kRegAccessDenied,
                    "cannot create registry folder " + folder + ": " + ErrnoText(errno));
    }
    return kRegOk;
}

// Anyone who can write the database can make the handler run commands, so the file
// must be ours and the folder ours (or root's), neither writable by group or others.
uint32_t CheckOwnership(const std::string& file) {
    const uid_t me = geteuid();
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        return Fail(kRegAccessDenied,
                    "cannot reach registry database " + file + ": " + ErrnoText(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return Fail(kRegAccessDenied, "registry database " + file + " is not a regular file");
    }
    if (st.st_uid != me) {
        return Fail(kRegAccessDenied, "registry database " + file + " is owned by another user");
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        return Fail(kRegAccessDenied,
                    "registry database " + file + " is writable by group or others");
    }
    const std::string folder = ParentFolder(file);
    if (stat(folder.c_str(), &st) != 0) {
        return Fail(kRegAccessDenied,
                    "cannot reach registry folder " + folder + ": " + ErrnoText(errno));
    }
    if (st.st_uid != me && st.st_uid != 0) {
        return Fail(kRegAccessDenied, "registry folder " + folder + " is owned by another user");
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        return Fail(kRegAccessDenied,
                    "registry folder " + folder + " is writable by group or others");
    }
    return kRegOk;
}

// One SQLite connection per thread and database file, with its prepared statements.
class Connection {
  public:
    static uint32_t Get(const std::string& path, bool create, Connection*& out);
    static Connection* Find(const std::string& path);

    ~Connection() {
        if (pid_ != getpid()) {
            // Inherited through fork: the parent still owns the file's locks and state.
            for (auto& entry : statements_) {
                static_cast<void>(entry.second.release());
            }
            static_cast<void>(db_.release());
        }
    }

    sqlite3* Db() const { return db_.get(); }

    uint32_t SqlError(int rc) {
        return Fail(CodeFromSqlite(rc), "registry database " + path_ + ": " + sqlite3_errmsg(Db()));
    }

    // Cached; the statement is reset by the Statement wrapper after each use.
    uint32_t Prepare(const char* sql, sqlite3_stmt*& out) {
        auto& slot = statements_[sql];
        if (!slot) {
            sqlite3_stmt* raw = nullptr;
            const int rc =
                sqlite3_prepare_v3(Db(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
            if (rc != SQLITE_OK) {
                sqlite3_finalize(raw);
                statements_.erase(sql);
                return SqlError(rc);
            }
            slot.reset(raw);
        }
        out = slot.get();
        return kRegOk;
    }

    uint32_t Exec(const char* sql) {
        const int rc = sqlite3_exec(Db(), sql, nullptr, nullptr, nullptr);
        return rc == SQLITE_OK ? kRegOk : SqlError(rc);
    }

    // Outermost level takes the write lock at once: a deferred transaction that reads
    // first could not upgrade when another writer went ahead in WAL mode.
    uint32_t Begin() {
        const uint32_t rc = depth_ == 0
                                ? Exec("BEGIN IMMEDIATE")
                                : Exec(("SAVEPOINT level" + std::to_string(depth_)).c_str());
        if (rc == kRegOk) {
            ++depth_;
        }
        return rc;
    }

    uint32_t Commit() {
        if (depth_ == 0) {
            return kRegInvalidParameter;
        }
        if (depth_ > 1) {
            --depth_;
            return Exec(("RELEASE level" + std::to_string(depth_)).c_str());
        }
        const uint32_t rc = Exec("COMMIT");
        if (rc != kRegOk && !sqlite3_get_autocommit(Db())) {
            const std::string reason = tLastError;
            Exec("ROLLBACK");
            tLastError = reason;
        }
        depth_ = 0;
        return rc;
    }

    void Rollback() {
        if (depth_ == 0) {
            return;
        }
        const std::string reason = tLastError;
        if (depth_ > 1) {
            --depth_;
            const std::string name = "level" + std::to_string(depth_);
            Exec(("ROLLBACK TO " + name).c_str());
            Exec(("RELEASE " + name).c_str());
        } else {
            depth_ = 0;
            if (!sqlite3_get_autocommit(Db())) {
                Exec("ROLLBACK");
            }
        }
        tLastError = reason;
    }

  private:
    explicit Connection(std::string path) : path_(std::move(path)), pid_(getpid()) {}
    static uint32_t Open(const std::string& path, bool create, std::unique_ptr<Connection>& out);
    uint32_t Prepare();
    uint32_t SetWalMode();
    uint32_t EnsureSchema();
    bool SameFile() const {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
    }

    std::string path_;
    pid_t pid_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int depth_ = 0;
    DatabasePtr db_;
    std::map<std::string, StatementPtr, std::less<>> statements_;  // finalized before db_ closes

    friend struct ConnectionList;
};

struct ConnectionList {
    std::vector<std::unique_ptr<Connection>> items;
};
thread_local ConnectionList tConnections;

Connection* Connection::Find(const std::string& path) {
    for (auto& c : tConnections.items) {
        if (c->path_ == path && c->pid_ == getpid()) {
            return c.get();
        }
    }
    return nullptr;
}

uint32_t Connection::Get(const std::string& path, bool create, Connection*& out) {
    auto& items = tConnections.items;
    for (auto it = items.begin(); it != items.end();) {
        Connection& c = **it;
        if (c.pid_ != getpid()) {
            it = items.erase(it);
            continue;
        }
        if (c.path_ == path) {
            // A file removed or replaced behind our back is a different database.
            if (c.depth_ > 0 || c.SameFile()) {
                out = &c;
                return kRegOk;
            }
            it = items.erase(it);
            continue;
        }
        ++it;
    }
    std::unique_ptr<Connection> fresh;
    if (const uint32_t rc = Open(path, create, fresh); rc != kRegOk) {
        return rc;
    }
    out = fresh.get();
    items.push_back(std::move(fresh));
    return kRegOk;
}

uint32_t Connection::Open(const std::string& path, bool create, std::unique_ptr<Connection>& out) {
    if (path.empty()) {
        return Fail(kRegAccessDenied, "no registry database location (HOME is not set)");
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return Fail(kRegAccessDenied,
                        "cannot reach registry database " + path + ": " + ErrnoText(errno));
        }
        if (!create) {
            return Fail(kRegNotFound, "");
        }
        if (const uint32_t rc = MakeFolders(ParentFolder(path)); rc != kRegOk) {
            return rc;
        }
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return Fail(kRegAccessDenied,
                        "cannot create registry database " + path + ": " + ErrnoText(errno));
        }
        if (fd >= 0) {
            fchmod(fd, 0600);  // whatever the umask
            close(fd);
        }
    }
    // SQLite keeps its journal beside the file a link points to; check that place.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return Fail(kRegAccessDenied,
                    "cannot reach registry database " + path + ": " + ErrnoText(errno));
    }
    if (const uint32_t rc = CheckOwnership(real.get()); rc != kRegOk) {
        return rc;
    }

    std::unique_ptr<Connection> c(new Connection(path));
    if (stat(path.c_str(), &st) == 0) {
        c->device_ = st.st_dev;
        c->inode_ = st.st_ino;
    }
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    c->db_.reset(raw);
    if (rc != SQLITE_OK) {
        return Fail(CodeFromSqlite(rc), "cannot open registry database " + path + ": " +
                                            (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    if (const uint32_t prc = c->Prepare(); prc != kRegOk) {
        return prc;
    }
    out = std::move(c);
    return kRegOk;
}

uint32_t Connection::Prepare() {
    sqlite3_busy_timeout(Db(), kBusyTimeoutMs);
    if (const uint32_t rc = SetWalMode(); rc != kRegOk) {
        return rc;
    }
    return EnsureSchema();
}

uint32_t Connection::SetWalMode() {
    // Switching a new database to WAL needs a moment alone with it, and the busy
    // handler does not cover that step; retry within the same time budget.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(Db(), "PRAGMA journal_mode=WAL", -1, &raw, nullptr);
        StatementPtr statement(raw);
        std::string mode;
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(raw);
            if (rc == SQLITE_ROW) {
                if (const auto* text = sqlite3_column_text(raw, 0)) {
                    mode = reinterpret_cast<const char*>(text);
                }
                rc = SQLITE_OK;
            }
        }
        if (rc == SQLITE_OK && mode == "wal") {
            return kRegOk;
        }
        const bool busy = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED ||
                          (rc == SQLITE_OK && mode != "wal");
        if (!busy || std::chrono::steady_clock::now() >= deadline) {
            return rc == SQLITE_OK ? Fail(kRegBusy, "registry database " + path_ +
                                                        ": cannot switch to WAL mode")
                                   : SqlError(rc);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

uint32_t Connection::EnsureSchema() {
    auto version = [this](int& out) -> uint32_t {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(Db(), "PRAGMA user_version", -1, &raw, nullptr);
        StatementPtr statement(raw);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(raw);
        }
        if (rc != SQLITE_ROW) {
            return SqlError(rc);
        }
        out = sqlite3_column_int(raw, 0);
        return kRegOk;
    };
    int current = 0;
    if (const uint32_t rc = version(current); rc != kRegOk || current == kSchemaVersion) {
        return rc;
    }
    if (const uint32_t rc = Begin(); rc != kRegOk) {
        return rc;
    }
    uint32_t rc = version(current);
    if (rc == kRegOk && current == 0) {
        // Keys form a tree under the root (id 1); ids never return, so a handle to a
        // deleted key can never reach a newer one.
        rc = Exec(
            "CREATE TABLE keys("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " parent INTEGER NOT NULL,"
            " name TEXT NOT NULL,"
            " folded TEXT NOT NULL);"
            "CREATE UNIQUE INDEX keys_by_parent ON keys(parent, folded);"
            "CREATE TABLE vals("
            " key INTEGER NOT NULL,"
            " name TEXT NOT NULL,"
            " folded TEXT NOT NULL,"
            " type INTEGER NOT NULL,"
            " data BLOB NOT NULL,"
            " PRIMARY KEY(key, folded)) WITHOUT ROWID;"
            "INSERT INTO keys(id, parent, name, folded) VALUES(1, 0, 'HKEY_CURRENT_USER', '');"
            "PRAGMA user_version=1;");
    } else if (rc == kRegOk && current != kSchemaVersion) {
        rc = Fail(kRegCorrupt, "registry database " + path_ + " has unknown format version " +
                                   std::to_string(current));
    }
    if (rc != kRegOk) {
        Rollback();
        return rc;
    }
    return Commit();
}

// A cached statement in use; reset and unbound when it goes out of scope.
class Statement {
  public:
    Statement(Connection& c, const char* sql) : c_(c) { status_ = c.Prepare(sql, s_); }
    ~Statement() {
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    uint32_t Status() const { return status_; }
    Statement& Bind(int i, int64_t v) {
        Check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Statement& Bind(int i, std::string_view text) {
        Check(
            sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindBlob(int i, const void* data, size_t size) {
        // A null pointer would bind NULL, not an empty value.
        static const char kEmpty = 0;
        Check(sqlite3_bind_blob64(s_, i, size ? data : &kEmpty, size, SQLITE_TRANSIENT));
        return *this;
    }

    // kRegOk with row = true/false, or the failure.
    uint32_t Step(bool& row) {
        row = false;
        if (status_ != kRegOk) {
            return status_;
        }
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) {
            row = true;
            return kRegOk;
        }
        if (rc == SQLITE_DONE) {
            return kRegOk;
        }
        return status_ = c_.SqlError(rc);
    }
    uint32_t Run() {
        bool row;
        return Step(row);
    }

    int64_t Int(int column) const { return sqlite3_column_int64(s_, column); }
    std::string Text(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, column));
        return p ? std::string(p, sqlite3_column_bytes(s_, column)) : std::string();
    }
    std::string_view Blob(int column) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, column));
        return p ? std::string_view(p, sqlite3_column_bytes(s_, column)) : std::string_view();
    }

  private:
    void Check(int rc) {
        if (rc != SQLITE_OK && status_ == kRegOk) {
            status_ = c_.SqlError(rc);
        }
    }
    Connection& c_;
    sqlite3_stmt* s_ = nullptr;
    uint32_t status_ = kRegOk;
};

// One write operation as a unit, nested in the caller's transaction when there is one.
class WriteScope {
  public:
    explicit WriteScope(Connection& c) : c_(c) { status_ = c.Begin(); }
    ~WriteScope() {
        if (status_ == kRegOk && !done_) {
            c_.Rollback();
        }
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    uint32_t Status() const { return status_; }
    uint32_t Finish(uint32_t result) {
        if (status_ != kRegOk || done_) {
            return result;
        }
        done_ = true;
        if (result != kRegOk) {
            c_.Rollback();
            return result;
        }
        return c_.Commit();
    }

  private:
    Connection& c_;
    uint32_t status_;
    bool done_ = false;
};

size_t Utf16Length(std::string_view utf8) {
    return Utf8ToUtf16(utf8).size();
}

bool ValidName(std::string_view name, size_t maxLength) {
    return IsValidUtf8(name) && name.find('\0') == std::string_view::npos &&
           Utf16Length(name) <= maxLength;
}

uint32_t CheckValueName(std::string_view name) {
    return ValidName(name, kRegMaxValueNameLength)
               ? kRegOk
               : Fail(kRegInvalidParameter, "invalid value name");
}

// Splits a key path into its parts; a single trailing '\' is tolerated.
uint32_t SplitPath(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    if (path.empty()) {
        return kRegOk;
    }
    if (path.back() == '\\') {
        path.remove_suffix(1);
    }
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('\\', start);
        const std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || !ValidName(part, kRegMaxKeyNameLength)) {
            return Fail(kRegInvalidParameter,
                        "invalid key name in path \"" + std::string(path) + "\"");
        }
        parts.push_back(part);
        if (end == std::string_view::npos) {
            return kRegOk;
        }
        start = end + 1;
    }
}

std::string_view StripHive(std::string_view path) {
    for (std::string_view hive : {"HKEY_CURRENT_USER", "HKCU"}) {
        if (path.size() >= hive.size() && EqualsIgnoreCase(path.substr(0, hive.size()), hive) &&
            (path.size() == hive.size() || path[hive.size()] == '\\')) {
            path.remove_prefix(std::min(path.size(), hive.size() + 1));
            return path;
        }
    }
    return path;
}

uint32_t KeyAlive(Connection& c, int64_t id) {
    Statement s(c, "SELECT 1 FROM keys WHERE id = ?");
    bool row;
    if (const uint32_t rc = s.Bind(1, id).Step(row); rc != kRegOk) {
        return rc;
    }
    return row ? kRegOk : Fail(kRegKeyDeleted, "the key was deleted");
}

// Finds the child of parent named like part; kRegNotFound when there is none.
uint32_t FindChild(Connection& c, int64_t parent, std::string_view part, int64_t& id,
                   std::string& stored) {
    Statement s(c, "SELECT id, name FROM keys WHERE parent = ? AND folded = ?");
    bool row;
    if (const uint32_t rc = s.Bind(1, parent).Bind(2, FoldCase(part)).Step(row); rc != kRegOk) {
        return rc;
    }
    if (!row) {
        return Fail(kRegNotFound, "");
    }
    id = s.Int(0);
    stored = s.Text(1);
    return kRegOk;
}

std::string JoinPath(const std::string& base, const std::string& part) {
    return base.empty() ? part : base + "\\" + part;
}

}  // namespace

std::string RegistryDatabasePath() {
    if (const char* explicitPath = std::getenv("DASKEL_REGISTRY"); explicitPath && *explicitPath) {
        return explicitPath;
    }
    std::string config;
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        std::string homeDir = home && *home ? home : "";
        if (homeDir.empty()) {
            if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
                homeDir = pw->pw_dir;
            }
        }
        if (homeDir.empty()) {
            return {};
        }
        config = homeDir + "/.config";
    }
    return config + "/daskel/registry.db";
}

std::string RegistryLastErrorText() {
    return tLastError;
}

struct RegistryKey::Impl {
    std::string database;
    int64_t id = 0;
    std::string path;

    uint32_t Connect(bool create, Connection*& c) const {
        return Connection::Get(database, create, c);
    }
};

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;

bool RegistryKey::IsOpen() const {
    return impl_ != nullptr;
}

void RegistryKey::Close() {
    impl_.reset();
}

const std::string& RegistryKey::Path() const {
    static const std::string kNone;
    return impl_ ? impl_->path : kNone;
}

uint32_t RegistryKey::Open(std::string_view path, RegistryKey& out) {
    RegistryKey root;
    root.impl_ = std::make_unique<Impl>();
    root.impl_->database = RegistryDatabasePath();
    root.impl_->id = kRootId;
    return root.OpenSubKey(StripHive(path), out);
}

uint32_t RegistryKey::Create(std::string_view path, RegistryKey& out, bool* created) {
    RegistryKey root;
    root.impl_ = std::make_unique<Impl>();
    root.impl_->database = RegistryDatabasePath();
    root.impl_->id = kRootId;
    return root.CreateSubKey(StripHive(path), out, created);
}

uint32_t RegistryKey::OpenSubKey(std::string_view path, RegistryKey& out) const {
    tLastError.clear();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    std::vector<std::string_view> parts;
    if (const uint32_t rc = SplitPath(path, parts); rc != kRegOk) {
        return rc;
    }
    Connection* c = nullptr;
    if (const uint32_t rc = impl_->Connect(false, c); rc != kRegOk) {
        return rc;
    }
    if (const uint32_t rc = KeyAlive(*c, impl_->id); rc != kRegOk) {
        return rc;
    }
    auto result = std::make_unique<Impl>(*impl_);
    for (const auto part : parts) {
        std::string stored;
        if (const uint32_t rc = FindChild(*c, result->id, part, result->id, stored); rc != kRegOk) {
            return rc;
        }
        result->path = JoinPath(result->path, stored);
    }
    out.impl_ = std::move(result);
    return kRegOk;
}

uint32_t RegistryKey::CreateSubKey(std::string_view path, RegistryKey& out, bool* created) const {
    tLastError.clear();
    if (created) {
        *created = false;
    }
    if (!impl_) {
        return kRegInvalidHandle;
    }
    std::vector<std::string_view> parts;
    if (const uint32_t rc = SplitPath(path, parts); rc != kRegOk) {
        return rc;
    }
    Connection* c = nullptr;
    if (const uint32_t rc = impl_->Connect(true, c); rc != kRegOk) {
        return rc;
    }
    WriteScope scope(*c);
    if (scope.Status() != kRegOk) {
        return scope.Status();
    }
    auto result = std::make_unique<Impl>(*impl_);
    bool madeLast = false;
    auto create = [&]() -> uint32_t {
        if (const uint32_t rc = KeyAlive(*c, impl_->id); rc != kRegOk) {
            return rc;
        }
        for (const auto part : parts) {
            std::string stored;
            uint32_t rc = FindChild(*c, result->id, part, result->id, stored);
            madeLast = rc == kRegNotFound;
            if (madeLast) {
                Statement insert(*c, "INSERT INTO keys(parent, name, folded) VALUES(?, ?, ?)");
                rc = insert.Bind(1, result->id).Bind(2, part).Bind(3, FoldCase(part)).Run();
                result->id = sqlite3_last_insert_rowid(c->Db());
                stored = std::string(part);
            }
            if (rc != kRegOk) {
                return rc;
            }
            result->path = JoinPath(result->path, stored);
        }
        return kRegOk;
    };
    if (const uint32_t rc = scope.Finish(create()); rc != kRegOk) {
        return rc;
    }
    if (created) {
        *created = madeLast;
    }
    out.impl_ = std::move(result);
    return kRegOk;
}

uint32_t RegistryKey::QueryValue(std::string_view name, uint32_t* type, uint8_t* data,
                                 uint32_t* size) const {
    tLastError.clear();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    if (data && !size) {
        return kRegInvalidParameter;
    }
    if (const uint32_t rc = CheckValueName(name); rc != kRegOk) {
        return rc;
    }
    Connection* c = nullptr;
    if (const uint32_t rc = impl_->Connect(false, c); rc != kRegOk) {
        return rc;
    }
    Statement s(*c, "SELECT type, data FROM vals WHERE key = ? AND folded = ?");
    bool row;
    if (const uint32_t rc = s.Bind(1, impl_->id).Bind(2, FoldCase(name)).Step(row); rc != kRegOk) {
        return rc;
    }
    if (!row) {
        const uint32_t rc = KeyAlive(*c, impl_->id);
        return rc == kRegOk ? kRegNotFound : rc;
    }
    const std::string_view bytes = s.Blob(1);
    const auto needed = static_cast<uint32_t>(bytes.size());
    if (type) {
        *type = static_cast<uint32_t>(s.Int(0));
    }
    if (data && *size < needed) {
        *size = needed;
        return kRegMoreData;
    }
    if (data && needed) {
        std::memcpy(data, bytes.data(), needed);
    }
    if (size) {
        *size = needed;
    }
    return kRegOk;
}

uint32_t RegistryKey::QueryValue(std::string_view name, RegistryValue& out) const {
    tLastError.clear();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    if (const uint32_t rc = CheckValueName(name); rc != kRegOk) {
        return rc;
    }
    Connection* c = nullptr;
    if (const uint32_t rc = impl_->Connect(false, c); rc != kRegOk) {
        return rc;
    }
    Statement s(*c, "SELECT type, data FROM vals WHERE key = ? AND folded = ?");
    bool row;
    if (const uint32_t rc = s.Bind(1, impl_->id).Bind(2, FoldCase(name)).Step(row); rc != kRegOk) {
        return rc;
    }
    if (!row) {
        const uint32_t rc = KeyAlive(*c, impl_->id);
        return rc == kRegOk ? kRegNotFound : rc;
    }
    const std::string_view bytes = s.Blob(1);
    out.type = static_cast<uint32_t>(s.Int(0));
    out.data.assign(bytes.begin(), bytes.end());
    return kRegOk;
}

uint32_t RegistryKey::SetValue(std::string_view name, uint32_t type, const void* data,
                               uint32_t size) {
    tLastError.clear();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    if (!data && size) {
        return kRegInvalidParameter;
    }
    if (const uint32_t rc = CheckValueName(name); rc != kRegOk) {
        return rc;
    }
    Connection* c = nullptr;
    if (const uint32_t rc = impl_->Connect(true, c); rc != kRegOk) {
        return rc;
    }
    WriteScope scope(*c);
    if (scope.Status() != kRegOk) {
        return scope.Status();
    }
    uint32_t rc = KeyAlive(*c, impl_->id);
    if (rc == kRegOk) {
        // An existing value keeps the spelling of its name, as on the original platform.
        Statement s(*c,
                    "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?) "
                    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, "
                    "data = excluded.data");
        rc = s.Bind(1, impl_->id)
                 .Bind(2, name)
                 .Bind(3, FoldCase(name))
                 .Bind(4, static_cast<int64_t>(type))
                 .BindBlob(5, data, size)
                 .Run();
    }
    return scope.Finish(rc);
}

uint32_t RegistryKey::SetString(std::string_view name, std::string_view utf8, uint32_t type) {
    const auto bytes = EncodeRegString(utf8);
    return SetValue(name, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t RegistryKey::SetDword(std::string_view name, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return SetValue(name, REG_DWORD, bytes, sizeof bytes);
}

uint32_t RegistryKey::SetQword(std::string_view name, uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return SetValue(name, REG_QWORD, bytes, sizeof bytes);
}

uint32_t RegistryKey::SetMultiString(std::string_view name, const std::vector<std::string>& utf8) {
    const auto bytes = EncodeRegMultiString(utf8);
    return SetValue(name, REG_MULTI_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

namespace {

// Names of the key's subkeys or values in folded order; from index on, at most limit.
uint32_t ListNames(const std::string& database, int64_t id, bool subkeys, int64_t index,
                   int64_t limit, std::vector<std::string>& names) {
    names.clear();
    Connection* c = nullptr;
    if (const uint32_t rc = Connection::Get(database, false, c); rc != kRegOk) {
        return rc;
    }
    if (const uint32_t rc = KeyAlive(*c, id); rc != kRegOk) {
        return rc;
    }
    Statement s(*c, subkeys
                        ? "SELECT name FROM keys WHERE parent = ? ORDER BY folded LIMIT ? OFFSET ?"
                        : "SELECT name FROM vals WHERE key = ? ORDER BY folded LIMIT ? OFFSET ?");
    s.Bind(1, id).Bind(2, limit).Bind(3, index);
    for (;;) {
        bool row;
        if (const uint32_t rc = s.Step(row); rc != kRegOk) {
            names.clear();
            return rc;
        }
        if (!row) {
            return kRegOk;
        }
        names.push_back(s.Text(0));
    }
}

}  // namespace

uint32_t RegistryKey::EnumSubKey(uint32_t index, std::string& name) const {
    tLastError.clear();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    std::vector<std::string> names;
    if (const uint32_t rc = ListNames(impl_->database, impl_->id, true, index, 1, names);
        rc != kRegOk) {
        return rc;
    }
    if (names.empty()) {
        return kRegNoMoreItems;
    }
    name = std::move(names.front());
    return kRegOk;
}

uint32_t RegistryKey::EnumValue(uint32_t index, std::string& name) const {
    tLastError.clear();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    std::vector<std::string> names;
    if (const uint32_t rc = ListNames(impl_->database, impl_->id, false, index, 1, names);
        rc != kRegOk) {
        return rc;
    }
    if (names.empty()) {
        return kRegNoMoreItems;
    }
    name = std::move(names.front());
    return kRegOk;
}

uint32_t RegistryKey::SubKeyNames(std::vector<std::string>& names) const {
    tLastError.clear();
    names.clear();
    return impl_ ? ListNames(impl_->database, impl_->id, true, 0, -1, names) : kRegInvalidHandle;
}

uint32_t RegistryKey::ValueNames(std::vector<std::string>& names) const {
    tLastError.clear();
    names.clear();
    return impl_ ? ListNames(impl_->database, impl_->id, false, 0, -1, names) : kRegInvalidHandle;
}

uint32_t RegistryKey::DeleteValue(std::string_view name) {
    tLastError.clear();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    if (const uint32_t rc = CheckValueName(name); rc != kRegOk) {
        return rc;
    }
    Connection* c = nullptr;
    if (const uint32_t rc = impl_->Connect(false, c); rc != kRegOk) {
        return rc;
    }
    WriteScope scope(*c);
    if (scope.Status() != kRegOk) {
        return scope.Status();
    }
    uint32_t rc = KeyAlive(*c, impl_->id);
    if (rc == kRegOk) {
        Statement s(*c, "DELETE FROM vals WHERE key = ? AND folded = ?");
        rc = s.Bind(1, impl_->id).Bind(2, FoldCase(name)).Run();
        if (rc == kRegOk && sqlite3_changes(c->Db()) == 0) {
            rc = kRegNotFound;
        }
    }
    return scope.Finish(rc);
}

uint32_t RegistryKey::DeleteSubKeyTree(std::string_view path) {
    tLastError.clear();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    std::vector<std::string_view> parts;
    if (const uint32_t rc = SplitPath(path, parts); rc != kRegOk) {
        return rc;
    }
    if (parts.empty()) {
        return Fail(kRegInvalidParameter, "no subkey named to delete");
    }
    Connection* c = nullptr;
    if (const uint32_t rc = impl_->Connect(false, c); rc != kRegOk) {
        return rc;
    }
    WriteScope scope(*c);
    if (scope.Status() != kRegOk) {
        return scope.Status();
    }
    auto erase = [&]() -> uint32_t {
        if (const uint32_t rc = KeyAlive(*c, impl_->id); rc != kRegOk) {
            return rc;
        }
        int64_t id = impl_->id;
        for (const auto part : parts) {
            std::string stored;
            if (const uint32_t rc = FindChild(*c, id, part, id, stored); rc != kRegOk) {
                return rc;
            }
        }
        Statement values(*c,
                         "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL "
                         "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
                         "DELETE FROM vals WHERE key IN sub");
        if (const uint32_t rc = values.Bind(1, id).Run(); rc != kRegOk) {
            return rc;
        }
        Statement keys(*c,
                       "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL "
                       "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
                       "DELETE FROM keys WHERE id IN sub");
        return keys.Bind(1, id).Run();
    };
    return scope.Finish(erase());
}

RegistryTransaction::RegistryTransaction() : database_(RegistryDatabasePath()) {
    tLastError.clear();
    Connection* c = nullptr;
    status_ = Connection::Get(database_, true, c);
    if (status_ == kRegOk) {
        status_ = c->Begin();
    }
}

RegistryTransaction::~RegistryTransaction() {
    if (status_ == kRegOk && !done_) {
        if (Connection* c = Connection::Find(database_)) {
            c->Rollback();
        }
    }
}

uint32_t RegistryTransaction::Status() const {
    return status_;
}

uint32_t RegistryTransaction::Commit() {
    if (status_ != kRegOk) {
        return status_;
    }
    if (done_) {
        return kRegInvalidParameter;
    }
    done_ = true;
    Connection* c = Connection::Find(database_);
    return c ? c->Commit() : kRegInternalError;
}

std::vector<uint8_t> EncodeRegString(std::string_view utf8) {
    const std::u16string text = Utf8ToUtf16(utf8);
    std::vector<uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> EncodeRegMultiString(const std::vector<std::string>& utf8) {
    std::vector<uint8_t> bytes;
    for (const auto& item : utf8) {
        const auto encoded = EncodeRegString(item);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

}  // namespace daskel::platform
