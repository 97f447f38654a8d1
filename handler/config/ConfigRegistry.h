// The handler's access to the configuration store: one process-wide current key and typed
// readers and writers with the store's size and type rules. Readers report their own
// failures through ReportError and fall back to the caller's default where the rules say so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handler/log/MessageBox.h"
#include "handler/log/Messages.h"
#include "platform/Registry.h"

namespace daskel::handler {

// Longest string value in characters, without its terminating zero.
inline constexpr size_t kMaxRegStringChars = 4095;
// Most numbered values a count may announce: a larger one would make the reader ask for
// that many values, for minutes or hours, before anyone could stop it.
inline constexpr uint32_t kMaxValueCount = 10000;

// Key paths are relative to HKEY_CURRENT_USER. On success the new key becomes current
// (the previous one is closed); on failure the previous key stays current.
uint32_t OpenConfigKey(std::string_view path);
uint32_t CreateConfigKey(std::string_view path);
uint32_t CloseConfigKey();
// The current key (closed when there is none), for enumeration and transactions.
platform::RegistryKey& CurrentConfigKey();

// Why the store's last call on this thread failed, when the code alone does not say it (a
// database refused for its owner or mode, an SQLite failure), ready for a record; else "".
std::string ConfigStoreErrorDetail();

// The store's file as this process finds it, ready for a message (a text saying there is
// none when the account has no home to find it in).
std::string ConfigStoreName();
// A missing key's next step: the text `guidance` (one of the Store... messages) filled with
// the store's file.
std::string MissingKeyGuidance(MessageId guidance);

// The names of the crypto library's CS profiles in the store, in the order of their keys;
// empty when it holds none or cannot be read. The current key stays as it was.
std::vector<std::string> StoreCsProfileNames();

// Names of the current key's subkeys in enumeration order; 0 or the store's error.
uint32_t EnumConfigSubKeys(std::vector<std::string>& names);

// 1 when the value or the default was stored, 0 after a reported error (out unchanged).
int ReadRegDword(std::string_view name, int32_t& out, WindowHandle owner, uint32_t flags,
                 int32_t defaultValue);
int ReadRegDword(std::string_view name, uint32_t& out, WindowHandle owner, uint32_t flags,
                 uint32_t defaultValue);
int ReadRegString(std::string_view name, std::string& out, WindowHandle owner,
                  std::string_view defaultValue);
// A count of numbered values (masks, recipients, signers) as ReadRegDword reads it; a
// count above kMaxValueCount is reported like a value of the wrong kind, out unchanged.
int ReadRegCount(std::string_view name, int32_t& out, WindowHandle owner, uint32_t flags);

// 1 with the list (a missing value is an empty list), or 0 after a reported error with an
// empty list. A list ends at its first empty entry.
int ReadRegStringList(std::string_view name, std::vector<std::string>& out);
int ReadRegIntList(std::string_view name, std::vector<int32_t>& out);
int ReadRegStringArray(std::string_view name, std::vector<std::string>& out);

// 1, or 0 after a reported error.
int WriteRegDword(std::string_view name, uint32_t value, WindowHandle owner);
int WriteRegStringArray(std::string_view name, const std::vector<std::string>& values,
                        WindowHandle owner);
// A REG_SZ value; a text longer than kMaxRegStringChars is refused (87), since no reader
// could read it back.
int WriteRegString(std::string_view name, std::string_view text, WindowHandle owner);
// A REG_MULTI_SZ of the decimal numbers.
int WriteRegIntList(std::string_view name, const std::vector<int32_t>& values, WindowHandle owner);
// A REG_MULTI_SZ in which an empty entry is stored as "0", so that a reader (which stops at
// the first empty entry) keeps the later entries at their positions.
int WriteRegStringList(std::string_view name, const std::vector<std::string>& values,
                       WindowHandle owner);

// Deletes the current key's subkey and everything below it: 0, 2 when it does not exist, or
// the store's error.
uint32_t DeleteConfigSubtree(std::string_view name);

// The raw REG_MULTI_SZ form the writer stores: each string and its zero, then one more
// zero; an empty array is a single zero.
std::vector<uint8_t> MultiStringBytes(const std::vector<std::string>& values);
// The decimal conversion the list reader applies: leading blanks, a sign, leading digits;
// 0 without digits; clamped to 32 bits.
int32_t DecimalPrefix(std::string_view text);

}  // namespace daskel::handler
