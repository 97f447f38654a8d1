/*
 * Moves the monitor's settings between the registry and plain values: integers, strings, a
 * profile's acknowledged ranges and the window rectangle. The typed read and write helpers do the
 * work for one value, and the profile and window functions call them once per value on a key that
 * is already open. A failure is reported at the spot where it is noticed, so callers get only a
 * result to decide whether to go on. A missing value is not a failure: it becomes a default or an
 * empty text. Nothing is kept between calls.
 */
#include "monitor/core/MonitorRegistry.h"

#include <vector>

#include "monitor/core/MonitorTexts.h"
#include "platform/Unicode.h"

namespace daskel::monitor {

namespace {

using platform::RegistryKey;

constexpr std::string_view kFirstOper = "first_oper";
constexpr std::string_view kLastOper = "last_oper";
constexpr std::string_view kFirstError = "first_error";
constexpr std::string_view kLastError = "last_error";
// Where those rows begin in the logs: the time alone cannot tell a record acknowledged from a
// later one of the same second.
constexpr std::string_view kFirstOperPosition = "first_oper_position";
constexpr std::string_view kLastOperPosition = "last_oper_position";
constexpr std::string_view kFirstErrorPosition = "first_error_position";
constexpr std::string_view kLastErrorPosition = "last_error_position";
// Both rectangle functions index this list in step with a local array, so the order top, bottom,
// left, right must match theirs. It differs from the field order of WindowRect.
constexpr std::string_view kWindowValues[] = {"Window_top", "Window_bottom", "Window_left",
                                              "Window_right"};

// Takes the path without its hive, as RegistryKey does, and adds the hive only for the message.
void ReportKey(Owner owner, uint32_t code, std::string_view path, uint32_t flags = 0) {
    ReportError(owner, flags, code, Text(TextId::CreateOpenRegisterKey, FullKeyPath(path)));
}

// The profile name is the last part of the path: "p1" gives SOFTWARE\KORRIND\zorptraymonitor\p1.
std::string ProfileKeyPath(const std::string& profile) {
    return std::string(kMonitorKeyPath) + "\\" + profile;
}

}  // namespace

// Brings any stored number into 1 to 86400: 0 gives 5, 30 stays 30, 100000 gives 86400. The worker
// passes the stored value through here before it builds its period, so a zero cannot make it scan
// without a pause.
uint32_t UsableMonitorTimeout(uint32_t stored) {
    if (stored == 0) {
        return kDefaultMonitorTimeout;
    }
    return stored > kMaxMonitorTimeout ? kMaxMonitorTimeout : stored;
}

std::string FullKeyPath(std::string_view path) {
    return "HKEY_CURRENT_USER\\" + std::string(path);
}

int ReadRegDword(const RegistryKey& key, std::string_view name, uint32_t& value, Owner owner,
                 uint32_t defaultValue) {
    uint8_t data[4] = {};
    uint32_t type = 0;
    // Goes in as the room in the buffer and comes back as the length of the stored value, which
    // the type check below relies on.
    uint32_t size = sizeof data;
    const uint32_t rc = key.QueryValue(name, &type, data, &size);
    if (rc == platform::kRegNotFound) {
        value = defaultValue;
        return 1;
    }
    // The value is left alone here, so what the caller put in beforehand stands. ReadWindowRect
    // starts from zeros and the worker from its default timeout for this reason.
    if (rc != platform::kRegOk) {
        ReportError(owner, 0, rc, Text(TextId::ReadingIntegerValue, std::string(name)));
        return 0;
    }
    if (type == platform::REG_DWORD && size == sizeof data) {
        // The lowest byte comes first: 10 27 00 00 in hex gives 0x2710, which is 10000. The top
        // byte is made unsigned before the shift, because as an int a byte of 0x80 or more would
        // reach the sign bit.
        value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    } else {
        value = defaultValue;
    }
    return 1;
}

int WriteRegDword(RegistryKey& key, std::string_view name, uint32_t value, Owner owner) {
    const uint32_t rc = key.SetDword(name, value);
    if (rc != platform::kRegOk) {
        ReportError(owner, 0, rc, Text(TextId::WritingIntegerValue, std::string(name)));
        return 0;
    }
    return 1;
}

int ReadRegString(const RegistryKey& key, std::string_view name, std::string& text, Owner owner,
                  uint32_t flags) {
    // 4095 units and the terminator at two bytes each make 8192 bytes.
    std::vector<uint8_t> data((kMaxRegStringChars + 1) * 2);
    uint32_t type = 0;
    auto size = static_cast<uint32_t>(data.size());
    const uint32_t rc = key.QueryValue(name, &type, data.data(), &size);
    if (rc == platform::kRegNotFound) {
        text.clear();
        return 1;
    }
    if (rc != platform::kRegOk) {
        ReportError(owner, flags, rc, Text(TextId::ReadingStringValue, std::string(name)));
        return 0;
    }
    const bool stringType = type == platform::REG_SZ || type == platform::REG_EXPAND_SZ;
    // The size tests must stay in front: with a size of 0 or 1, data[size - 2] would index outside
    // the buffer.
    if (!stringType || size < 2 || size % 2 != 0 || data[size - 2] != 0 || data[size - 1] != 0) {
        text.clear();
        return 1;
    }
    std::u16string units;
    // Stops at the first zero unit, so text behind an embedded zero is dropped. For example, 41 00
    // 42 00 00 00 gives "AB".
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        units += unit;
    }
    // Converted as a whole, because a character outside the basic plane takes two units that must
    // stay together.
    text = platform::Utf16ToUtf8(units);
    return 1;
}

