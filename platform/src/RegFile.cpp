/*
 * Reads and writes registry text files for the current user's hive. On import the bytes are
 * decoded to UTF-8, cut into lines and parsed into a list of entries, and only a list parsed
 * without error is applied, inside one registry transaction. On export the key tree is walked
 * recursively into a string, which is complete before the output path is touched. Order matters in
 * the list: a value entry belongs to the key entry before it. Failures come back as a kReg code,
 * with a message and, where known, a line number in RegFileError.
 */
#include "platform/RegFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/Publishing.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::platform {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHive = "HKEY_CURRENT_USER";
// Counts the characters before the continuation backslash, so a broken line is at most 79 wide
// unless its value name is long.
constexpr size_t kHexLineLimit = 78;

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    return s;
}

std::string_view TrimRight(std::string_view s) {
    // '\r' is trimmed because lines are split at '\n' alone, which leaves one at the end of each
    // line of a CRLF file.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, and a plain char above
        // 0x7F may be negative.
        const auto a = static_cast<unsigned char>(s[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) {
            return false;
        }
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// 1..8 hex digits.
bool ParseHex32(std::string_view s, uint32_t& out) {
    // Eight digits fill the 32 bits; a ninth would push the first one out. "1f" goes from 0 to 1,
    // then to 1 * 16 + 15 = 31. After a false result out may hold part of a number.
    if (s.empty() || s.size() > 8) {
        return false;
    }
    out = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) {
            return false;
        }
        out = (out << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

uint32_t Malformed(RegFileError& error, size_t line, std::string message) {
    error.line = line;
    error.message = std::move(message);
    return kRegInvalidData;
}

// The file's text as UTF-8 lines, whatever encoding it came in.
uint32_t DecodeFile(std::string_view bytes, std::string& text, RegFileError& error) {
    // The byte order mark picks the encoding: FF FE is UTF-16 little-endian, FE FF is refused, and
    // anything else must be valid UTF-8, whose own mark is dropped if present.
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
        static_cast<uint8_t>(bytes[1]) == 0xFE) {
        bytes.remove_prefix(2);
        if (bytes.size() % 2) {
            return Malformed(error, 0, "UTF-16 file with an odd number of bytes");
        }
        std::u16string units;
        units.reserve(bytes.size() / 2);
        for (size_t i = 0; i < bytes.size(); i += 2) {
            // Low byte first: 41 00 becomes 0x0041, the letter A.
            units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                                  static_cast<uint8_t>(bytes[i + 1]) << 8));
        }
        // A lone surrogate would silently become U+FFFD and change the data.
        size_t line = 1;
        for (size_t i = 0; i < units.size(); ++i) {
            const char16_t u = units[i];
            if (u == u'\n') {
                ++line;
            } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() &&
                       units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                // Steps over the low half of a valid pair, which the lone-surrogate test below
                // would otherwise refuse.
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                return Malformed(error, line, "text is not valid UTF-16");
            }
        }
        text = Utf16ToUtf8(units);
        return kRegOk;
    }
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE &&
        static_cast<uint8_t>(bytes[1]) == 0xFF) {
        return Malformed(error, 0, "UTF-16 big-endian files are not supported");
    }
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    if (!IsValidUtf8(bytes)) {
        // This only finds the line to report. A newline byte is never part of a longer UTF-8
        // sequence, so each line can be checked by itself; the loop stops at the first bad one.
        size_t line = 1;
        size_t start = 0;
        for (;;) {
            const size_t end = bytes.find('\n', start);
            if (!IsValidUtf8(
                    bytes.substr(start, end == std::string_view::npos ? end : end - start)) ||
                end == std::string_view::npos) {
                break;
            }
            start = end + 1;
            ++line;
        }
        return Malformed(error, line, "text is not valid UTF-8");
    }
    text = bytes;
    return kRegOk;
}

// Reads a quoted text starting at s[0] == '"'; leaves s after the closing quote.
bool ParseQuoted(std::string_view& s, std::string& out, std::string& problem) {
    // A backslash may only stand before another backslash or a quote, so "C:\\dir" in the file
    // yields C:\dir. s moves only on success; on failure problem gives the reason and the caller
    // adds the line number.
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
                problem = "a backslash in quotes must be written \\\\ (or \\\" for a quote)";
                return false;
            }
            out.push_back(s[++i]);
            continue;
        }
        out.push_back(c);
    }
    problem = "missing closing quote";
    return false;
}

