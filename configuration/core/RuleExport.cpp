/*
 * Turns rules into the text of a rules file and back, and reads and writes such files whole.
 * Export runs from RecordOf through ExportRulesText to WriteWholeFile. Import takes separate
 * steps: ReadRulesFile gives raw bytes, ParseRulesText cuts them into records, RuleOf builds a
 * rule from the fields, RefusalOf decides whether it may be added, and ImportSummary words the
 * outcome. RecordOf and RuleOf agree only through field positions, so both must change together.
 * File failures are reported at once and return false, while refused records are collected so that
 * the others can still be added.
 */
#include "configuration/core/RuleExport.h"

#include <sys/stat.h>

#include <algorithm>

#include "configuration/core/ConfigTexts.h"
#include "configuration/core/RuleList.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/config/RootSettings.h"
#include "handler/log/ErrorReport.h"
#include "platform/OpenFiles.h"
#include "platform/Publishing.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::configuration {

namespace {

constexpr std::string_view kListSeparator = ";;";
// The characters are semicolon, backslash, semicolon. There is no ";;" in it, so a field can be
// cut into lists first and each list into its pieces afterwards.
constexpr std::string_view kSignerListSeparator = ";\\;";
// The LF that ends the last field followed by the CR that ends the record; the parser searches for
// the pair.
constexpr std::string_view kRecordEnd = "\n\r";
constexpr size_t kFieldCount = 25;
// RuleOf indexes the first 12 fields without a check, so lowering this number would let it read
// past the end of a short record.
constexpr size_t kRequiredFields = 12;

// An empty list is written as "0", which ListField turns back into no entries; {"a", "b"} becomes
// "a;;b".
std::string JoinOrZero(const std::vector<std::string>& values) {
    if (values.empty()) {
        return "0";
    }
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i ? std::string(kListSeparator) : std::string()) + values[i];
    }
    return text;
}

// A list's name comes first and its signers follow it: list A with signers x and y, then list B
// with none, give "A;;x;;y;\;B". No lists at all give "0".
std::string SignerListsField(const std::vector<SignerListSettings>& lists) {
    if (lists.empty()) {
        return "0";
    }
    std::string text;
    for (size_t i = 0; i < lists.size(); ++i) {
        text += i ? std::string(kSignerListSeparator) : std::string();
        text += lists[i].ListName;
        for (const auto& signer : lists[i].Signers) {
            text += std::string(kListSeparator) + signer;
        }
    }
    return text;
}

std::string RecordOf(const RuleSettings& r) {
    const auto n = [](int32_t value) { return std::to_string(value); };
    // The order is the file format: RuleOf finds each value by its place here. An initializer
    // beyond kFieldCount does not compile, but a missing one goes unnoticed and leaves an empty
    // last field.
    const std::string fields[kFieldCount] = {
        r.Operation,
        r.PathIn,
        r.PathOut,
        r.PathError,
        JoinOrZero(r.Masks),
        JoinOrZero(r.Recipients),
        n(r.IsOn),
        r.ZCSProfile,
        n(r.InFormatDet),
        n(r.OutFormatDet),
        r.ResignProfile,
        r.PathOut2,
        r.Descryption,
        SignerListsField(r.SignerLists),
        n(r.ZipFile),
        r.DelExt,
        r.AddExt,
        r.Folders,
        r.Copyfolders,
        n(r.ArchCount),
        n(r.ArchSize),
        n(r.ArchTimeout),
        r.ArchName,
        r.ExecName,
        n(r.ExecTimeout),
    };
    std::string record;
    for (const auto& field : fields) {
        record += field + "\n";
    }
    return record + "\r";
}

// Pieces of a list field that are not empty, unless the field is "0" (no entry).
std::vector<std::string> ListField(const std::string& field) {
    std::vector<std::string> values;
    if (field == "0") {
        return values;
    }
    for (auto& piece : handler::SplitDoubleSemicolon(field)) {
        if (!piece.empty()) {
            values.push_back(std::move(piece));
        }
    }
    return values;
}

