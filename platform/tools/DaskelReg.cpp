// daskel-reg: query, set and delete registry keys and values, and move them in and out
// as registry-editor text files.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProgramStart.h"
#include "platform/RegFile.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Unicode.h"
#include "platform/Version.h"

using namespace daskel::platform;

namespace {

// These are the process's exit statuses, and both usage texts promise them to scripts; a change
// here must be made there too.
enum Exit { kDone = 0, kNotFound = 1, kUsage = 2, kFailed = 3 };

// Must contain "%s", which UsageText replaces with the store's path. It is a plain search and
// replace, not a printf format, so other percent signs would need no doubling.
constexpr const char* kUsageEnglish =
    "usage: daskel-reg query KEY [VALUE]\n"
    "       daskel-reg set KEY VALUE TYPE DATA\n"
    "       daskel-reg delete KEY [VALUE]\n"
    "       daskel-reg import FILE.reg\n"
    "       daskel-reg export KEY FILE.reg\n"
    "       daskel-reg --help | --version\n"
    "\n"
    "export writes FILE.reg whole, replacing a regular file of that name; FILE \"-\" is\n"
    "standard output, and a terminal, pipe or other character device is written as it\n"
    "is. A symbolic link or anything else is refused, never followed or replaced.\n"
    "KEY is HKEY_CURRENT_USER\\... (or HKCU\\...); an empty VALUE (\"\") is the default value.\n"
    "delete without VALUE deletes the key and everything below it.\n"
    "TYPE and DATA:\n"
    "  REG_SZ, REG_EXPAND_SZ  the text\n"
    "  REG_MULTI_SZ           the items separated by the two characters \\0 (\"a\\0b\")\n"
    "  REG_DWORD, REG_QWORD   a decimal number, or hexadecimal with 0x\n"
    "  REG_BINARY             hexadecimal digits, two per byte (\"0a1b2c\")\n"
    "Exit status: 0 done, 1 key or value not found, 2 usage error, 3 other failure.\n"
    "\n"
    "The store edited is the configuration store of daskel-handler, daskel-configuration\n"
    "and daskel-monitor: $DASKEL_REGISTRY, else ${XDG_CONFIG_HOME:-~/.config}/daskel/\n"
    "registry.db, for this account and environment:\n"
    "  %s\n"
    "Run it as the account and with the environment of the programs whose store it is\n"
    "(sudo -u ACCOUNT DASKEL_REGISTRY=... daskel-reg ... for a service).\n";

// Needs its own "%s" just like the English text, since UsageText does not check that the search
// found one.
constexpr const char* kUsageRussian =
    "использование: daskel-reg query КЛЮЧ [ЗНАЧЕНИЕ]\n"
    "               daskel-reg set КЛЮЧ ЗНАЧЕНИЕ ТИП ДАННЫЕ\n"
    "               daskel-reg delete КЛЮЧ [ЗНАЧЕНИЕ]\n"
    "               daskel-reg import ФАЙЛ.reg\n"
    "               daskel-reg export КЛЮЧ ФАЙЛ.reg\n"
    "               daskel-reg --help | --version\n"
    "\n"
    "export записывает ФАЙЛ.reg целиком, заменяя обычный файл с этим именем; ФАЙЛ \"-\" -\n"
    "стандартный вывод; терминал, канал или другое символьное устройство записываются как\n"
    "есть. Символическая ссылка и всё прочее отвергаются: по ним не переходят и их не\n"
    "заменяют.\n"
    "КЛЮЧ - HKEY_CURRENT_USER\\... (или HKCU\\...); пустое ЗНАЧЕНИЕ (\"\") - значение по\n"
    "умолчанию. delete без ЗНАЧЕНИЯ удаляет ключ со всем, что под ним.\n"
    "ТИП и ДАННЫЕ:\n"
    "  REG_SZ, REG_EXPAND_SZ  текст\n"
    "  REG_MULTI_SZ           элементы, разделённые двумя символами \\0 (\"a\\0b\")\n"
    "  REG_DWORD, REG_QWORD   десятичное число или шестнадцатеричное с 0x\n"
    "  REG_BINARY             шестнадцатеричные цифры, по две на байт (\"0a1b2c\")\n"
    "Код завершения: 0 - выполнено, 1 - ключ или значение не найдено, 2 - ошибка в\n"
    "командной строке, 3 - другая ошибка.\n"
    "\n"
    "Изменяется хранилище настроек daskel-handler, daskel-configuration и daskel-monitor:\n"
    "$DASKEL_REGISTRY, иначе ${XDG_CONFIG_HOME:-~/.config}/daskel/registry.db; для этой\n"
    "учётной записи и этого окружения:\n"
    "  %s\n"
    "Запускайте программу от имени учётной записи и с окружением тех программ, чьё это\n"
    "хранилище (для службы: sudo -u УЧЁТНАЯ_ЗАПИСЬ DASKEL_REGISTRY=... daskel-reg ...).\n";

// What daskel-reg says besides its usage, in both editions.
enum class Say {
    // Each identifier needs a row in kSayings; one without a row would compile and come out as an
    // empty message.
    TryHelp,
    UnknownCommand,
    QueryTakes,
    SetTakes,
    DeleteTakes,
    ImportTakes,
    ExportTakes,
    OnlyCurrentUser,
    RootNotDeletable,
    DataNotUtf8,
    DataNotNumber,
    DataNotHex,
    UnknownType,
    NoStore,
    StoreCreated,
    InStore,
};

// One message in both languages. When one has a "%s" the other needs it too, or the argument is
// lost in that edition.
struct SayText {
    Say id;
    const char* english;
    const char* russian;
};

// Rows are found by id, so their order is free.
constexpr SayText kSayings[] = {
    {Say::TryHelp, "Try 'daskel-reg --help'.", "Подробнее: 'daskel-reg --help'."},
    {Say::UnknownCommand, "unknown command %s", "неизвестная команда %s"},
    {Say::QueryTakes, "query takes KEY and an optional VALUE",
     "query принимает КЛЮЧ и, если нужно, ЗНАЧЕНИЕ"},
    {Say::SetTakes, "set takes KEY VALUE TYPE DATA", "set принимает КЛЮЧ ЗНАЧЕНИЕ ТИП ДАННЫЕ"},
    {Say::DeleteTakes, "delete takes KEY and an optional VALUE",
     "delete принимает КЛЮЧ и, если нужно, ЗНАЧЕНИЕ"},
    {Say::ImportTakes, "import takes FILE", "import принимает ФАЙЛ"},
    {Say::ExportTakes, "export takes KEY and FILE (- for standard output)",
     "export принимает КЛЮЧ и ФАЙЛ (- для стандартного вывода)"},
    {Say::OnlyCurrentUser, "only keys under HKEY_CURRENT_USER exist: %s",
     "существуют только ключи под HKEY_CURRENT_USER: %s"},
    {Say::RootNotDeletable, "HKEY_CURRENT_USER itself cannot be deleted",
     "сам HKEY_CURRENT_USER удалить нельзя"},
    {Say::DataNotUtf8, "DATA is not valid UTF-8", "ДАННЫЕ - не текст UTF-8"},
    {Say::DataNotNumber, "DATA must be a decimal or 0x-hexadecimal number that fits %s",
     "ДАННЫЕ должны быть десятичным числом или шестнадцатеричным с 0x, которое помещается в %s"},
    {Say::DataNotHex, "DATA must hold two hexadecimal digits per byte",
     "ДАННЫЕ должны содержать по две шестнадцатеричные цифры на байт"},
    {Say::UnknownType, "unknown TYPE %s", "неизвестный ТИП %s"},
    {Say::NoStore,
     "there is no configuration store %s: nothing was changed. If the store is elsewhere, set "
     "DASKEL_REGISTRY to its file (and run as its account)",
     "хранилища настроек %s нет: ничего не изменено. Если хранилище в другом месте, укажите его "
     "файл в DASKEL_REGISTRY (и запускайте от имени его учётной записи)"},
    {Say::StoreCreated,
     "there was no configuration store %s, so it was created. If you meant another store, delete "
     "this one and set DASKEL_REGISTRY to the file of yours",
     "хранилища настроек %s не было, поэтому оно создано. Если имелось в виду другое хранилище, "
     "удалите это и укажите файл нужного в DASKEL_REGISTRY"},
    {Say::InStore, " (configuration store %s)", " (хранилище настроек %s)"},
};

// The text in the edition, its "%s" filled with the argument.
std::string Text(Say id, const std::string& argument = {}) {
    const bool russian = CurrentEdition() == Edition::Russian;
    std::string text;
    for (const auto& entry : kSayings) {
        if (entry.id == id) {
            text = russian ? entry.russian : entry.english;
        }
    }
    // Only the first "%s" is filled, and the inserted argument is not searched again: a command
    // typed as "%s" is shown as typed. A message without the placeholder ignores the argument.
    if (const size_t at = text.find("%s"); at != std::string::npos) {
        text.replace(at, 2, argument);
    }
    return text;
}

// The store's file as a message names it.
std::string StoreName() {
    // The path can come from the environment, so a line break in it is shown as \x0A instead of
    // splitting the message.
    return EscapeControls(RegistryDatabasePath());
}

// Also false when no path could be worked out at all; main tests the path itself to tell the two
// cases apart.
bool StoreExists() {
    const std::string path = RegistryDatabasePath();
    return !path.empty() && std::filesystem::exists(path);
}

// The usage in the edition, naming the store this run would edit.
std::string UsageText() {
    const bool russian = CurrentEdition() == Edition::Russian;
    std::string store = RegistryDatabasePath();
    // With no path there is still a usage to print, so an explanation takes the path's place. It
    // goes through the escaping below unchanged, having no control characters.
    if (store.empty()) {
        store = russian ? "(нет: у учётной записи нет домашнего каталога; задайте DASKEL_REGISTRY)"
                        : "(none: the account has no home folder; set DASKEL_REGISTRY)";
    }
    std::string text = russian ? kUsageRussian : kUsageEnglish;
    text.replace(text.find("%s"), 2, EscapeControls(store));
    return text;
}

// Without a problem it prints the full usage, otherwise the problem and a hint to --help. Both go
// to standard error, while a requested --help goes to standard output. It returns the exit status
// so that commands can end with "return Usage(...)".
int Usage(const std::string& problem = {}) {
    if (problem.empty()) {
        std::cerr << UsageText();
    } else {
        std::cerr << "daskel-reg: " << problem << "\n" << Text(Say::TryHelp) << "\n";
    }
    return kUsage;
}

// Expects a failure: kRegOk would be reported and counted as kFailed. Not found gives exit status
// 1, an invalid parameter 2 and anything else 3. The caller says in what which key or value was
// concerned.
int Failure(uint32_t rc, const std::string& what) {
    std::cerr << "daskel-reg: " << what << ": " << DescribeRegistryResult(rc);
    if (rc == kRegNotFound) {
        // A key that is missing may be in another store than the one meant.
        std::cerr << Text(Say::InStore, StoreName()) << "\n";
        return kNotFound;
    }
    std::cerr << "\n";
    // A parameter the registry refuses counts as a usage error, like the ones the commands find
    // themselves.
    return rc == kRegInvalidParameter ? kUsage : kFailed;
}

const char* TypeName(uint32_t type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            // Tells PrintValue to build a name from the number.
            return nullptr;
    }
}