int WriteRegString(RegistryKey& key, std::string_view name, const std::string& text, Owner owner) {
    const uint32_t rc = key.SetString(name, text);
    if (rc != platform::kRegOk) {
        ReportError(owner, 0, rc, Text(TextId::WritingStringValue, std::string(name)));
        return 0;
    }
    return 1;
}

// With create false a missing key is reported like any other failure, unlike a profile's missing
// subkey in ReadProfileRanges.
uint32_t OpenMonitorKey(RegistryKey& key, Owner owner, bool create) {
    const uint32_t rc = create ? RegistryKey::Create(kMonitorKeyPath, key)
                               : RegistryKey::Open(kMonitorKeyPath, key);
    if (rc != platform::kRegOk) {
        ReportKey(owner, rc, kMonitorKeyPath);
    }
    return rc;
}

RestoreResult ReadProfileRanges(const std::string& profile, ProfileRanges& ranges, Owner owner) {
    RegistryKey key;
    const uint32_t rc = RegistryKey::Open(ProfileKeyPath(profile), key);
    // A profile without a subkey is an ordinary case: no report, and ranges stays as the caller
    // passed it.
    if (rc == platform::kRegNotFound) {
        return RestoreResult::NoSubkey;
    }
    if (rc != platform::kRegOk) {
        ReportKey(owner, rc, ProfileKeyPath(profile));
        return RestoreResult::Failed;
    }
    // The results are not looked at, so Restored means that the subkey was opened. A missing value
    // empties its field, while a value that failed to read keeps the field's earlier text.
    ReadRegString(key, kFirstOper, ranges.operations.first, owner);
    ReadRegString(key, kLastOper, ranges.operations.last, owner);
    ReadRegString(key, kFirstError, ranges.errors.first, owner);
    ReadRegString(key, kLastError, ranges.errors.last, owner);
    ReadRegString(key, kFirstOperPosition, ranges.operations.firstPosition, owner);
    ReadRegString(key, kLastOperPosition, ranges.operations.lastPosition, owner);
    ReadRegString(key, kFirstErrorPosition, ranges.errors.firstPosition, owner);
    ReadRegString(key, kLastErrorPosition, ranges.errors.lastPosition, owner);
    return RestoreResult::Restored;
}

bool WriteProfileRanges(const std::string& profile, const ProfileRanges& ranges, Owner owner) {
    RegistryKey key;
    const uint32_t rc = RegistryKey::Create(ProfileKeyPath(profile), key);
    if (rc != platform::kRegOk) {
        ReportKey(owner, rc, ProfileKeyPath(profile));
        return false;
    }
    // True likewise stands for the subkey alone. A value that fails to write is reported by
    // WriteRegString and the others are still written.
    WriteRegString(key, kFirstOper, ranges.operations.first, owner);
    WriteRegString(key, kLastOper, ranges.operations.last, owner);
    WriteRegString(key, kFirstError, ranges.errors.first, owner);
    WriteRegString(key, kLastError, ranges.errors.last, owner);
    WriteRegString(key, kFirstOperPosition, ranges.operations.firstPosition, owner);
    WriteRegString(key, kLastOperPosition, ranges.operations.lastPosition, owner);
    WriteRegString(key, kFirstErrorPosition, ranges.errors.firstPosition, owner);
    WriteRegString(key, kLastErrorPosition, ranges.errors.lastPosition, owner);
    return true;
}

void DeleteAcknowledgedRanges(Owner owner) {
    RegistryKey key;
    if (OpenMonitorKey(key, owner, false) != platform::kRegOk) {
        return;
    }
    // The names are gathered before the first deletion, so the loop does not walk a list that its
    // own deletions change.
    std::vector<std::string> names;
    if (const uint32_t rc = key.SubKeyNames(names); rc != platform::kRegOk) {
        ReportError(owner, 0, rc,
                    Text(TextId::SearchRegisterKeySubkeys, FullKeyPath(kMonitorKeyPath)));
        return;
    }
    for (const auto& name : names) {
        if (const uint32_t rc = key.DeleteSubKeyTree(name); rc != platform::kRegOk) {
            // Named by the subkey that failed, so the user knows which one stays.
            ReportError(owner, 0, rc,
                        Text(TextId::DeleteRegisterKey,
                             FullKeyPath(std::string(kMonitorKeyPath) + "\\" + name)));
            // Stops at the first failure: subkeys deleted before it stay deleted, and those after
            // it are not tried.
            return;
        }
    }
}

void ReadWindowRect(const RegistryKey& key, WindowRect& rect) {
    // Zeros stand for "no saved position", and a value that is missing or fails to read leaves its
    // zero in place.
    uint32_t values[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        ReadRegDword(key, kWindowValues[i], values[i], nullptr, 0);
    }
    // Coordinates can be negative, and the cast undoes the one in WriteWindowRect: -8 is stored as
    // 4294967288 and comes back as -8.
    rect.top = static_cast<int32_t>(values[0]);
    rect.bottom = static_cast<int32_t>(values[1]);
    rect.left = static_cast<int32_t>(values[2]);
    rect.right = static_cast<int32_t>(values[3]);
}

void WriteWindowRect(RegistryKey& key, const WindowRect& rect, Owner owner) {
    const int32_t values[4] = {rect.top, rect.bottom, rect.left, rect.right};
    for (size_t i = 0; i < 4; ++i) {
        WriteRegDword(key, kWindowValues[i], static_cast<uint32_t>(values[i]), owner);
    }
}

}  // namespace daskel::monitor