bool ParseByteList(std::string_view list, std::vector<uint8_t>& out) {
    out.clear();
    list = TrimRight(TrimLeft(list));
    // An empty list is valid and means a value without bytes. Within a longer list an empty token
    // fails, so a trailing comma is refused.
    if (list.empty()) {
        return true;
    }
    // For "01, ff" the comma is at 2, which gives 01; start becomes 3, and the trimmed rest gives
    // ff.
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string_view token = TrimRight(
            TrimLeft(list.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        uint32_t byte = 0;
        if (token.size() > 2 || !ParseHex32(token, byte)) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(byte));
        if (comma == std::string_view::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// Turns the lines into entries in one pass, remembering the last key line so that values can be
// tied to it. The lines are views, so the text behind them must outlive the parser. Entries added
// before a failure stay in out_, and the caller has to drop them.
class Parser {
  public:
    Parser(std::vector<std::string_view> lines, std::vector<RegFileEntry>& out, RegFileError& error)
        : lines_(std::move(lines)), out_(out), error_(error) {}

    uint32_t Run() {
        size_t i = 0;
        while (i < lines_.size() && TrimRight(TrimLeft(lines_[i])).empty()) {
            ++i;
        }
        if (i == lines_.size() || TrimRight(TrimLeft(lines_[i])) != kHeader) {
            return Malformed(error_, std::min(i + 1, lines_.size()),
                             "the file must begin with \"" + std::string(kHeader) + "\"");
        }
        for (++i; i < lines_.size(); ++i) {
            const std::string_view line = TrimRight(TrimLeft(lines_[i]));
            uint32_t rc = kRegOk;
            if (line.empty() || line.front() == ';') {
                continue;
            } else if (line.front() == '[') {
                rc = Section(line, i + 1);
            } else if (line.front() == '"' || line.front() == '@') {
                // Value gets i itself, not a copy: a hex list may use further lines, and the loop
                // must go on after them.
                rc = Value(line, i);
            } else {
                rc = Malformed(error_, i + 1, "expected a [key] line, a value or a ; comment");
            }
            if (rc != kRegOk) {
                return rc;
            }
        }
        return kRegOk;
    }

  private:
    uint32_t Section(std::string_view line, size_t number) {
        // The last ']' closes the line, so a key name may contain one: [HKEY_CURRENT_USER\a]b]
        // names a]b. Other text after it is an error.
        const size_t close = line.rfind(']');
        if (close == std::string_view::npos || !TrimRight(line.substr(close + 1)).empty()) {
            return Malformed(error_, number, "a key line must end with ']'");
        }
        std::string_view full = line.substr(1, close - 1);
        const bool remove = !full.empty() && full.front() == '-';
        if (remove) {
            full.remove_prefix(1);
        }
        std::string relative;
        // ParseRootedKeyPath also takes the short form HKCU, so the first test limits key lines to
        // the long name.
        if (!StartsWithIgnoreCase(full, kHive) || !ParseRootedKeyPath(full, relative)) {
            return Malformed(
                error_, number,
                "only keys under HKEY_CURRENT_USER can be imported: \"" + std::string(full) + "\"");
        }
        // relative is empty for the bare hive name and also for the hive name with a single
        // backslash after it, so both forms are refused.
        if (remove && relative.empty()) {
            return Malformed(error_, number, "HKEY_CURRENT_USER itself cannot be deleted");
        }
        RegFileEntry entry;
        entry.kind = remove ? RegFileEntry::Kind::DeleteKey : RegFileEntry::Kind::Key;
        entry.key = relative;
        entry.line = number;
        out_.push_back(std::move(entry));
        section_ = remove ? State::Deleted : State::Open;
        key_ = std::move(relative);
        return kRegOk;
    }

    // May consume continuation lines; index moves to the last line used.
    uint32_t Value(std::string_view line, size_t& index) {
        const size_t number = index + 1;
        // A value needs an open key, because ApplyRegFile writes it to the key it opened last and
        // has none after a deletion.
        if (section_ == State::None) {
            return Malformed(error_, number, "a value before the first [key] line");
        }
        if (section_ == State::Deleted) {
            return Malformed(error_, number, "a value under a key that is being deleted");
        }
        RegFileEntry entry;
        entry.key = key_;
        entry.line = number;
        std::string problem;
        // '@' is the key's default value, whose name stays empty.
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else if (!ParseQuoted(line, entry.name, problem)) {
            return Malformed(error_, number, "value name: " + problem);
        }
        line = TrimLeft(line);
        if (line.empty() || line.front() != '=') {
            return Malformed(error_, number, "expected '=' after the value name");
        }
        line = TrimLeft(line.substr(1));

        if (line == "-") {
            entry.kind = RegFileEntry::Kind::DeleteValue;
        } else if (!line.empty() && line.front() == '"') {
            std::string text;
            if (!ParseQuoted(line, text, problem)) {
                return Malformed(error_, number, "string data: " + problem);
            }
            if (!TrimLeft(line).empty()) {
                return Malformed(error_, number, "unexpected text after the closing quote");
            }
            entry.kind = RegFileEntry::Kind::SetValue;
            entry.value = {REG_SZ, EncodeRegString(text)};
        } else if (StartsWithIgnoreCase(line, "dword:")) {
            uint32_t v = 0;
            // substr(6) skips "dword:", and the number is stored low byte first: dword:10 is 16
            // and becomes the bytes 10 00 00 00.
            if (!ParseHex32(line.substr(6), v)) {
                return Malformed(error_, number, "dword: needs 1 to 8 hexadecimal digits");
            }
            entry.kind = RegFileEntry::Kind::SetValue;
            entry.value = {REG_DWORD,
                           {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}};
        } else if (StartsWithIgnoreCase(line, "hex")) {
            // Hex moves index over the continuation lines it uses. On an error the entry is
            // dropped, as it joins out_ only at the end.
            if (const uint32_t rc = Hex(line.substr(3), index, entry); rc != kRegOk) {
                return rc;
            }
        } else {
            return Malformed(error_, number,
                             "unknown data; expected \"text\", dword:, hex:, hex(type): or -");
        }
        out_.push_back(std::move(entry));
        return kRegOk;
    }

    // rest follows "hex": ":" or "(type):", then the bytes, maybe over several lines.
    uint32_t Hex(std::string_view rest, size_t& index, RegFileEntry& entry) {
        // Taken before index moves, so an error names the line where the value begins, even if the
        // bad byte is further down.
        const size_t number = index + 1;
        // Plain hex: means binary. The number in hex(type): is itself hexadecimal, so hex(10): is
        // type 16.
        uint32_t type = REG_BINARY;
        if (!rest.empty() && rest.front() == '(') {
            const size_t close = rest.find(')');
            if (close == std::string_view::npos || !ParseHex32(rest.substr(1, close - 1), type)) {
                return Malformed(error_, number, "hex(type): needs a hexadecimal type number");
            }
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':') {
            return Malformed(error_, number, "expected ':' after hex");
        }
        std::string list(rest.substr(1));
        while (!list.empty() && list.back() == '\\') {
            // The backslash goes and the next line is added without its indent: "01,02,\" followed
            // by "  03" becomes "01,02,03". A blank line or the end of the file here is an error,
            // not a shorter value.
            list.pop_back();
            const std::string_view next =
                ++index < lines_.size() ? TrimRight(TrimLeft(lines_[index])) : std::string_view();
            if (next.empty()) {
                return Malformed(error_, number,
                                 "a hex list ending in '\\' needs a next line of bytes");
            }
            list += next;
        }
        entry.kind = RegFileEntry::Kind::SetValue;
        entry.value.type = type;
        if (!ParseByteList(list, entry.value.data)) {
            return Malformed(error_, number,
                             "hex data must be two-digit hexadecimal bytes separated by commas");
        }
        return kRegOk;
    }

    // None holds before the first key line, Open after [key] and Deleted after [-key]; Value
    // accepts only Open.
    enum class State { None, Open, Deleted };
    std::vector<std::string_view> lines_;
    std::vector<RegFileEntry>& out_;
    RegFileError& error_;
    State section_ = State::None;
    std::string key_;
};

// Puts back the escapes that ParseQuoted removes: C:\dir is written as C:\\dir.
std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Quoted text has no escape for a line break, and a raw one would split the line when read back. A
// name with one makes the export fail, while string data falls back to hex.
bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The text of a REG_SZ that a quoted string gives back byte for byte, if there is one.
bool PlainString(const RegistryValue& value, std::string& text) {
    // The data must be whole 16-bit units with a zero unit at the end and none before it;
    // otherwise the value goes out as hex, which keeps its bytes. 41 00 00 00 passes as A, but 41
    // 00 alone does not.
    const auto& d = value.data;
    if (value.type != REG_SZ || d.size() < 2 || d.size() % 2 || d[d.size() - 1] ||
        d[d.size() - 2]) {
        return false;
    }
    std::u16string units;
    for (size_t i = 0; i + 2 < d.size(); i += 2) {
        const auto unit = static_cast<char16_t>(d[i] | d[i + 1] << 8);
        if (unit == 0) {
            return false;
        }
        units.push_back(unit);
    }
    text = Utf16ToUtf8(units);
    // Converting back and comparing catches units that do not survive UTF-8, such as a lone
    // surrogate.
    return !HasLineBreak(text) && Utf8ToUtf16(text) == units;
}

void AppendHex(std::string& out, std::string line, const std::vector<uint8_t>& data) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        std::string token{kDigits[data[i] >> 4], kDigits[data[i] & 15]};
        if (i + 1 < data.size()) {
            token.push_back(',');
        }
        // A break comes only after a comma, so the first byte stays beside the name however long
        // that is. On a continuation line two spaces and 25 bytes of three characters make 77; one
        // more would pass 78, so a new line starts.
        if (line.size() + token.size() > kHexLineLimit && line.back() == ',') {
            out += line + "\\\n";
            line = "  ";
        }
        line += token;
    }
    out += line + "\n";
}

// Takes the most readable form that keeps the data: quoted text, dword: for exactly four bytes,
// hex: for binary, and hex(type): for the rest, which includes a REG_DWORD of another size.
void AppendValue(std::string& out, const std::string& name, const RegistryValue& value) {
    const std::string prefix = (name.empty() ? "@" : "\"" + Escape(name) + "\"") + "=";
    std::string text;
    if (PlainString(value, text)) {
        out += prefix + "\"" + Escape(text) + "\"\n";
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        const auto& d = value.data;
        char digits[16];
        // The low byte comes first in the data, so 10 00 00 00 prints as dword:00000010, which
        // Parser::Value turns back into the same bytes.
        std::snprintf(digits, sizeof digits, "%08x",
                      static_cast<unsigned>(d[0] | d[1] << 8 | d[2] << 16 | d[3] << 24));
        out += prefix + "dword:" + digits + "\n";
    } else if (value.type == REG_BINARY) {
        AppendHex(out, prefix + "hex:", value.data);
    } else {
        char type[16];
        std::snprintf(type, sizeof type, "%x", static_cast<unsigned>(value.type));
        AppendHex(out, prefix + "hex(" + type + "):", value.data);
    }
}

// Writes the key line and its values, then calls itself for the subkeys, so values stand directly
// under their own key and a parent comes before its children. The first failure ends the walk and
// leaves partial text in out, which ExportRegKey discards.
uint32_t ExportKey(const RegistryKey& key, std::string& out, RegFileError& error) {
    if (HasLineBreak(key.Path())) {
        return Malformed(error, 0, "key \"" + key.Path() + "\" has a line break in its name");
    }
    out += "[" + RootedKeyPath(key.Path()) + "]\n";
    std::vector<std::string> names;
    if (const uint32_t rc = key.ValueNames(names); rc != kRegOk) {
        error.message = "reading " + RootedKeyPath(key.Path()) + ": " + DescribeRegistryResult(rc);
        return rc;
    }
    for (const auto& name : names) {
        if (HasLineBreak(name)) {
            return Malformed(error, 0, "value \"" + name + "\" has a line break in its name");
        }
        RegistryValue value;
        if (const uint32_t rc = key.QueryValue(name, value); rc != kRegOk) {
            error.message = "reading value \"" + name + "\": " + DescribeRegistryResult(rc);
            return rc;
        }
        AppendValue(out, name, value);
    }
    out += "\n";
    if (const uint32_t rc = key.SubKeyNames(names); rc != kRegOk) {
        error.message = "reading " + RootedKeyPath(key.Path()) + ": " + DescribeRegistryResult(rc);
        return rc;
    }
    for (const auto& name : names) {
        RegistryKey sub;
        uint32_t rc = key.OpenSubKey(name, sub);
        // ExportKey sets its own message when it fails further down, so only a failed open needs
        // one here.
        if (rc == kRegOk) {
            rc = ExportKey(sub, out, error);
        } else {
            error.message = "opening subkey \"" + name + "\": " + DescribeRegistryResult(rc);
        }
        if (rc != kRegOk) {
            return rc;
        }
    }
    return kRegOk;
}

// This is the GNU strerror_r, which returns a pointer to the text and may leave buffer unused. The
// text is copied into the result before buffer goes out of scope.
std::string ErrnoText(int err) {
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

}  // namespace

std::string RegFileError::Text() const {
    return line ? "line " + std::to_string(line) + ": " + message : message;
}

// The hive name must be followed by the end or a backslash, so HKCUX does not match. HKCU\Software
// gives Software, and HKCU alone gives an empty path. relative is left alone on false.
bool ParseRootedKeyPath(std::string_view full, std::string& relative) {
    for (const std::string_view hive : {kHive, std::string_view("HKCU")}) {
        if (StartsWithIgnoreCase(full, hive) &&
            (full.size() == hive.size() || full[hive.size()] == '\\')) {
            // Drops the backslash along with the hive name. For a bare HKCU, 4 + 1 would pass the
            // end of its 4 characters, hence min.
            full.remove_prefix(std::min(full.size(), hive.size() + 1));
            relative = full;
            return true;
        }
    }
    return false;
}

std::string RootedKeyPath(std::string_view relative) {
    return relative.empty() ? std::string(kHive)
                            : std::string(kHive) + "\\" + std::string(relative);
}

uint32_t ParseRegFile(std::string_view bytes, std::vector<RegFileEntry>& entries,
                      RegFileError& error) {
    entries.clear();
    error = {};
    std::string text;
    if (const uint32_t rc = DecodeFile(bytes, text, error); rc != kRegOk) {
        return rc;
    }
    std::vector<std::string_view> lines;
    // The lines are views into text, which must therefore live until Run returns. A final newline
    // gives one more, empty line, which the parser skips.
    std::string_view rest = text;
    for (;;) {
        const size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    const uint32_t rc = Parser(std::move(lines), entries, error).Run();
    if (rc != kRegOk) {
        // Entries parsed before the failure are dropped, so a caller cannot apply half a file.
        entries.clear();
    }
    return rc;
}

// Entries must keep the order ParseRegFile gives them: a value goes to current, the key opened by
// the last Key entry, and its own entry.key is not used. An error returns before Commit is
// reached.
uint32_t ApplyRegFile(const std::vector<RegFileEntry>& entries, RegFileError& error) {
    error = {};
    RegistryTransaction transaction;
    if (transaction.Status() != kRegOk) {
        error.message = "starting the import: " + DescribeRegistryResult(transaction.Status());
        return transaction.Status();
    }
    RegistryKey current;
    for (const auto& entry : entries) {
        uint32_t rc = kRegOk;
        std::string what;
        switch (entry.kind) {
            case RegFileEntry::Kind::Key:
                what = "creating key " + RootedKeyPath(entry.key);
                rc = RegistryKey::Create(entry.key, current);
                break;
            case RegFileEntry::Kind::DeleteKey: {
                what = "deleting key " + RootedKeyPath(entry.key);
                // current may lie in the tree about to be deleted. No value needs it before the
                // next Key entry opens it again, because the parser refuses values under a deleted
                // key.
                current.Close();
                RegistryKey root;
                rc = RegistryKey::Open("", root);
                if (rc == kRegOk) {
                    rc = root.DeleteSubKeyTree(entry.key);
                }
                // A missing key is already the state the file asks for, so importing the same file
                // twice still succeeds. Missing values are treated alike below.
                if (rc == kRegNotFound) {
                    rc = kRegOk;
                }
                break;
            }
            case RegFileEntry::Kind::SetValue:
                what = "setting value \"" + entry.name + "\"";
                rc = current.SetValue(entry.name, entry.value.type, entry.value.data.data(),
                                      static_cast<uint32_t>(entry.value.data.size()));
                break;
            case RegFileEntry::Kind::DeleteValue:
                what = "deleting value \"" + entry.name + "\"";
                rc = current.DeleteValue(entry.name);
                if (rc == kRegNotFound) {
                    rc = kRegOk;
                }
                break;
        }
        if (rc != kRegOk) {
            error.line = entry.line;
            error.message = what + ": " + DescribeRegistryResult(rc);
            return rc;
        }
    }
    if (const uint32_t rc = transaction.Commit(); rc != kRegOk) {
        error.message = "saving the import: " + DescribeRegistryResult(rc);
        return rc;
    }
    return kRegOk;
}

uint32_t ImportRegFile(const std::string& path, RegFileError& error) {
    error = {};
    // Binary mode hands the byte order mark and the UTF-16 units to DecodeFile unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error.message = "cannot open " + path + ": " + ErrnoText(errno);
        return errno == ENOENT ? kRegNotFound : kRegAccessDenied;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error.message = "cannot read " + path;
        return kRegIoError;
    }
    std::vector<RegFileEntry> entries;
    // Parsing finishes before the registry is touched, so a syntax error on the last line still
    // changes nothing.
    if (const uint32_t rc = ParseRegFile(bytes, entries, error); rc != kRegOk) {
        return rc;
    }
    return ApplyRegFile(entries, error);
}

uint32_t ExportRegKey(std::string_view relative, std::string& text, RegFileError& error) {
    error = {};
    text.clear();
    RegistryKey key;
    if (const uint32_t rc = RegistryKey::Open(relative, key); rc != kRegOk) {
        error.message = RootedKeyPath(relative) + ": " + DescribeRegistryResult(rc);
        return rc;
    }
    // One snapshot of the whole tree: no writer gets in between two keys.
    RegistryTransaction snapshot;
    if (snapshot.Status() != kRegOk) {
        error.message = "reading the registry: " + DescribeRegistryResult(snapshot.Status());
        return snapshot.Status();
    }
    // Built in a local string and moved to text only at the end, so a failed export leaves text
    // empty.
    std::string out = std::string(kHeader) + "\n\n";
    if (const uint32_t rc = ExportKey(key, out, error); rc != kRegOk) {
        return rc;
    }
    text = std::move(out);
    return kRegOk;
}

namespace {

// Writes all of text to fd; 0 or the errno of the failed write.
int WriteText(int fd, const std::string& text) {
    // write may take only part of the text, so the loop goes on from where it stopped. A call
    // interrupted by a signal (EINTR) is made again.
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += static_cast<size_t>(n);
    }
    return 0;
}

uint32_t WriteFailure(const std::string& path, int failure, RegFileError& error) {
    error.message = "cannot write " + path + ": " + ErrnoText(failure);
    return failure == ENOSPC ? kRegDiskFull : kRegIoError;
}

// A terminal, a pipe or another character device takes the text as it is.
uint32_t WriteToStream(const std::string& path, const std::string& text, RegFileError& error) {
    // Without O_CREAT and O_TRUNC a path that has vanished is not created, and a regular file that
    // took its place is not emptied. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error.message = "cannot open " + path + ": " + ErrnoText(errno);
        return kRegAccessDenied;
    }
    struct stat st {};
    int failure = 0;
    // Checked again on the open descriptor, because the path may name something else by now than
    // when ExportRegFile looked at it.
    if (fstat(fd, &st) != 0) {
        failure = errno;
    } else if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        close(fd);
        error.message = path + " changed while it was opened; nothing written";
        return kRegAccessDenied;
    } else {
        failure = WriteText(fd, text);
    }
    // close can report a late write error. An earlier failure is kept, since it came first.
    if (close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    return failure == 0 ? kRegOk : WriteFailure(path, failure, error);
}

