#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "platform/RegFile.h"
#include "platform/Unicode.h"

using namespace daskel::platform;
using namespace daskel::platform::testing;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Raw(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) {
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

Bytes Utf16(std::u16string_view text) {
    Bytes out;
    for (char16_t unit : text) {
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return out;
}

// Values that a careless writer would lose: strings that are not plain text, every
// type, names that need escaping, keys whose names look like file syntax.
void FillAwkwardTree() {
    Bytes blob;
    for (int i = 0; i < 300; ++i) {
        blob.push_back(static_cast<uint8_t>(i * 7));
    }
    struct Value {
        const char* name;
        uint32_t type;
        Bytes data;
    } values[] = {
        {"", REG_SZ, EncodeRegString("default")},
        {"SigExt", REG_SZ, EncodeRegString("p7s")},
        {"Quote \"and\" back\\slash", REG_SZ, EncodeRegString("C:\\dir \"x\" ; not a comment")},
        {"  spaced  ", REG_SZ, EncodeRegString("  padded  ")},
        {"Путь", REG_SZ, EncodeRegString("Привет, мир")},
        {"No terminator", REG_SZ, Raw({'1', 0})},
        {"Odd size", REG_SZ, Raw({'1', 0, '2'})},
        {"Empty raw", REG_SZ, {}},
        {"Inner NUL", REG_SZ, Raw({'a', 0, 0, 0, 'b', 0, 0, 0})},
        {"Line break", REG_SZ, EncodeRegString("a\r\nb")},
        {"Lone surrogate", REG_SZ, Raw({0x00, 0xD8, 0, 0})},
        {"Expand", REG_EXPAND_SZ, EncodeRegString("$HOME/in")},
        {"Expand no terminator", REG_EXPAND_SZ, Raw({'x', 0})},
        {"ExtExt", REG_MULTI_SZ, EncodeRegMultiString({"a", "", "b"})},
        {"Empty list", REG_MULTI_SZ, EncodeRegMultiString({})},
        {"Log filesize", REG_DWORD, Raw({0xA0, 0x0F, 0, 0})},
        {"Short dword", REG_DWORD, Raw({1, 2, 3})},
        {"QW", REG_QWORD, Raw({1, 2, 3, 4, 5, 6, 7, 0xFF})},
        {"Blob", REG_BINARY, blob},
        {"Empty blob", REG_BINARY, {}},
        {"None", REG_NONE, {}},
        {"Odd type", 0xFFFFFFFF, Raw({1})},
        {"Emoji", REG_SZ, Utf16(u"\U0001F600\0")},
    };
    for (const char* path : {"T", "T\\Профиль Ёж\\rules\\Rule 0\\Подписи", "T\\Key ] bracket]",
                             "T\\x;y", "T\\empty"}) {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::Create(path, key), kRegOk) << path;
        if (std::string(path) == "T\\empty") {
            continue;
        }
        for (const auto& v : values) {
            ASSERT_EQ(
                key.SetValue(v.name, v.type, v.data.data(), static_cast<uint32_t>(v.data.size())),
                kRegOk)
                << v.name;
        }
    }
}

// A file as the original editor writes it: UTF-16LE with its byte-order mark.
std::string Utf16File(const std::string& utf8) {
    std::string out = "\xFF\xFE";
    for (const uint8_t b : Utf16(Utf8ToUtf16(utf8))) {
        out.push_back(static_cast<char>(b));
    }
    return out;
}

std::string Header() {
    return "Windows Registry Editor Version 5.00\n\n";
}

}  // namespace

class RegFileTest : public TempRegistry {
  protected:
    std::string WriteFile(const std::string& name, const std::string& bytes) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(RegFileTest, ExportThenImportGivesBackEveryNameTypeAndByte) {
    FillAwkwardTree();
    const RegistrySnapshot before = Snapshot("T");
    ASSERT_EQ(before.size(), 8u);

    std::string text;
    RegFileError error;
    ASSERT_EQ(ExportRegKey("T", text, error), kRegOk) << error.Text();
    EXPECT_TRUE(IsValidUtf8(text));
    EXPECT_EQ(text.rfind(Header(), 0), 0u);
    EXPECT_NE(text.find("\n\"SigExt\"=\"p7s\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n@=\"default\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"Log filesize\"=dword:00000fa0\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"No terminator\"=hex(1):31,00\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"Quote \\\"and\\\" back\\\\slash\"=\"C:\\\\dir \\\"x\\\" ; not a "),
              std::string::npos);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    }

