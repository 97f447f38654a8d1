#include "RegistryDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace daskel::platform::regdb {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kSchemaVersion = 1;

thread_local std::string tLastError;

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

thread_local std::vector<std::unique_ptr<Connection>> tConnections;

}  // namespace

uint32_t Fail(uint32_t code, std::string text) {
    tLastError = std::move(text);
    return code;
}

void ClearLastError() {
    tLastError.clear();
}

const std::string& LastError() {
    return tLastError;
}

Connection::Connection(std::string path) : path_(std::move(path)), pid_(getpid()) {}

Connection::~Connection() {
    if (pid_ != getpid()) {
        // Inherited through fork: the parent still owns the file's locks and state.
        for (auto& entry : statements_) {
            static_cast<void>(entry.second.release());
        }
        static_cast<void>(db_.release());
    }
}

bool Connection::SameFile() const {
    struct stat st {};
    return stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

// A file removed or replaced behind our back is a different database; a transaction in
// progress keeps its connection whatever happens to the name.
bool Connection::Reusable() const {
    return pid_ == getpid() && (depth_ > 0 || blocked_ > 0 || SameFile());
}

Connection* Connection::Find(const std::string& path) {
    for (auto& c : tConnections) {
        if (c->path_ == path && c->pid_ == getpid()) {
            return c.get();
        }
    }
    return nullptr;
}

uint32_t Connection::Get(const std::string& path, bool create, Connection*& out) {
    if (Connection* c = Find(path); c && c->Reusable()) {
        out = c;
        return kRegOk;
    }
    // Also drops connections to files that are gone (a test's folder, a replaced file),
    // which would otherwise hold descriptors for nothing.
    std::erase_if(tConnections, [](const auto& c) { return !c->Reusable(); });
    std::unique_ptr<Connection> fresh;
    if (const uint32_t rc = Open(path, create, fresh); rc != kRegOk) {
        return rc;
    }
    out = fresh.get();
    tConnections.push_back(std::move(fresh));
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

    auto c = std::make_unique<Connection>(path);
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
    if (const uint32_t crc = c->Configure(); crc != kRegOk) {
        return crc;
    }
    out = std::move(c);
    return kRegOk;
}

uint32_t Connection::Configure() {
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
    uint32_t rc = version(current);  // another process may have been first
    if (rc == kRegOk && current == 0) {
        // Keys form a tree under the root; ids never return, so a handle to a deleted
        // key can never reach a newer one.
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

uint32_t Connection::SqlError(int rc) {
    return Fail(CodeFromSqlite(rc), "registry database " + path_ + ": " + sqlite3_errmsg(Db()));
}

uint32_t Connection::Prepare(const char* sql, sqlite3_stmt*& out) {
    auto& slot = statements_[sql];
    if (!slot) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v3(Db(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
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

uint32_t Connection::Exec(const char* sql) {
    const int rc = sqlite3_exec(Db(), sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? kRegOk : SqlError(rc);
}

// The outermost level takes the write lock at once: a deferred transaction that read
// first could not upgrade once another writer went ahead in WAL mode.
uint32_t Connection::Begin() {
    const uint32_t rc = depth_ == 0 ? Exec("BEGIN IMMEDIATE")
                                    : Exec(("SAVEPOINT level" + std::to_string(depth_)).c_str());
    if (rc == kRegOk) {
        ++depth_;
    }
    return rc;
}

uint32_t Connection::Commit() {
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

void Connection::Rollback() {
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

Statement::~Statement() {
    if (s_) {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
}

Statement& Statement::Bind(int i, int64_t v) {
    Check(sqlite3_bind_int64(s_, i, v));
    return *this;
}

Statement& Statement::Bind(int i, std::string_view text) {
    Check(sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::BindBlob(int i, const void* data, size_t size) {
    // A null pointer would bind NULL, not an empty value.
    static const char kEmpty = 0;
    Check(sqlite3_bind_blob64(s_, i, size ? data : &kEmpty, size, SQLITE_TRANSIENT));
    return *this;
}

uint32_t Statement::Step(bool& row) {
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

std::string Statement::Text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, column));
    return p ? std::string(p, sqlite3_column_bytes(s_, column)) : std::string();
}

std::string_view Statement::Blob(int column) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, column));
    return p ? std::string_view(p, sqlite3_column_bytes(s_, column)) : std::string_view();
}

void Statement::Check(int rc) {
    if (rc != SQLITE_OK && status_ == kRegOk) {
        status_ = c_.SqlError(rc);
    }
}

WriteScope::WriteScope(Connection& c) : c_(c) {
    status_ = c.BlockedStatus();
    if (status_ != kRegOk) {
        Fail(status_, "the enclosing registry transaction could not begin");
        return;
    }
    status_ = c.Begin();
}

WriteScope::~WriteScope() {
    if (status_ == kRegOk && !done_) {
        c_.Rollback();
    }
}

uint32_t WriteScope::Finish(uint32_t result) {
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

}  // namespace daskel::platform::regdb