// A regular file (new or replaced) appears whole, and the command succeeds only once its name
// is durable too.
uint32_t WriteToFile(const std::string& path, const std::string& text, RegFileError& error) {
    // ReplaceWhole sets failed whenever it returns a code other than 0, so the message can name
    // the step that went wrong.
    ReplaceStep failed = ReplaceStep::Create;
    const uint32_t rc = ReplaceWhole(path, text, 0666, &failed);
    if (rc == 0) {
        return kRegOk;
    }
    const std::string why = WindowsCodeDescription(rc, Edition::English);
    switch (failed) {
        case ReplaceStep::Create:
            error.message = "cannot create a file beside " + path + ": " + why;
            break;
        case ReplaceStep::Write:
            error.message = "cannot write " + path + ": " + why;
            break;
        case ReplaceStep::Name:
            error.message = "cannot replace " + path + ": " + why;
            break;
        // The new file is already in place at this step, so the message says it was written
        // although the export counts as failed.
        case ReplaceStep::FolderSync:
            error.message = "written to " + path +
                            ", but its folder cannot be synced, so a power cut may lose it: " + why;
            break;
    }
    // Windows codes become kReg ones here. 112 means a full disk at whatever step; otherwise a
    // failure to create or rename counts as access denied, and one to write or sync as an I/O
    // error.
    if (rc == 112) {
        return kRegDiskFull;
    }
    return failed == ReplaceStep::Create || failed == ReplaceStep::Name ? kRegAccessDenied
                                                                        : kRegIoError;
}

}  // namespace