// The strings of raw UTF-16LE data, up to the first empty one.
std::vector<std::string> Strings(const std::vector<uint8_t>& data) {
    std::vector<std::string> out;
    std::u16string current;
    // Takes two bytes at a time; the bound leaves out an odd last byte instead of reading past the
    // end.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        // Low byte first: 41 00 is 0x0041, "A".
        const auto unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit != 0) {
            current.push_back(unit);
            continue;
        }
        // An empty string ends a multi-string list, so whatever follows it is not shown. The bytes
        // 61 00 00 00 62 00 00 00 00 00 give "a" and "b" and stop at the last zero pair.
        if (current.empty()) {
            return out;
        }
        out.push_back(Utf16ToUtf8(current));
        current.clear();
    }
    // Data that lacks its closing zero still yields its last string.
    if (!current.empty()) {
        out.push_back(Utf16ToUtf8(current));
    }
    return out;
}

std::string Hex(const std::vector<uint8_t>& data) {
    std::string out;
    // Two digits and the terminator that snprintf writes.
    char byte[3];
    for (const uint8_t b : data) {
        std::snprintf(byte, sizeof byte, "%02X", b);
        out += byte;
    }
    return out;
}

// Produces the text that Encode accepts as DATA for ordinary values, so what query prints can be
// given back to set. Strings lose anything after their first zero, and numbers come out in
// hexadecimal whatever form they were entered in.
std::string Show(const RegistryValue& value) {
    const auto& d = value.data;
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            // Strings gives an empty list for empty data or data that begins with a zero, and
            // front() must not be called on that.
            const auto items = Strings(d);
            return items.empty() ? std::string() : items.front();
        }
        case REG_MULTI_SZ: {
            std::string out;
            for (const auto& item : Strings(d)) {
                // Joins with the two characters backslash and 0, not a NUL byte; Encode splits at
                // the same pair.
                out += (out.empty() ? "" : "\\0") + item;
            }
            return out;
        }
        case REG_DWORD:
        case REG_QWORD:
            // A number stored with the wrong size is shown as its raw bytes, since neither padding
            // nor cutting it would show what is there.
            if (d.size() == (value.type == REG_DWORD ? 4u : 8u)) {
                uint64_t v = 0;
                // Goes from the last byte to the first because the lowest is stored first: 10 27
                // 00 00 becomes 0x2710. The test comes before the decrement, so the unsigned index
                // does not wrap within the loop.
                for (size_t i = d.size(); i-- > 0;) {
                    v = v << 8 | d[i];
                }
                // The longest result is 0x, 16 digits and the terminator, 19 characters in all.
                char text[24];
                std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
                return text;
            }
            return Hex(d);
        default:
            return Hex(d);
    }
}

