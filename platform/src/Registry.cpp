#include "platform/Registry.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "RegistryDatabase.h"
#include "platform/Unicode.h"

namespace daskel::platform {

using regdb::Connection;
using regdb::Fail;
using regdb::kRootId;
using regdb::Statement;
using regdb::WriteScope;

namespace {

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
    return regdb::LastError();
}

struct RegistryKey::Impl {
    std::string database;
    int64_t id = 0;
    std::string path;

    uint32_t Connect(bool create, Connection*& c) const {
        return Connection::Get(database, create, c);
    }

    // Runs `write` on this thread's connection inside a write scope once the key is known to
    // still exist; the scope commits or rolls back by the result.
    template <typename Write>
    uint32_t WriteToKey(bool create, Write&& write) const {
        Connection* c = nullptr;
        if (const uint32_t rc = Connect(create, c); rc != kRegOk) {
            return rc;
        }
        WriteScope scope(*c);
        if (scope.Status() != kRegOk) {
            return scope.Status();
        }
        uint32_t rc = KeyAlive(*c, id);
        if (rc == kRegOk) {
            rc = write(*c);
        }
        return scope.Finish(rc);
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
    regdb::ClearLastError();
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
    regdb::ClearLastError();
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
    regdb::ClearLastError();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    if (data && !size) {
        return kRegInvalidParameter;
    }
    RegistryValue value;
    if (const uint32_t rc = QueryValue(name, value); rc != kRegOk) {
        return rc;
    }
    const auto needed = static_cast<uint32_t>(value.data.size());
    if (type) {
        *type = value.type;
    }
    if (data && *size < needed) {
        *size = needed;
        return kRegMoreData;
    }
    if (data && needed) {
        std::memcpy(data, value.data.data(), needed);
    }
    if (size) {
        *size = needed;
    }
    return kRegOk;
}

uint32_t RegistryKey::QueryValue(std::string_view name, RegistryValue& out) const {
    regdb::ClearLastError();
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
    regdb::ClearLastError();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    if (!data && size) {
        return kRegInvalidParameter;
    }
    if (const uint32_t rc = CheckValueName(name); rc != kRegOk) {
        return rc;
    }
    return impl_->WriteToKey(true, [&](Connection& c) {
        // An existing value keeps the spelling of its name, as on the original platform.
        Statement s(c,
                    "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?) "
                    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, "
                    "data = excluded.data");
        return s.Bind(1, impl_->id)
            .Bind(2, name)
            .Bind(3, FoldCase(name))
            .Bind(4, static_cast<int64_t>(type))
            .BindBlob(5, data, size)
            .Run();
    });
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

// The index-th name of ListNames; kRegNoMoreItems past the end.
uint32_t EnumName(const std::string& database, int64_t id, bool subkeys, uint32_t index,
                  std::string& name) {
    std::vector<std::string> names;
    if (const uint32_t rc = ListNames(database, id, subkeys, index, 1, names); rc != kRegOk) {
        return rc;
    }
    if (names.empty()) {
        return kRegNoMoreItems;
    }
    name = std::move(names.front());
    return kRegOk;
}

}  // namespace

uint32_t RegistryKey::EnumSubKey(uint32_t index, std::string& name) const {
    regdb::ClearLastError();
    return impl_ ? EnumName(impl_->database, impl_->id, true, index, name) : kRegInvalidHandle;
}

uint32_t RegistryKey::EnumValue(uint32_t index, std::string& name) const {
    regdb::ClearLastError();
    return impl_ ? EnumName(impl_->database, impl_->id, false, index, name) : kRegInvalidHandle;
}

uint32_t RegistryKey::SubKeyNames(std::vector<std::string>& names) const {
    regdb::ClearLastError();
    names.clear();
    return impl_ ? ListNames(impl_->database, impl_->id, true, 0, -1, names) : kRegInvalidHandle;
}

uint32_t RegistryKey::ValueNames(std::vector<std::string>& names) const {
    regdb::ClearLastError();
    names.clear();
    return impl_ ? ListNames(impl_->database, impl_->id, false, 0, -1, names) : kRegInvalidHandle;
}

uint32_t RegistryKey::DeleteValue(std::string_view name) {
    regdb::ClearLastError();
    if (!impl_) {
        return kRegInvalidHandle;
    }
    if (const uint32_t rc = CheckValueName(name); rc != kRegOk) {
        return rc;
    }
    return impl_->WriteToKey(false, [&](Connection& c) {
        Statement s(c, "DELETE FROM vals WHERE key = ? AND folded = ?");
        uint32_t rc = s.Bind(1, impl_->id).Bind(2, FoldCase(name)).Run();
        if (rc == kRegOk && sqlite3_changes(c.Db()) == 0) {
            rc = kRegNotFound;
        }
        return rc;
    });
}

uint32_t RegistryKey::DeleteSubKeyTree(std::string_view path) {
    regdb::ClearLastError();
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
    return impl_->WriteToKey(false, [&](Connection& c) -> uint32_t {
        int64_t id = impl_->id;
        for (const auto part : parts) {
            std::string stored;
            if (const uint32_t rc = FindChild(c, id, part, id, stored); rc != kRegOk) {
                return rc;
            }
        }
        Statement values(c,
                         "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL "
                         "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
                         "DELETE FROM vals WHERE key IN sub");
        if (const uint32_t rc = values.Bind(1, id).Run(); rc != kRegOk) {
            return rc;
        }
        Statement keys(c,
                       "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL "
                       "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
                       "DELETE FROM keys WHERE id IN sub");
        return keys.Bind(1, id).Run();
    });
}

RegistryTransaction::RegistryTransaction() : database_(RegistryDatabasePath()) {
    regdb::ClearLastError();
    Connection* c = nullptr;
    status_ = Connection::Get(database_, true, c);
    if (status_ == kRegOk) {
        status_ = c->Begin();
        if (status_ != kRegOk) {
            c->Block(status_);
            blocked_ = true;
        }
    }
}

RegistryTransaction::~RegistryTransaction() {
    Connection* c = Connection::Find(database_);
    if (!c) {
        return;
    }
    if (blocked_) {
        c->Unblock();
    } else if (status_ == kRegOk && !done_) {
        c->Rollback();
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