// The first piece of a block is the list's name and the rest are its signers. Unlike ListField,
// this keeps empty pieces as signers.
std::vector<SignerListSettings> SignerListsOf(const std::string& field) {
    std::vector<SignerListSettings> lists;
    if (field == "0") {
        return lists;
    }
    for (const auto& block : SplitSignerListBlocks(field)) {
        auto pieces = handler::SplitDoubleSemicolon(block);
        SignerListSettings list;
        list.ListName = pieces.front();
        list.Signers.assign(pieces.begin() + 1, pieces.end());
        lists.push_back(std::move(list));
    }
    return lists;
}

// Needs at least kRequiredFields fields. The number and text helpers count fields from 1 while f
// counts from 0, so number(7) reads f[6], the field between f[5] and f[7]. Fields 13 to 25 may be
// missing from a shorter record and then give 0 or an empty text.
RuleSettings RuleOf(const std::vector<std::string>& f) {
    const auto number = [&f](size_t field) {
        return field <= f.size() ? handler::DecimalPrefix(f[field - 1]) : 0;
    };
    const auto text = [&f](size_t field) {
        return field <= f.size() ? f[field - 1] : std::string();
    };
    RuleSettings r;
    r.Operation = f[0];
    r.PathIn = f[1];
    r.PathOut = f[2];
    r.PathError = f[3];
    r.Masks = ListField(f[4]);
    r.Recipients = ListField(f[5]);
    r.IsOn = number(7);
    r.ZCSProfile = f[7];
    r.InFormatDet = number(9);
    r.OutFormatDet = number(10);
    r.ResignProfile = f[10];
    r.PathOut2 = f[11];
    r.Descryption = text(13);
    if (f.size() >= 14) {
        r.SignerLists = SignerListsOf(f[13]);
    }
    r.ZipFile = number(15);
    // These two operations have no unpacked form, so a 0 or a missing field 15 becomes 1, which is
    // ZIP.
    if ((r.Operation == "ARCH" || r.Operation == "UNAR") && r.ZipFile == 0) {
        r.ZipFile = 1;
    }
    r.DelExt = text(16);
    r.AddExt = text(17);
    r.Folders = text(18);
    r.Copyfolders = text(19);
    r.ArchCount = number(20);
    r.ArchSize = number(21);
    r.ArchTimeout = number(22);
    r.ArchName = text(23);
    r.ExecName = text(24);
    r.ExecTimeout = number(25);
    return r;
}

// The limit counts UTF-16 units, not the bytes of the UTF-8 text: a Cyrillic letter takes two
// bytes but one unit, and a character outside the basic plane takes two units.
bool TooLongForTheStore(const std::string& text) {
    return platform::Utf8ToUtf16(text).size() > handler::kMaxRegStringChars;
}

// The value of the rule that the store could not hold back, by the name it is stored under;
// "" when every one fits.
std::string TooLongValue(const RuleSettings& r) {
    using namespace handler::schema;
    // Pairs each text with its stored name, so a refusal can say which value is at fault. A text
    // setting added to the rule needs a row here, or its length goes unchecked.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {kOperation, &r.Operation},   {kPathIn, &r.PathIn},
        {kPathOut, &r.PathOut},       {kPathError, &r.PathError},
        {kZCSProfile, &r.ZCSProfile}, {kResignProfile, &r.ResignProfile},
        {kPathOut2, &r.PathOut2},     {kDescryption, &r.Descryption},
        {kDelExt, &r.DelExt},         {kAddExt, &r.AddExt},
        {kFolders, &r.Folders},       {kCopyfolders, &r.Copyfolders},
        {kArchName, &r.ArchName},     {kExecName, &r.ExecName},
    };
    // Stops at the first text that is too long, so one refusal names one value even when several
    // exceed the limit.
    for (const auto& [name, text] : texts) {
        if (TooLongForTheStore(*text)) {
            return std::string(name);
        }
    }
    // List entries are stored under numbered names, so valueName makes the name from the entry's
    // index, counted from 0.
    const auto longInList = [](const std::vector<std::string>& values,
                               std::string (*valueName)(int)) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (TooLongForTheStore(values[i])) {
                return valueName(static_cast<int>(i));
            }
        }
        return std::string();
    };
    if (std::string name = longInList(r.Masks, MaskValueName); !name.empty()) {
        return name;
    }
    return longInList(r.Recipients, RecipientValueName);
}