void PrintValue(const std::string& name, const RegistryValue& value) {
    std::string type;
    if (const char* known = TypeName(value.type)) {
        type = known;
    } else {
        // The bytes are passed highest first, so that Hex yields the number as it is normally
        // written: type 0x12 shows as REG_TYPE_0x00000012.
        type = "REG_TYPE_0x" +
               Hex({static_cast<uint8_t>(value.type >> 24), static_cast<uint8_t>(value.type >> 16),
                    static_cast<uint8_t>(value.type >> 8), static_cast<uint8_t>(value.type)});
    }
    std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << type << "    "
              << Show(value) << "\n";
}

// On success relative is the path below HKEY_CURRENT_USER, which is the form that RegistryKey and
// ExportRegFile are given; RootedKeyPath puts the root back for messages. The commands answer
// false with a usage error.
bool Key(const std::string& argument, std::string& relative) {
    return ParseRootedKeyPath(argument, relative);
}

// Lists one key: its path, its values, then after a blank line the full paths of its direct
// subkeys. With a VALUE argument it shows that value alone. It opens the key and never creates it.
int Query(const std::vector<std::string>& args) {
    std::string path;
    if (args.size() < 1 || args.size() > 2) {
        return Usage(Text(Say::QueryTakes));
    }
    if (!Key(args[0], path)) {
        return Usage(Text(Say::OnlyCurrentUser, args[0]));
    }
    RegistryKey key;
    if (const uint32_t rc = RegistryKey::Open(path, key); rc != kRegOk) {
        return Failure(rc, RootedKeyPath(path));
    }
    // Printed before any value is read, so a value that is missing leaves this line on standard
    // output and the message on standard error.
    std::cout << RootedKeyPath(key.Path()) << "\n";
    RegistryValue value;
    if (args.size() == 2) {
        if (const uint32_t rc = key.QueryValue(args[1], value); rc != kRegOk) {
            return Failure(rc, "value \"" + args[1] + "\"");
        }
        PrintValue(args[1], value);
        return kDone;
    }
    std::vector<std::string> names;
    if (const uint32_t rc = key.ValueNames(names); rc != kRegOk) {
        return Failure(rc, RootedKeyPath(key.Path()));
    }
    // The first value that cannot be read ends the listing with a failure status; the lines
    // already printed stay.
    for (const auto& name : names) {
        if (const uint32_t rc = key.QueryValue(name, value); rc != kRegOk) {
            return Failure(rc, "value \"" + name + "\"");
        }
        PrintValue(name, value);
    }
    if (const uint32_t rc = key.SubKeyNames(names); rc != kRegOk) {
        return Failure(rc, RootedKeyPath(key.Path()));
    }
    if (!names.empty()) {
        std::cout << "\n";
    }
    for (const auto& name : names) {
        // The root's own path is empty, and joining it like the others would put a stray backslash
        // before the name.
        std::cout << RootedKeyPath(key.Path().empty() ? name : key.Path() + "\\" + name) << "\n";
    }
    return kDone;
}