    RegistryKey root;
    ASSERT_EQ(RegistryKey::Open("", root), kRegOk);
    ASSERT_EQ(root.DeleteSubKeyTree("T"), kRegOk);
    ASSERT_EQ(ImportRegFile(WriteFile("t.reg", text), error), kRegOk) << error.Text();
    EXPECT_EQ(Snapshot("T"), before);

    std::string again;
    ASSERT_EQ(ExportRegKey("HKEY_CURRENT_USER\\t", again, error), kRegOk);
    EXPECT_EQ(again, text);
}

TEST_F(RegFileTest, ReadsTheEditorsEncodingsAndSyntax) {
    const std::string body =
        "; set-up for a test machine\n"
        "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray]\n"
        "@=\"root default\"\n"
        "\"Path\"=\"C:\\\\in\\\\Входящие\"\n"
        "  \"Log filesize\" = DWORD:FA0  \n"
        "\"Long\"=hex:01,02,\\\n"
        "  03,04,\\\n"
        "  05\n"
        "\"QW\"=hex(b):08,07,06,05,04,03,02,01\n"
        "\"List\"=hex(7):61,00,00,00,00,00\n"
        "\"Empty\"=hex:\n"
        "\n"
        "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\default]\n";
    auto crlf = [](std::string s) {
        std::string out;
        for (char c : s) {
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        return out;
    };
    const std::string utf16 = Utf16File(crlf(Header() + body));
    const std::pair<const char*, std::string> files[] = {
        {"UTF-8", Header() + body},
        {"UTF-8 with BOM and CR LF", "\xEF\xBB\xBF" + crlf(Header() + body)},
        {"UTF-16LE with BOM", utf16},
    };
    for (const auto& [what, bytes] : files) {
        SCOPED_TRACE(what);
        std::vector<RegFileEntry> entries;
        RegFileError error;
        ASSERT_EQ(ParseRegFile(bytes, entries, error), kRegOk) << error.Text();
        ASSERT_EQ(entries.size(), 9u);
        EXPECT_EQ(entries[0].kind, RegFileEntry::Kind::Key);
        EXPECT_EQ(entries[0].key, "SOFTWARE\\KORRIND\\zorptray");
        EXPECT_EQ(entries[0].line, 4u);
        EXPECT_EQ(entries[1].name, "");
        EXPECT_EQ(entries[1].value.data, EncodeRegString("root default"));
        EXPECT_EQ(entries[2].value.data, EncodeRegString("C:\\in\\Входящие"));
        EXPECT_EQ(entries[3].name, "Log filesize");
        EXPECT_EQ(entries[3].value.type, REG_DWORD);
        EXPECT_EQ(entries[3].value.data, Raw({0xA0, 0x0F, 0, 0}));
        EXPECT_EQ(entries[4].value.type, REG_BINARY);
        EXPECT_EQ(entries[4].value.data, Raw({1, 2, 3, 4, 5}));
        EXPECT_EQ(entries[5].value.type, REG_QWORD);
        EXPECT_EQ(entries[6].value.type, REG_MULTI_SZ);
        EXPECT_EQ(entries[6].value.data, EncodeRegMultiString({"a"}));
        EXPECT_EQ(entries[7].value.data, Bytes{});
        EXPECT_EQ(entries[8].key, "SOFTWARE\\KORRIND\\zorptray\\default");
        EXPECT_EQ(entries[8].line, 15u);
    }
}

TEST_F(RegFileTest, DeletesKeysAndValuesAndIgnoresMissingOnes) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create("P\\old\\deep", key), kRegOk);
    ASSERT_EQ(RegistryKey::Create("P\\keep", key), kRegOk);
    ASSERT_EQ(key.SetDword("gone", 1), kRegOk);
    ASSERT_EQ(key.SetDword("stays", 1), kRegOk);
    const std::string file = Header() +
                             "[-HKEY_CURRENT_USER\\P\\OLD]\n"
                             "[-HKEY_CURRENT_USER\\P\\never existed]\n"
                             "[HKEY_CURRENT_USER\\P\\keep]\n"
                             "\"GONE\"=-\n"
                             "\"never existed\"=-\n";
    RegFileError error;
    ASSERT_EQ(ImportRegFile(WriteFile("d.reg", file), error), kRegOk) << error.Text();
    EXPECT_EQ(RegistryKey::Open("P\\old", key), kRegNotFound);
    ASSERT_EQ(RegistryKey::Open("P\\keep", key), kRegOk);
    std::vector<std::string> names;
    ASSERT_EQ(key.ValueNames(names), kRegOk);
    EXPECT_EQ(names, std::vector<std::string>{"stays"});
}