// Why the rule cannot be stored: a text longer than the store holds, or a signer-list name
// that cannot be a key of its own.
std::string RefusalOf(const RuleSettings& rule) {
    const std::string limit = std::to_string(handler::kMaxRegStringChars);
    if (std::string name = TooLongValue(rule); !name.empty()) {
        return Fill(TextId::ImportTextTooLong, {name, limit});
    }
    // Signers are checked apart from TooLongValue because their value names repeat from list to
    // list; the message therefore gives the list's name too.
    for (const auto& list : rule.SignerLists) {
        for (size_t k = 0; k < list.Signers.size(); ++k) {
            if (TooLongForTheStore(list.Signers[k])) {
                return Fill(TextId::ImportSignerTooLong,
                            {handler::schema::SignerValueName(static_cast<int>(k)),
                             platform::EscapeControls(list.ListName), limit});
            }
        }
    }
    for (size_t i = 0; i < rule.SignerLists.size(); ++i) {
        const std::string& name = rule.SignerLists[i].ListName;
        bool twin = false;
        for (size_t j = 0; j < i; ++j) {
            // Compares with earlier lists only, so of "Main" and "MAIN" it is the second that
            // counts as the twin. Letter case is ignored because two such names would not make two
            // separate keys.
            twin = twin || platform::EqualsIgnoreCase(rule.SignerLists[j].ListName, name);
        }
        if (twin || !IsAllowedSignerListName(name)) {
            return Fill(TextId::ImportBadSignerListName, {platform::EscapeControls(name)});
        }
    }
    return {};
}

// Gives false in every case, so a caller can report and fail in a single return statement.
bool Report(WindowHandle owner, uint32_t code, TextId action, const std::filesystem::path& path) {
    handler::ReportError(owner, nullptr, handler::REPORT_BOX, code, Text(action), std::nullopt, {},
                         {path.string()});
    return false;
}

}  // namespace

// A record reaches this without its closing LF, so 24 line ends inside it give 25 fields.
std::vector<std::string> SplitLines(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    return handler::SplitAtSeparator(text, "\n");
}

std::vector<std::string> SplitSignerListBlocks(std::string_view text) {
    return handler::SplitAtSeparator(text, kSignerListSeparator);
}

std::string ExportRulesText(const std::vector<RuleSettings>& rules) {
    std::string text;
    for (const auto& rule : rules) {
        text += RecordOf(rule);
    }
    return text;
}

bool ExportRulesFile(const std::filesystem::path& path, const std::vector<RuleSettings>& rules,
                     WindowHandle owner) {
    return WriteWholeFile(path, ExportRulesText(rules), owner);
}

bool WriteWholeFile(const std::filesystem::path& path, const std::string& text,
                    WindowHandle owner) {
    // ReplaceWhole names the step that failed through this variable, and the step picks the action
    // text; anything other than Create or Write is reported as closing.
    platform::ReplaceStep failed = platform::ReplaceStep::Create;
    if (const uint32_t rc = platform::ReplaceWhole(path, text, 0666, &failed)) {
        const TextId action = failed == platform::ReplaceStep::Create  ? TextId::CreatingFile
                              : failed == platform::ReplaceStep::Write ? TextId::WritingFile
                                                                       : TextId::ClosingFile;
        return Report(owner, rc, action, path);
    }
    return true;
}

