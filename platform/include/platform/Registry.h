// The configuration store: keys and typed values under HKEY_CURRENT_USER with the
// semantics the programs were written against (case-insensitive names, raw value bytes,
// Windows result codes), kept in one SQLite database per user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RegistryCodes.h"

namespace daskel::platform {

// Value types, numbered as the programs store and compare them.
enum RegType : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

// Longest key name part and value name, in UTF-16 units, as the programs' platform allows.
inline constexpr size_t kRegMaxKeyNameLength = 255;
inline constexpr size_t kRegMaxValueNameLength = 16383;

struct RegistryValue {
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;  // raw bytes; strings are UTF-16LE with their terminator
};

// Location of the database: $DASKEL_REGISTRY, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/daskel/registry.db.
std::string RegistryDatabasePath();

// Why the last call of this thread failed, for codes that need more than their number
// (a refused database, an SQLite failure); empty after a plain "not found".
std::string RegistryLastErrorText();

// An open key. Paths are relative to HKEY_CURRENT_USER, components separated by '\',
// names UTF-8; a leading "HKEY_CURRENT_USER\" (or "HKCU\") is accepted and dropped.
// Names compare with Unicode case folding and keep the spelling they were created with.
// The value name "" is the key's default value. A key name part must be valid UTF-8,
// non-empty, without NUL and at most kRegMaxKeyNameLength long (else
// kRegInvalidParameter). Operations on a key that another handle deleted fail with
// kRegKeyDeleted. Each thread uses its own database connection, so a handle may move
// between threads, and a transaction covers the writes of the thread that opened it.
class RegistryKey {
  public:
    RegistryKey();
    ~RegistryKey();
    RegistryKey(RegistryKey&&) noexcept;
    RegistryKey& operator=(RegistryKey&&) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Top-level opens below HKEY_CURRENT_USER; "" is HKEY_CURRENT_USER itself. Open never
    // creates the database: without one every key is missing (kRegNotFound).
    static uint32_t Open(std::string_view path, RegistryKey& out);
    static uint32_t Create(std::string_view path, RegistryKey& out, bool* created = nullptr);

    uint32_t OpenSubKey(std::string_view path, RegistryKey& out) const;
    uint32_t CreateSubKey(std::string_view path, RegistryKey& out, bool* created = nullptr) const;

    bool IsOpen() const;
    void Close();
    const std::string& Path() const;  // as stored (original case)

    // Windows semantics: data == nullptr asks for the size; a buffer smaller than the
    // value gives kRegMoreData with *size set to the size needed. type may be nullptr.
    uint32_t QueryValue(std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const;
    uint32_t QueryValue(std::string_view name, RegistryValue& out) const;
    uint32_t SetValue(std::string_view name, uint32_t type, const void* data, uint32_t size);

    // Convenience writers in the stored raw form.
    uint32_t SetString(std::string_view name, std::string_view utf8, uint32_t type = REG_SZ);
    uint32_t SetDword(std::string_view name, uint32_t value);
    uint32_t SetQword(std::string_view name, uint64_t value);
    uint32_t SetMultiString(std::string_view name, const std::vector<std::string>& utf8);

    // Enumeration sorted by case-folded name; kRegNoMoreItems past the end.
    uint32_t EnumSubKey(uint32_t index, std::string& name) const;
    uint32_t EnumValue(uint32_t index, std::string& name) const;
    uint32_t SubKeyNames(std::vector<std::string>& names) const;
    uint32_t ValueNames(std::vector<std::string>& names) const;

    uint32_t DeleteValue(std::string_view name);
    // The subkey and all below it; an empty path is refused (kRegInvalidParameter).
    uint32_t DeleteSubKeyTree(std::string_view path);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// All writes of this thread between construction and Commit() land together or not at
// all; destruction without Commit() rolls back. Nested transactions join the outer one:
// their writes land only with it, and a nested one dropped without Commit() undoes its
// own writes. Construction waits for other writers (busy timeout) and creates the
// database when it does not exist yet. When it cannot begin (Status() is not kRegOk),
// the thread's writes fail with that status until the transaction is destroyed, so that
// nothing meant to land together lands piecemeal.
class RegistryTransaction {
  public:
    RegistryTransaction();
    ~RegistryTransaction();
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;
    uint32_t Status() const;  // result of BEGIN
    uint32_t Commit();

  private:
    uint32_t status_ = 0;
    bool done_ = false;
    bool blocked_ = false;  // writes refused until this transaction ends
    std::string database_;
};

// Raw-form helpers shared by every reader of string values.
std::vector<uint8_t> EncodeRegString(std::string_view utf8);  // UTF-16LE + terminator
std::vector<uint8_t> EncodeRegMultiString(const std::vector<std::string>& utf8);

}  // namespace daskel::platform