TEST_F(RegFileTest, MalformedFileNamesTheLineAndChangesNothing) {
    RegistryKey existing;
    ASSERT_EQ(RegistryKey::Create("SOFTWARE\\KORRIND\\zorptray", existing), kRegOk);
    ASSERT_EQ(existing.SetString("SigExt", "p7s"), kRegOk);
    const RegistrySnapshot before = Snapshot("");

    // Good lines first, so that a writer applying as it reads would already have changed
    // things when it reaches the fault.
    const std::string good = Header() +
                             "[-HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray]\n"
                             "[HKEY_CURRENT_USER\\New]\n"
                             "\"v\"=dword:00000001\n";  // lines 3 to 5
    struct Case {
        std::string text;
        size_t line;
        const char* message;
    } cases[] = {
        {"", 1, "must begin with"},
        {"REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n", 1, "must begin with"},
        {Header() + "\"x\"=\"y\"\n", 3, "before the first [key]"},
        {good + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n", 6, "only keys under HKEY_CURRENT_USER"},
        {good + "[HKEY_CURRENT_USERS\\a]\n", 6, "only keys under HKEY_CURRENT_USER"},
        {good + "[HKEY_CURRENT_USER\\a\n", 6, "must end with ']'"},
        {good + "[-HKEY_CURRENT_USER]\n", 6, "cannot be deleted"},
        {good + "\"x\"=\"unterminated\n", 6, "missing closing quote"},
        {good + "\"x\"=\"bad \\q escape\"\n", 6, "backslash"},
        {good + "\"x\"=\"y\" trailing\n", 6, "after the closing quote"},
        {good + "\"x\"\n", 6, "expected '='"},
        {good + "\"x\"=dword:123456789\n", 6, "dword"},
        {good + "\"x\"=dword:\n", 6, "dword"},
        {good + "\"x\"=word:1\n", 6, "unknown data"},
        {good + "\"x\"=hex:01,2g\n", 6, "two-digit"},
        {good + "\"x\"=hex:01,,02\n", 6, "two-digit"},
        {good + "\"x\"=hex(zz):00\n", 6, "hex(type)"},
        {good + "\"x\"=hex:01,\\\n  02,\n", 6, "two-digit"},
        {good + "\"x\"=hex:01,\\\n", 6, "needs a next line"},
        {good + "\"x\"=hex:01,\\\n\n  02\n", 6, "needs a next line"},
        {good + "[-HKEY_CURRENT_USER\\z]\n\"x\"=\"y\"\n", 7, "being deleted"},
        {good + "garbage\n", 6, "expected a [key] line"},
        {good + "\n\n\"x\"=\"\xD0\"\n", 8, "not valid UTF-8"},
        {Utf16File(good + "\"x\"=\"") + std::string("\x00\xD8", 2) + Utf16File("\"\n").substr(2), 6,
         "not valid UTF-16"},
        // Well formed, but the store refuses the name: the import still changes nothing.
        {good + "[HKEY_CURRENT_USER\\a\\\\b]\n", 6, "invalid name"},
        {good + "\"" + std::string(kRegMaxValueNameLength + 1, 'n') + "\"=\"x\"\n", 6,
         "invalid name"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 200));
        RegFileError error;
        const uint32_t rc =
            ImportRegFile(WriteFile("bad" + std::to_string(n++) + ".reg", c.text), error);
        EXPECT_NE(rc, kRegOk);
        EXPECT_EQ(error.line, c.line) << error.Text();
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.Text();
        EXPECT_EQ(error.Text().rfind("line " + std::to_string(c.line) + ": ", 0), 0u);
        EXPECT_EQ(Snapshot(""), before);
    }
}

TEST_F(RegFileTest, ExportOfMissingKeyWritesNoFile) {
    RegFileError error;
    const auto path = (dir_ / "out.reg").string();
    EXPECT_EQ(ExportRegFile("nothing\\here", path, error), kRegNotFound);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(error.message.find("HKEY_CURRENT_USER\\nothing\\here"), std::string::npos);

    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create("here", key), kRegOk);
    ASSERT_EQ(ExportRegFile("here", path, error), kRegOk) << error.Text();
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "Windows Registry Editor Version 5.00");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              2)
        << "a temporary file was left behind";
}