template <typename T>
bool Number(std::string_view text, T& out) {
    int base = 10;
    // from_chars does not accept a 0x prefix itself. A bare "0x" is too short for this test, stays
    // decimal and is refused at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    // The whole text must be used: "12a" stops at the a and fails. A number too large for T shows
    // in ec.
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The raw form of DATA for TYPE, or an explanation of why there is none.
bool Encode(const std::string& type, const std::string& data, RegistryValue& out,
            std::string& problem) {
    // Names are compared exactly, so the type must already be in upper case; Set sees to that.
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ" || type == "REG_MULTI_SZ") {
        // Refused before anything is opened, so text that is not UTF-8 leaves the store as it was.
        if (!IsValidUtf8(data)) {
            problem = Text(Say::DataNotUtf8);
            return false;
        }
        if (type == "REG_MULTI_SZ") {
            std::vector<std::string> items;
            // Empty DATA makes a list with no items, not a list with one empty item.
            for (size_t start = 0; !data.empty();) {
                const size_t separator = data.find("\\0", start);
                // Without another separator the length is huge and substr cuts it to what is left.
                // For "a\0b" the items are "a", from 0 to 1, and "b", from 3 on.
                items.push_back(data.substr(start, separator - start));
                if (separator == std::string::npos) {
                    break;
                }
                // Skips both characters of the separator. After a trailing one, start equals the
                // size, which substr allows, and the last item is empty.
                start = separator + 2;
            }
            out = {REG_MULTI_SZ, EncodeRegMultiString(items)};
        } else {
            out = {type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ, EncodeRegString(data)};
        }
        return true;
    }
    if (type == "REG_DWORD" || type == "REG_QWORD") {
        uint64_t v = 0;
        const bool dword = type == "REG_DWORD";
        // Both types are parsed as 64 bits, so the smaller limit needs its own test: 4294967296 is
        // refused as REG_DWORD and accepted as REG_QWORD.
        if (!Number(data, v) || (dword && v > 0xFFFFFFFFu)) {
            problem = Text(Say::DataNotNumber, type);
            return false;
        }
        out.type = dword ? REG_DWORD : REG_QWORD;
        out.data.clear();
        // Lowest byte first, the order Show reads back: 0x1F as REG_DWORD becomes 1F 00 00 00.
        for (int i = 0; i < (dword ? 4 : 8); ++i) {
            out.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return true;
    }
    if (type == "REG_BINARY") {
        out = {REG_BINARY, {}};
        // An even length also keeps i + 2 within the text in the loop below. Empty DATA passes and
        // gives a value with no bytes.
        if (data.size() % 2) {
            problem = Text(Say::DataNotHex);
            return false;
        }
        for (size_t i = 0; i < data.size(); i += 2) {
            uint8_t byte = 0;
            const auto [end, ec] = std::from_chars(data.data() + i, data.data() + i + 2, byte, 16);
            // The end must be tested as well as the error: "1g" parses the 1 successfully and
            // stops before the g.
            if (ec != std::errc() || end != data.data() + i + 2) {
                problem = Text(Say::DataNotHex);
                return false;
            }
            out.data.push_back(byte);
        }
        return true;
    }
    problem = Text(Say::UnknownType, type);
    return false;
}

// Checks everything it can before it touches the store: the argument count, the key, the type and
// the data. Only then is the key opened or made, so a usage error found here changes nothing.
int Set(const std::vector<std::string>& args) {
    if (args.size() != 4) {
        return Usage(Text(Say::SetTakes));
    }
    std::string path;
    if (!Key(args[0], path)) {
        return Usage(Text(Say::OnlyCurrentUser, args[0]));
    }
    std::string type = args[2];
    for (char& c : type) {
        // toupper is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    RegistryValue value;
    std::string problem;
    if (!Encode(type, args[3], value, problem)) {
        return Usage(problem);
    }
    RegistryKey key;
    // Create, unlike the Open in Query, makes a key that is missing. Nothing below removes it
    // again if the value cannot be written.
    if (const uint32_t rc = RegistryKey::Create(path, key); rc != kRegOk) {
        return Failure(rc, RootedKeyPath(path));
    }
    const uint32_t rc = key.SetValue(args[1], value.type, value.data.data(),
                                     static_cast<uint32_t>(value.data.size()));
    return rc == kRegOk ? kDone : Failure(rc, "value \"" + args[1] + "\"");
}

// Two different operations: with VALUE one value is removed and the key stays, without it the key
// goes with its whole subtree.
int Delete(const std::vector<std::string>& args) {
    if (args.size() < 1 || args.size() > 2) {
        return Usage(Text(Say::DeleteTakes));
    }
    std::string path;
    if (!Key(args[0], path)) {
        return Usage(Text(Say::OnlyCurrentUser, args[0]));
    }
    if (args.size() == 2) {
        RegistryKey key;
        // Open and not Create, since removing a value must not make the key it was looked for in.
        uint32_t rc = RegistryKey::Open(path, key);
        if (rc != kRegOk) {
            return Failure(rc, RootedKeyPath(path));
        }
        rc = key.DeleteValue(args[1]);
        return rc == kRegOk ? kDone : Failure(rc, "value \"" + args[1] + "\"");
    }
    // Both spellings that mean the root itself are stopped before the store is opened.
    if (path.empty() || path == "\\") {
        return Usage(Text(Say::RootNotDeletable));
    }
    RegistryKey root;
    // The tree is removed through its path relative to the root, so the root is the key to open
    // here, not the one being deleted.
    uint32_t rc = RegistryKey::Open("", root);
    if (rc == kRegOk) {
        rc = root.DeleteSubKeyTree(path);
    }
    return rc == kRegOk ? kDone : Failure(rc, RootedKeyPath(path));
}

// Every failure gives status 3, "not found" included, because status 1 is kept for registry keys
// and values. The message comes from error, which the import fills in.
int Import(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return Usage(Text(Say::ImportTakes));
    }
    RegFileError error;
    if (const uint32_t rc = ImportRegFile(args[0], error); rc != kRegOk) {
        std::cerr << "daskel-reg: " << args[0] << ": " << error.Text() << "\n";
        return kFailed;
    }
    return kDone;
}

// Here "not found" does give status 1, unlike in Import, as it is KEY that has to exist in the
// store. The second argument is passed on as given.
int Export(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return Usage(Text(Say::ExportTakes));
    }
    std::string path;
    if (!Key(args[0], path)) {
        return Usage(Text(Say::OnlyCurrentUser, args[0]));
    }
    RegFileError error;
    if (const uint32_t rc = ExportRegFile(path, args[1], error); rc != kRegOk) {
        std::cerr << "daskel-reg: " << error.Text() << "\n";
        return rc == kRegNotFound ? kNotFound : kFailed;
    }
    return kDone;
}

}  // namespace