ImportedRules ParseRulesText(std::string_view bytes) {
    // Whatever follows the first NUL is ignored. Without a NUL, find gives npos and substr keeps
    // the whole input.
    bytes = bytes.substr(0, bytes.find('\0'));
    // Decoding comes before the search for separators, so records, fields and length checks all
    // work on the decoded text.
    const std::string text = platform::DecodeLegacyText(bytes);
    ImportedRules imported;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(kRecordEnd, start);
        if (end == std::string::npos) {
            break;  // a last record without its end is no record
        }
        // A view into text, which must stay unchanged while the loop runs. It leaves out both
        // characters of the record end, and the next search starts after them.
        const std::string_view record(text.data() + start, end - start);
        start = end + kRecordEnd.size();
        // Such a piece is not counted, so it does not shift the numbers of the records after it.
        if (record.empty() || record.find('\n') == std::string_view::npos) {
            continue;
        }
        // Counted before the field check, so a record with too few fields uses up a number
        // although it lands in neither list. With 5 fields in the second of three records and the
        // others good, numbers becomes {1, 3}.
        ++imported.records;
        const auto fields = SplitLines(record);
        if (fields.size() < kRequiredFields) {
            continue;
        }
        RuleSettings rule = RuleOf(fields);
        if (std::string why = RefusalOf(rule); !why.empty()) {
            imported.refused.push_back(
                Fill(TextId::ImportRefused, {std::to_string(imported.records), why}));
            continue;
        }
        // Rules and numbers grow together, so entry i of one belongs to entry i of the other;
        // ImportSummary depends on it.
        imported.rules.push_back(std::move(rule));
        imported.numbers.push_back(imported.records);
    }
    return imported;
}

bool ReadRulesFile(const std::filesystem::path& path, std::string& bytes, WindowHandle owner) {
    return ReadWholeFile(path, bytes, owner);
}

// The size is checked before the buffer is allocated. After a failed read, bytes may already have
// lost its former content, so callers should use it only when the result is true.
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes, WindowHandle owner) {
    platform::UniqueFd fd;
    if (uint32_t rc = platform::OpenRegularFile(path, /*write=*/false, fd)) {
        return Report(owner, rc, TextId::OpeningFile, path);
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        return Report(owner, platform::WindowsCodeFromErrno(errno), TextId::GettingSizeOfFile,
                      path);
    }
    // A file of exactly the limit, 64 MiB, is still accepted. A larger one is reported with the
    // not-enough-memory code as a failure to read.
    if (static_cast<uint64_t>(st.st_size) > kMaxProfileRulesFileSize) {
        return Report(owner, handler::kErrorNotEnoughMemory, TextId::ReadingFile, path);
    }
    bytes.assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    if (uint32_t rc = platform::ReadAll(fd.Get(), bytes.data(), bytes.size(), &got)) {
        return Report(owner, rc, TextId::ReadingFile, path);
    }
    // The file can shrink between fstat and the read; cutting to the count really read keeps the
    // zero filling out of the result.
    bytes.resize(got);
    return true;
}

// Values taken from the file pass through EscapeControls where safe is applied, so that control
// characters do not upset the layout of the question. Refusals are appended as they are, since
// RefusalOf has already escaped the list names in them.
std::string ImportSummary(const std::filesystem::path& path, const std::string& profile,
                          const ImportedRules& imported) {
    const auto safe = [](const std::string& text) { return platform::EscapeControls(text); };
    std::string text =
        Fill(TextId::ImportQuestion,
             {safe(path.string()), std::to_string(imported.rules.size()), safe(profile)});
    text += "\n";
    for (size_t i = 0; i < imported.rules.size(); ++i) {
        const RuleSettings& r = imported.rules[i];
        const std::string description = r.Descryption.empty() ? "" : " - " + safe(r.Descryption);
        // Numbered by the place in the file, as the refused ones are.
        const size_t number = i < imported.numbers.size() ? imported.numbers[i] : i + 1;
        text += "\n" + Fill(TextId::ImportRuleLine,
                            {std::to_string(number), OperationDisplayName(r.Operation),
                             safe(r.Operation), description});
        // Empty values get no line, so a rule shows just the folders and the command line it has.
        const auto line = [&](TextId label, const std::string& value) {
            if (!value.empty()) {
                text += "\n    " + Fill(label, {safe(value)});
            }
        };
        line(TextId::ImportInputFolder, r.PathIn);
        line(TextId::ImportOutputFolder, r.PathOut);
        line(TextId::ImportSecondOutputFolder, r.PathOut2);
        line(TextId::ImportErrorFolder, r.PathError);
        line(TextId::ImportCommandLine, r.ExecName);
    }
    for (const auto& refusal : imported.refused) {
        text += "\n\n" + refusal;
    }
    return text;
}

}  // namespace daskel::configuration
