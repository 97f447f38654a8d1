// The registry's SQLite side: one connection per thread and database file, cached
// statements, nested write scopes and the checks that keep the file private.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/RegistryCodes.h"

namespace daskel::platform::regdb {

inline constexpr int64_t kRootId = 1;  // HKEY_CURRENT_USER

// Records why this thread's last call failed (RegistryLastErrorText) and returns code.
uint32_t Fail(uint32_t code, std::string text);
void ClearLastError();
const std::string& LastError();

struct SqliteClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using DatabasePtr = std::unique_ptr<sqlite3, SqliteClose>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

class Connection {
  public:
    // This thread's connection to the database at path. Without create, a missing file
    // gives kRegNotFound and is not created.
    static uint32_t Get(const std::string& path, bool create, Connection*& out);
    // This thread's open connection to path, if any.
    static Connection* Find(const std::string& path);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* Db() const { return db_.get(); }
    uint32_t SqlError(int rc);
    uint32_t Prepare(const char* sql, sqlite3_stmt*& out);
    uint32_t Exec(const char* sql);

    // Transaction levels: the outermost is a transaction, inner ones savepoints.
    uint32_t Begin();
    uint32_t Commit();
    void Rollback();

    // While a transaction of this thread failed to begin, writes must not land one by
    // one as if there were none.
    void Block(uint32_t status) {
        ++blocked_;
        blockedStatus_ = status;
    }
    void Unblock() { --blocked_; }
    uint32_t BlockedStatus() const { return blocked_ > 0 ? blockedStatus_ : kRegOk; }

    // Use Get(); public only for make_unique.
    explicit Connection(std::string path);

  private:
    static uint32_t Open(const std::string& path, bool create, std::unique_ptr<Connection>& out);
    uint32_t Configure();
    uint32_t SetWalMode();
    uint32_t EnsureSchema();
    bool SameFile() const;
    bool Reusable() const;

    std::string path_;
    pid_t pid_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int depth_ = 0;
    int blocked_ = 0;
    uint32_t blockedStatus_ = kRegOk;
    DatabasePtr db_;
    std::map<std::string, StatementPtr, std::less<>> statements_;  // finalized before db_ closes
};

// A cached statement in use; reset and unbound when it goes out of scope. A failure to
// prepare or bind shows in Step().
class Statement {
  public:
    Statement(Connection& c, const char* sql) : c_(c) { status_ = c.Prepare(sql, s_); }
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int i, int64_t v);
    Statement& Bind(int i, std::string_view text);
    Statement& BindBlob(int i, const void* data, size_t size);

    // kRegOk with row set when a row is there, or the failure.
    uint32_t Step(bool& row);
    uint32_t Run() {
        bool row;
        return Step(row);
    }

    int64_t Int(int column) const { return sqlite3_column_int64(s_, column); }
    std::string Text(int column) const;
    std::string_view Blob(int column) const;

  private:
    void Check(int rc);

    Connection& c_;
    sqlite3_stmt* s_ = nullptr;
    uint32_t status_ = kRegOk;
};

// One write operation as a unit, nested in the caller's transaction when there is one;
// rolled back unless finished with success.
class WriteScope {
  public:
    explicit WriteScope(Connection& c);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    uint32_t Status() const { return status_; }
    uint32_t Finish(uint32_t result);

  private:
    Connection& c_;
    uint32_t status_;
    bool done_ = false;
};

}  // namespace daskel::platform::regdb
