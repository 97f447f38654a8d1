// The monitor's registry: the handler's root key (only `LogPath` is read), and its own key
// with the polling period, the window rectangle and one subkey of acknowledged ranges per
// profile. Every reader and writer reports its own failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "monitor/core/RecordStore.h"
#include "monitor/core/Reports.h"
#include "platform/Registry.h"

namespace daskel::monitor {

inline constexpr std::string_view kRootKeyPath = "SOFTWARE\\KORRIND\\zorptray";
inline constexpr std::string_view kMonitorKeyPath = "SOFTWARE\\KORRIND\\zorptraymonitor";
inline constexpr std::string_view kLogPathValue = "LogPath";
inline constexpr std::string_view kMonitorTimeoutValue = "Monitor timeout";

// Seconds between scans: 5 when missing or 0, never more than a day.
inline constexpr uint32_t kDefaultMonitorTimeout = 5;
inline constexpr uint32_t kMaxMonitorTimeout = 86400;
uint32_t UsableMonitorTimeout(uint32_t stored);

// Longest string value read or written, in UTF-16 units without the terminator.
inline constexpr size_t kMaxRegStringChars = 4095;

// "HKEY_CURRENT_USER\" + path, as reports name keys.
std::string FullKeyPath(std::string_view path);

// 1 when the value was read (or defaulted: missing, or of another type that fits four bytes),
// 0 after a reported failure (value unchanged).
int ReadRegDword(const platform::RegistryKey& key, std::string_view name, uint32_t& value,
                 Owner owner, uint32_t defaultValue);
int WriteRegDword(platform::RegistryKey& key, std::string_view name, uint32_t value, Owner owner);
// A string value (REG_SZ or REG_EXPAND_SZ, not expanded). Missing, empty, of another type,
// or malformed (odd size, no terminator) reads as the empty text; longer than
// kMaxRegStringChars or unreadable: reported (flags as ReportError's), 0, text unchanged.
int ReadRegString(const platform::RegistryKey& key, std::string_view name, std::string& text,
                  Owner owner, uint32_t flags = 0);
int WriteRegString(platform::RegistryKey& key, std::string_view name, const std::string& text,
                   Owner owner);

// Opens the monitor key, or creates it when `create`; reports a failure.
uint32_t OpenMonitorKey(platform::RegistryKey& key, Owner owner, bool create);

// A profile's subkey: first_oper, last_oper, first_error and last_error (time texts), and
// beside each the place of its row in the logs (first_oper_position, ...).
struct ProfileRanges {
    AcknowledgedRange operations;
    AcknowledgedRange errors;
    bool operator==(const ProfileRanges&) const = default;
};

enum class RestoreResult { Restored, NoSubkey, Failed };
// Reads the profile's subkey; Failed after a reported failure to open it.
RestoreResult ReadProfileRanges(const std::string& profile, ProfileRanges& ranges, Owner owner);
// Creates or opens the profile's subkey and writes the four values; false when the subkey
// could not be had (reported).
bool WriteProfileRanges(const std::string& profile, const ProfileRanges& ranges, Owner owner);
// Deletes every profile subkey of the monitor key; the key's own values stay.
void DeleteAcknowledgedRanges(Owner owner);

// The main window's rectangle; restored only when top and left are both non-zero.
struct WindowRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};
void ReadWindowRect(const platform::RegistryKey& key, WindowRect& rect);
void WriteWindowRect(platform::RegistryKey& key, const WindowRect& rect, Owner owner);

}  // namespace daskel::monitor