// The registry is read completely before the path is looked at, so a failed read leaves an
// existing file as it was. What stands at path then picks the writer: WriteToFile for a missing or
// regular file, WriteToStream for a character device or pipe.
uint32_t ExportRegFile(std::string_view relative, const std::string& path, RegFileError& error) {
    std::string text;
    if (const uint32_t rc = ExportRegKey(relative, text, error); rc != kRegOk) {
        return rc;
    }
    if (path == "-") {
        const int failure = WriteText(STDOUT_FILENO, text);
        return failure == 0 ? kRegOk : WriteFailure("standard output", failure, error);
    }
    // What stands at the path decides: never a link followed or replaced (run as root with
    // /dev/stdout that would replace the machine's link with a file), never a folder,
    // socket or disk device replaced.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // Only ENOENT means that a new file may be made. After other errors it is unknown what
        // stands there, so nothing is written.
        if (errno != ENOENT) {
            error.message = "cannot reach " + path + ": " + ErrnoText(errno);
            return kRegAccessDenied;
        }
        return WriteToFile(path, text, error);
    }
    if (S_ISREG(st.st_mode)) {
        return WriteToFile(path, text, error);
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        return WriteToStream(path, text, error);
    }
    error.message = path +
                    (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file") +
                    "; not replaced (name the file itself, or - for standard output)";
    return kRegAccessDenied;
}

// Success returns before the detail is fetched, so it carries no error text. A failure reads "not
// found", for example, or "not found (detail)" when RegistryLastErrorText has something to add.
std::string DescribeRegistryResult(uint32_t code) {
    std::string text;
    switch (code) {
        case kRegOk:
            return "done";
        case kRegNotFound:
            text = "not found";
            break;
        case kRegAccessDenied:
            text = "access denied";
            break;
        case kRegInvalidParameter:
            text = "invalid name or parameter";
            break;
        case kRegInvalidData:
            text = "invalid data";
            break;
        case kRegDiskFull:
            text = "disk full";
            break;
        case kRegBusy:
            text = "the registry is busy";
            break;
        case kRegCorrupt:
            text = "the registry database is corrupt";
            break;
        case kRegKeyDeleted:
            text = "the key has been deleted";
            break;
        default:
            text = "error " + std::to_string(code);
            break;
    }
    const std::string detail = RegistryLastErrorText();
    return detail.empty() ? text : text + " (" + detail + ")";
}

}  // namespace daskel::platform
