/*
 * Holds one process-wide registry key and reads and writes typed values through it: a caller opens
 * or creates a key, and later calls work on it until it is replaced or closed. Readers check a
 * value's type and shape and decode UTF-16LE into UTF-8; the text writers go the other way. The
 * typed readers and writers report a failure here and return 0, while the functions that open,
 * list or delete keys hand back the store's code. The key is shared without a lock, so calls from
 * two threads must not overlap.
 */
#include "handler/config/ConfigRegistry.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "handler/common/types/SystemCodes.h"
#include "handler/config/ConfigSchema.h"
#include "handler/log/ErrorReport.h"
#include "handler/log/Messages.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::handler {

namespace {

using platform::RegistryKey;

// Reported for a value that the store delivered but the rules here refuse: a list of the wrong
// type or shape, or a count over the limit.
constexpr uint32_t kInvalidData = 13;

RegistryKey& Current() {
    // Only one thread uses the current key at a time: the window thread before the
    // worker starts, the worker afterwards.
    static RegistryKey key;
    return key;
}

// Both kinds are decoded alike; nothing here expands a reference such as %TEMP% in an expandable
// string.
bool IsStringType(uint32_t type) {
    return type == platform::REG_SZ || type == platform::REG_EXPAND_SZ;
}

// The index counts characters, not bytes, and is not checked: 2 * index + 1 must lie inside the
// vector. The low byte comes first, so the bytes 0x41 0x04 give 0x0441.
char16_t CharAt(const std::vector<uint8_t>& bytes, size_t index) {
    return static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

// The text up to the first zero character of UTF-16LE bytes.
std::string TextUpToZero(const uint8_t* bytes, size_t chars) {
    std::u16string text;
    for (size_t i = 0; i < chars; ++i) {
        // Putting the two bytes together by hand makes the result independent of the pointer's
        // alignment and the machine's byte order.
        const auto c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (c == 0) {
            break;
        }
        text += c;
    }
    return platform::Utf16ToUtf8(text);
}

// The typed readers and writers all report through here. The integer and count readers pass on
// their caller's flags; the others ask for REPORT_BOX | REPORT_EVENT_LOG.
void Report(WindowHandle owner, uint32_t flags, uint32_t code, MessageId action,
            std::string_view valueName) {
    ReportError(owner, nullptr, flags, code, Msg(action), std::nullopt, {},
                {std::string(valueName)});
}

// Reads a list value into its strings; false after a reported failure.
bool ReadList(std::string_view name, std::vector<std::string>& out) {
    out.clear();
    const RegistryKey& key = Current();
    uint32_t type = 0;
    uint32_t size = 0;
    // Without a buffer this call asks for the type and size alone; the data follows in a second
    // query.
    uint32_t rc = key.QueryValue(name, &type, nullptr, &size);
    if (rc == platform::kRegNotFound) {
        return true;
    }
    std::vector<uint8_t> data;
    if (rc == platform::kRegOk) {
        try {
            // The two spare bytes keep the vector non-empty for a size of 0, so that data() is a
            // real pointer; a null one would turn the second query into another size request.
            data.assign(static_cast<size_t>(size) + 2, 0);
        } catch (const std::bad_alloc&) {
            Report(nullptr, REPORT_BOX | REPORT_EVENT_LOG, kErrorNotEnoughMemory,
                   MessageId::MemoryAllocation, {});
            return false;
        }
        // Goes in as the capacity and comes back as the length, so a value that shrank between the
        // two queries is judged by what was really read.
        uint32_t got = size;
        rc = key.QueryValue(name, &type, data.data(), &got);
        size = got;
    }
    bool accepted = false;
    if (rc == platform::kRegOk) {
        const bool even = size % 2 == 0;
        const size_t chars = size / 2;
        const bool lastZero = chars >= 1 && CharAt(data, chars - 1) == 0;
        if (type == platform::REG_MULTI_SZ || IsStringType(type)) {
            // No bytes at all is an empty list for any of the string types; another type, even
            // when empty, goes on to be refused.
            if (size == 0) {
                return true;
            }
            if (type == platform::REG_MULTI_SZ) {
                // The last string's zero and the list's own zero must both be there: "a", "b"
                // takes 10 bytes, with characters 3 and 4 zero. A size of 2 is the single zero
                // that MultiStringBytes writes for an empty array; it is let through first, since
                // chars - 2 would wrap around.
                accepted = even && lastZero && (size < 4 || CharAt(data, chars - 2) == 0);
            } else {
                // A plain string needs its one terminating zero and is then split like a list,
                // normally into a single entry.
                accepted = even && lastZero;
            }
        }
        if (!accepted) {
            rc = kInvalidData;  // wrong type or malformed list
        }
    }
    if (!accepted) {
        Report(nullptr, REPORT_BOX | REPORT_EVENT_LOG, rc, MessageId::ReadingMultistringValue,
               name);
        return false;
    }
    const size_t chars = size / 2;
    size_t start = 0;
    // Each round takes one string and steps over its zero. For "a", "b" start goes 0, 2, 4, and at
    // 4 the list's closing zero gives end == start.
    while (start < chars) {
        size_t end = start;
        while (end < chars && CharAt(data, end) != 0) {
            ++end;
        }
        if (end == start) {
            break;  // an empty entry ends the list
        }
        out.push_back(TextUpToZero(data.data() + 2 * start, end - start));
        start = end + 1;
    }
    return true;
}

}  // namespace

uint32_t OpenConfigKey(std::string_view path) {
    // The result lands in a local key and replaces the current one only on success, which is what
    // keeps the previous key usable after a failure.
    RegistryKey key;
    const uint32_t rc = RegistryKey::Open(path, key);
    if (rc == platform::kRegOk) {
        Current() = std::move(key);
    }
    return rc;
}

uint32_t CreateConfigKey(std::string_view path) {
    // Replaces the current key by the same rule as OpenConfigKey.
    RegistryKey key;
    const uint32_t rc = RegistryKey::Create(path, key);
    if (rc == platform::kRegOk) {
        Current() = std::move(key);
    }
    return rc;
}

uint32_t CloseConfigKey() {
    Current().Close();
    return 0;
}

RegistryKey& CurrentConfigKey() {
    return Current();
}

// Call this before the thread uses the store again, since a later call may replace the text.
// Control characters are escaped so that they cannot break up the record.
std::string ConfigStoreErrorDetail() {
    return platform::EscapeControls(platform::RegistryLastErrorText());
}

std::string ConfigStoreName() {
    const std::string path = platform::RegistryDatabasePath();
    return path.empty() ? Msg(MessageId::NoStoreWithoutHome) : platform::EscapeControls(path);
}

std::string MissingKeyGuidance(MessageId guidance) {
    return FillPlaceholders(Msg(guidance), {ConfigStoreName()});
}

// Works on keys of its own and never touches Current(), so it can be called in the middle of work
// on the current key.
std::vector<std::string> StoreCsProfileNames() {
    std::vector<std::string> names;
    RegistryKey profiles;
    std::vector<std::string> keys;
    if (RegistryKey::Open(schema::kCsProfilesKeyPath, profiles) != platform::kRegOk ||
        profiles.SubKeyNames(keys) != platform::kRegOk) {
        return names;
    }
    for (const std::string& key : keys) {
        RegistryKey profile;
        platform::RegistryValue value;
        // A key that cannot be opened, or whose name is missing or not a string, is skipped
        // without a report and the others are still listed.
        if (profiles.OpenSubKey(key, profile) == platform::kRegOk &&
            profile.QueryValue(schema::kCsProfileName, value) == platform::kRegOk &&
            IsStringType(value.type)) {
            // The crypto library takes a key without a name for no profile.
            std::string name = TextUpToZero(value.data.data(), value.data.size() / 2);
            if (!name.empty()) {
                names.push_back(std::move(name));
            }
        }
    }
    return names;
}

// All names are gathered before the caller acts on them, so deleting subkeys afterwards cannot
// shift the index of this loop. After an error the names found so far stay in the list.
uint32_t EnumConfigSubKeys(std::vector<std::string>& names) {
    names.clear();
    for (uint32_t i = 0;; ++i) {
        std::string name;
        const uint32_t rc = Current().EnumSubKey(i, name);
        if (rc == platform::kRegNoMoreItems) {
            return 0;
        }
        if (rc != platform::kRegOk) {
            return rc;
        }
        names.push_back(std::move(name));
    }
}

int ReadRegDword(std::string_view name, uint32_t& out, WindowHandle owner, uint32_t flags,
                 uint32_t defaultValue) {
    uint8_t buffer[4] = {};
    uint32_t type = 0;
    uint32_t size = sizeof buffer;
    const uint32_t rc = Current().QueryValue(name, &type, buffer, &size);
    if (rc == platform::kRegOk && type == platform::REG_DWORD) {
        // The store keeps the low byte first: 10 27 00 00 becomes 0x2710, that is 10000.
        out = static_cast<uint32_t>(buffer[0]) | (static_cast<uint32_t>(buffer[1]) << 8) |
              (static_cast<uint32_t>(buffer[2]) << 16) | (static_cast<uint32_t>(buffer[3]) << 24);
        return 1;
    }
    // A value that was read but has another type counts as missing and gives the default without a
    // report.
    if (rc == platform::kRegOk || rc == platform::kRegNotFound) {
        out = defaultValue;
        return 1;
    }
    Report(owner, flags, rc, MessageId::ReadingIntegerValue, name);
    return 0;
}

// Passes the bits through the unsigned reader unchanged, so a default of -1 travels as 0xFFFFFFFF
// and comes back as -1. The separate variable keeps out unchanged on failure.
int ReadRegDword(std::string_view name, int32_t& out, WindowHandle owner, uint32_t flags,
                 int32_t defaultValue) {
    uint32_t value = 0;
    const int ok = ReadRegDword(name, value, owner, flags, static_cast<uint32_t>(defaultValue));
    if (ok) {
        out = static_cast<int32_t>(value);
    }
    return ok;
}

int ReadRegCount(std::string_view name, int32_t& out, WindowHandle owner, uint32_t flags) {
    uint32_t value = 0;
    if (ReadRegDword(name, value, owner, flags, 0) == 0) {
        return 0;
    }
    // Compared while still unsigned, so 0xFFFFFFFF is refused here instead of turning into a count
    // of -1. 10000 passes and 10001 does not; a missing count has already become 0.
    if (value > kMaxValueCount) {
        Report(owner, flags, kInvalidData, MessageId::ReadingIntegerValue, name);
        return 0;
    }
    out = static_cast<int32_t>(value);
    return 1;
}

int ReadRegString(std::string_view name, std::string& out, WindowHandle owner,
                  std::string_view defaultValue) {
    // Room for 4095 characters and the zero, 8192 bytes, the same limit that WriteRegString keeps.
    std::vector<uint8_t> buffer((kMaxRegStringChars + 1) * 2, 0);
    uint32_t type = 0;
    auto size = static_cast<uint32_t>(buffer.size());
    const uint32_t rc = Current().QueryValue(name, &type, buffer.data(), &size);
    if (rc == platform::kRegOk && IsStringType(type)) {
        // No bytes mean an empty string, not the default. An odd length or a missing final zero
        // gives the default without a report; otherwise the text ends at its first zero, and
        // whatever follows is dropped.
        if (size == 0) {
            out.clear();
        } else if (size % 2 != 0 || CharAt(buffer, size / 2 - 1) != 0) {
            out = defaultValue;
        } else {
            out = TextUpToZero(buffer.data(), size / 2);
        }
        return 1;
    }
    if (rc == platform::kRegOk || rc == platform::kRegNotFound) {
        out = defaultValue;
        return 1;
    }
    Report(owner, REPORT_BOX | REPORT_EVENT_LOG, rc, MessageId::ReadingStringValue, name);
    return 0;
}

int ReadRegStringList(std::string_view name, std::vector<std::string>& out) {
    return ReadList(name, out) ? 1 : 0;
}

// Same rules and same result as ReadRegStringList, since both go straight to ReadList.
int ReadRegStringArray(std::string_view name, std::vector<std::string>& out) {
    return ReadList(name, out) ? 1 : 0;
}

int ReadRegIntList(std::string_view name, std::vector<int32_t>& out) {
    out.clear();
    std::vector<std::string> texts;
    if (!ReadList(name, texts)) {
        return 0;
    }
    // An entry without digits becomes 0 instead of being dropped, so later numbers keep their
    // positions: "12", "x", "7" gives 12, 0, 7.
    for (const auto& text : texts) {
        out.push_back(DecimalPrefix(text));
    }
    return 1;
}

int WriteRegDword(std::string_view name, uint32_t value, WindowHandle owner) {
    const uint32_t rc = Current().SetDword(name, value);
    if (rc != platform::kRegOk) {
        Report(owner, REPORT_BOX | REPORT_EVENT_LOG, rc, MessageId::WritingIntegerValue, name);
        return 0;
    }
    return 1;
}

// An empty entry adds nothing but its zero, which ReadList takes for the end: "a", "", "b" is
// stored in full but reads back as "a" alone. WriteRegStringList avoids this.
std::vector<uint8_t> MultiStringBytes(const std::vector<std::string>& values) {
    std::vector<uint8_t> bytes;
    auto put = [&bytes](char16_t c) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    };
    for (const auto& value : values) {
        for (char16_t c : platform::Utf8ToUtf16(value)) {
            put(c);
        }
        put(0);
    }
    put(0);
    return bytes;
}