// Answers help and version first, which need no store, then runs the one command that matches. The
// store's existence is tested before and after the command, so that the user learns which file was
// missing or newly made.
int main(int argc, char** argv) {
    // Under a file-size limit an export past it fails with its message instead of a kill.
    IgnoreFileSizeSignal();
    // Also keeps argv + 2 below from passing argv + argc.
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    // Leaves out the program and command names: in each command args[0] is its own first argument.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << UsageText();
        return kDone;
    }
    if (command == "--version") {
        const bool russian = CurrentEdition() == Edition::Russian;
        std::cout << "daskel-reg (x64) " << (russian ? "Версия " : "Version ") << VersionNumbers()
                  << "\n";
        return kDone;
    }
    // A command needs only a row here to be dispatched; its function takes the remaining arguments
    // and returns the exit status.
    const struct {
        const char* name;
        int (*run)(const std::vector<std::string>&);
        bool creates;  // makes the store when it is not there
    } commands[] = {{"query", Query, false},
                    {"set", Set, true},
                    {"delete", Delete, false},
                    {"import", Import, true},
                    {"export", Export, false}};
    for (const auto& c : commands) {
        if (command != c.name) {
            continue;
        }
        // A mistyped DASKEL_REGISTRY names a store that is not there: say which file was
        // meant, rather than "not found" or a new empty store without a word.
        const bool existed = StoreExists();
        // With no path at all the command runs anyway and reports the failure itself, since there
        // is no file name to put in this message.
        if (!existed && !c.creates && !RegistryDatabasePath().empty()) {
            std::cerr << "daskel-reg: " << Text(Say::NoStore, StoreName()) << "\n";
            return kNotFound;
        }
        const int status = c.run(args);
        // Compares the file's presence and not the status, so the notice also appears when set
        // made the store and then failed. It stays away when wrong arguments ended the command
        // before a store was made.
        if (!existed && StoreExists()) {
            std::cerr << "daskel-reg: " << Text(Say::StoreCreated, StoreName()) << "\n";
        }
        return status;
    }
    return Usage(Text(Say::UnknownCommand, command));
}