int WriteRegStringArray(std::string_view name, const std::vector<std::string>& values,
                        WindowHandle owner) {
    const auto bytes = MultiStringBytes(values);
    const uint32_t rc = Current().SetValue(name, platform::REG_MULTI_SZ, bytes.data(),
                                           static_cast<uint32_t>(bytes.size()));
    if (rc != platform::kRegOk) {
        Report(owner, REPORT_BOX | REPORT_EVENT_LOG, rc, MessageId::WritingMultistringValue, name);
        return 0;
    }
    return 1;
}

int WriteRegString(std::string_view name, std::string_view text, WindowHandle owner) {
    uint32_t rc = platform::kRegInvalidParameter;
    // The length is counted in UTF-16 units, as the reader's buffer is, not in UTF-8 bytes; a
    // character outside the basic plane counts as two. A longer text leaves rc at its starting
    // value and is reported without a write.
    if (platform::Utf8ToUtf16(text).size() <= kMaxRegStringChars) {
        rc = Current().SetString(name, text);
    }
    if (rc != platform::kRegOk) {
        Report(owner, REPORT_BOX | REPORT_EVENT_LOG, rc, MessageId::WritingStringValue, name);
        return 0;
    }
    return 1;
}

// A number's text is never empty, so the list cannot be cut short on reading, and DecimalPrefix
// restores each value, negative ones included.
int WriteRegIntList(std::string_view name, const std::vector<int32_t>& values, WindowHandle owner) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (int32_t value : values) {
        texts.push_back(std::to_string(value));
    }
    return WriteRegStringArray(name, texts, owner);
}

int WriteRegStringList(std::string_view name, const std::vector<std::string>& values,
                       WindowHandle owner) {
    std::vector<std::string> texts = values;
    for (auto& text : texts) {
        if (text.empty()) {
            text = "0";
        }
    }
    return WriteRegStringArray(name, texts, owner);
}

uint32_t DeleteConfigSubtree(std::string_view name) {
    platform::RegistryKey subkey;
    if (uint32_t rc = Current().OpenSubKey(name, subkey)) {
        return rc;
    }
    // Closed before the deletion, so that this function holds no open handle on the key it
    // removes; the open served to find out whether the key exists.
    subkey.Close();
    return Current().DeleteSubKeyTree(name);
}

int32_t DecimalPrefix(std::string_view text) {
    size_t i = 0;
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping after each digit keeps the 64-bit value from overflowing however long the text
        // is. The cap is one above INT32_MAX so that "-2147483648" still comes out exactly.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) {
            value = static_cast<int64_t>(INT32_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    // Only a positive value can still be one too large here: "99999999999" was capped at
    // 2147483648 and becomes 2147483647.
    if (value > INT32_MAX) {
        value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

}  // namespace daskel::handler
