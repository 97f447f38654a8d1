/*
 * Turns rules into the texts of the rule list and carries out the list's commands on the rule
 * vector. ShownRules picks the rows, RuleCellText fills their cells and hands the Extra column to
 * ExtraText, while ExtraDetails and MasksDetails write the longer texts. Rows and commands both
 * speak of positions in the full, unfiltered vector, so a filtered row still leads to the right
 * rule. The commands shift rules about, so positions obtained before one of them may name other
 * rules afterwards.
 */
#include "configuration/core/RuleList.h"

#include <algorithm>

#include "platform/Unicode.h"

namespace daskel::configuration {

namespace {

constexpr std::string_view kSeparator = "; ";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBlockEnd = "\r\n\r\n";

bool IsOneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Any value other than 0 counts as detached.
std::string FormText(int32_t detached) {
    return Text(detached != 0 ? TextId::DetachedSignature : TextId::AttachedSignature);
}

// Input form before output form: InFormatDet 0 and OutFormatDet 1 read as attached->detached, in
// the texts of the current language.
std::string Forms(const RuleSettings& rule) {
    return FormText(rule.InFormatDet) + "->" + FormText(rule.OutFormatDet);
}

// 1 is ZIP and 2 is GZIP; any other number gives an empty text, which ExtraText takes as nothing
// to show.
std::string ArchivationText(int32_t zipFile) {
    if (zipFile == 1) {
        return Text(TextId::ZipArchivation);
    }
    if (zipFile == 2) {
        return Text(TextId::GzipArchivation);
    }
    return {};
}

// Appends value after "; " when the text already holds something.
void AppendItem(std::string& text, const std::string& value) {
    if (!text.empty()) {
        text += kSeparator;
    }
    text += value;
}

// Shows the values that are set, in this fixed order and without labels: a second folder "out2"
// and an added extension "bak" give "out2; bak".
std::string MoveExtra(const RuleSettings& rule) {
    std::string text;
    for (const std::string* value :
         {&rule.PathOut2, &rule.DelExt, &rule.AddExt, &rule.Folders, &rule.Copyfolders}) {
        if (!value->empty()) {
            AppendItem(text, *value);
        }
    }
    return text;
}

// The number of signer lists leads only when there are any, so two lists and profile P give "2; P;
// " followed by the two forms.
std::string ResignExtra(const RuleSettings& rule) {
    std::string text;
    if (!rule.SignerLists.empty()) {
        text = std::to_string(rule.SignerLists.size()) + std::string(kSeparator);
    }
    return text + rule.ResignProfile + std::string(kSeparator) + Forms(rule);
}

}  // namespace

int OperationIndex(std::string_view code) {
    for (size_t i = 0; i < kOperations.size(); ++i) {
        if (kOperations[i].code == code) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// An unknown code is shown as it stands, so a rule with an operation outside the list can still be
// recognised in its row.
std::string OperationDisplayName(std::string_view code) {
    const int index = OperationIndex(code);
    return index < 0 ? std::string(code) : Text(kOperations[static_cast<size_t>(index)].name);
}

std::string ColumnTitle(int column) {
    static constexpr TextId kTitles[] = {
        TextId::ColumnDescription,  TextId::ColumnRules,       TextId::ColumnInputFolder,
        TextId::ColumnOutputFolder, TextId::ColumnErrorFolder, TextId::ColumnMasks,
        TextId::ColumnCsProfile,    TextId::ColumnExtra,
    };
    // The number column has no title and is turned away here with anything out of range. The
    // titles therefore start at the second column, which is why the index below is one less; their
    // order must follow RuleColumn.
    if (column <= kColumnNumber || column >= kRuleColumnCount) {
        return {};
    }
    return Text(kTitles[column - 1]);
}

std::array<int, kRuleColumnCount> RuleColumnWidths(int clientWidth, int scrollBar) {
    std::array<int, kRuleColumnCount> widths{};
    widths[kColumnNumber] = 3 * scrollBar;
    for (int column = kColumnNumber + 1; column < kRuleColumnCount; ++column) {
        // For a client width of 1000 and a scroll bar of 17, the number column gets 51 and the
        // others 949 / 8 = 118 each, leaving 5 unused. A list narrower than three scroll bars
        // gives them 0 rather than a negative width.
        widths[column] = std::max(0, clientWidth - 3 * scrollBar) / (kRuleColumnCount - 1);
    }
    return widths;
}

std::vector<size_t> ShownRules(const ProfileSettings& profile, std::string_view filter) {
    // The filter is folded once here and each description in the loop, so both sides compare in
    // the same form. An empty filter lets every rule with an operation through.
    const std::string folded = platform::FoldCase(filter);
    std::vector<size_t> shown;
    for (size_t i = 0; i < profile.Rules.size(); ++i) {
        const RuleSettings& rule = profile.Rules[i];
        // A rule without an operation gets no row but keeps its place, so the positions of later
        // rules still count it.
        if (rule.Operation.empty()) {
            continue;
        }
        if (!folded.empty() &&
            platform::FoldCase(rule.Descryption).find(folded) == std::string::npos) {
            continue;
        }
        shown.push_back(i);
    }
    return shown;
}

std::string RuleCellText(const RuleSettings& rule, size_t position, int column) {
    // Some settings hold "0" for nothing chosen; the output folder and CS profile cells show that
    // as blank.
    const auto zeroAsEmpty = [](const std::string& value) {
        return value == "0" ? std::string() : value;
    };
    switch (column) {
        case kColumnNumber:
            return std::to_string(position + 1);
        case kColumnDescription:
            return rule.Descryption;
        case kColumnRules:
            return OperationDisplayName(rule.Operation);
        case kColumnInput:
            return rule.PathIn;
        case kColumnOutput:
            return zeroAsEmpty(rule.PathOut);
        case kColumnError:
            return rule.PathError;
        case kColumnMasks:
            // No masks show as "0", a single mask shows itself, and several show only their
            // number.
            if (rule.Masks.empty()) {
                return "0";
            }
            return rule.Masks.size() == 1 ? rule.Masks[0] : std::to_string(rule.Masks.size());
        case kColumnCsProfile:
            return zeroAsEmpty(rule.ZCSProfile);
        case kColumnExtra:
            return ExtraText(rule);
        default:
            return {};
    }
}

// MOVE and RESG have layouts of their own and return early. For the other operations the text
// grows from a count, then the archivation, then the PACK or EXEC settings.
std::string ExtraText(const RuleSettings& rule) {
    if (rule.Operation == "MOVE") {
        return MoveExtra(rule);
    }
    if (rule.Operation == "RESG") {
        return ResignExtra(rule);
    }
    std::string text;
    // RESG also works with signer lists but has returned above, so it is absent here. Operations
    // that do not verify count their recipients instead.
    const bool verifies = IsOneOf(rule.Operation, {"CHCK", "CHKX", "DCHK", "DCCX"});
    const size_t count = verifies ? rule.SignerLists.size() : rule.Recipients.size();
    if (count > 0) {
        text = std::to_string(count);
    }
    const std::string archivation = ArchivationText(rule.ZipFile);
    if (!archivation.empty()) {
        if (!rule.Recipients.empty() || !rule.SignerLists.empty()) {
            text += kSeparator;
        }
        text += archivation;
    }
    if (rule.Operation == "PACK") {
        // Values of 0 or less are left out without a placeholder: a count of 10, a size of 0 and a
        // timeout of 60 give "10; 60".
        for (int32_t number : {rule.ArchCount, rule.ArchSize, rule.ArchTimeout}) {
            if (number > 0) {
                AppendItem(text, std::to_string(number));
            }
        }
        if (!rule.ArchName.empty()) {
            AppendItem(text, rule.ArchName);
        }
    }
    if (rule.Operation == "EXEC") {
        AppendItem(text, rule.ExecName);
        if (rule.ExecTimeout >= 1) {
            text += std::string(kSeparator) + std::to_string(rule.ExecTimeout);
        }
    }
    return text;
}

// Each block ends with an empty line. The order of steps matters, because the second output folder
// replaces the text gathered so far, while the settings after it are appended.
std::string ExtraDetails(const RuleSettings& rule) {
    const std::string end(kBlockEnd);
    std::string text;
    if (!rule.ResignProfile.empty()) {
        text += Text(TextId::ResignToCsProfile) + rule.ResignProfile + std::string(kLineEnd) +
                Forms(rule) + end;
    }
    for (size_t n = 0; n < rule.Recipients.size(); ++n) {
        text += Text(TextId::Recipient) + " " + std::to_string(n + 1) + ":" +
                std::string(kLineEnd) + rule.Recipients[n] + end;
    }
    for (const auto& list : rule.SignerLists) {
        text += Text(TextId::ListName) + ": " + list.ListName;
        for (size_t m = 0; m < list.Signers.size(); ++m) {
            text += std::string(kLineEnd) + Text(TextId::Signer) + " " + std::to_string(m + 1) +
                    ":" + std::string(kLineEnd) + list.Signers[m];
        }
        text += end;
    }
    if (rule.ZipFile != 0) {
        text += ArchivationText(rule.ZipFile) + end;
    }
    if (!rule.PathOut2.empty()) {
        // The second folder's block stands in place of everything before it.
        text = Text(TextId::SecondOutputFolder) + ": " + rule.PathOut2 + end;
    }
    const auto line = [&](TextId label, const std::string& value) {
        if (!value.empty()) {
            text += Text(label) + " " + value + end;
        }
    };
    // Leaves out 0 and passes the rest to line, so numbers get the same label and block end as
    // texts.
    const auto number = [&](TextId label, int32_t value) {
        if (value != 0) {
            line(label, std::to_string(value));
        }
    };
    line(TextId::DeleteExtension, rule.DelExt);
    line(TextId::AddExtension, rule.AddExt);
    line(TextId::AccountingFormat, rule.Folders);
    line(TextId::AccountingCopyFormat, rule.Copyfolders);
    number(TextId::FileCount, rule.ArchCount);
    number(TextId::ArchiveSize, rule.ArchSize);
    number(TextId::ArchivationTimeout, rule.ArchTimeout);
    line(TextId::ArchivesNameFormat, rule.ArchName);
    line(TextId::ExecutableFile, rule.ExecName);
    // A timeout without an executable is not shown, even when the rule holds one.
    if (!rule.ExecName.empty() && rule.ExecTimeout > 0) {
        number(TextId::ExecutionTimeout, rule.ExecTimeout);
    }
    return text;
}

std::string MasksDetails(const RuleSettings& rule) {
    std::string text;
    for (const auto& mask : rule.Masks) {
        text += std::string(kLineEnd) + mask;
    }
    return text;
}

// Gathers everything with repeats first and removes them at the end. The comparison is exact, so
// "*.TXT" and "*.txt" both stay.
std::vector<std::string> MaskSuggestions(const ProfileSettings& profile, const ExtensionSet& e) {
    std::vector<std::string> all;
    for (const auto& rule : profile.Rules) {
        all.insert(all.end(), rule.Masks.begin(), rule.Masks.end());
    }
    for (const std::string* ext :
         {&e.SigExt, &e.DsigExt, &e.EncExt, &e.B64Ext, &e.HashExt, &e.VerifyFileExt}) {
        all.push_back("*." + *ext);
    }
    for (const auto& ext : e.ExtExt) {
        all.push_back("*." + ext);
    }
    // Each text once, at the place of its last occurrence.
    std::vector<std::string> suggestions;
    // An entry is kept when no equal one follows: a, b, a gives b, a. A rule's mask that matches a
    // standard extension thus moves down among the extensions.
    for (size_t i = 0; i < all.size(); ++i) {
        if (std::find(all.begin() + static_cast<ptrdiff_t>(i) + 1, all.end(), all[i]) ==
            all.end()) {
            suggestions.push_back(all[i]);
        }
    }
    return suggestions;
}

size_t CopyRule(std::vector<RuleSettings>& rules, size_t position) {
    // The copy is made before the insertion and then moved in, so the source rule keeps its
    // content while the vector shifts or reallocates.
    RuleSettings copy = rules[position];
    rules.insert(rules.begin() + static_cast<ptrdiff_t>(position) + 1, std::move(copy));
    return position + 1;
}

// Takes positions by value, so sorting does not disturb the caller's list.
void DeleteRules(std::vector<RuleSettings>& rules, std::vector<size_t> positions) {
    std::sort(positions.begin(), positions.end());
    // A position given twice would otherwise erase a second rule, the one that moved into the gap.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    // Erasing from the highest position down keeps the lower ones valid: for {1, 3}, rule 3 goes
    // first and rule 1 has not moved.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
        rules.erase(rules.begin() + static_cast<ptrdiff_t>(*it));
    }
}

size_t MakeRuleFirst(std::vector<RuleSettings>& rules, size_t position) {
    // Rotation keeps the order of the other rules: position 2 in A B C D gives C A B D, where a
    // swap would give C B A D.
    std::rotate(rules.begin(), rules.begin() + static_cast<ptrdiff_t>(position),
                rules.begin() + static_cast<ptrdiff_t>(position) + 1);
    return 0;
}

size_t MakeRuleLast(std::vector<RuleSettings>& rules, size_t position) {
    // The mirror case: position 1 in A B C D gives A C D B, and the rule ends up at position 3.
    std::rotate(rules.begin() + static_cast<ptrdiff_t>(position),
                rules.begin() + static_cast<ptrdiff_t>(position) + 1, rules.end());
    return rules.size() - 1;
}

bool MoveRuleUp(std::vector<RuleSettings>& rules, size_t position) {
    if (position == 0) {
        return false;
    }
    std::swap(rules[position], rules[position - 1]);
    return true;
}

bool MoveRuleDown(std::vector<RuleSettings>& rules, size_t position) {
    // Adding to the position instead of subtracting from the size keeps the test right for an
    // empty vector, where size() - 1 would wrap around.
    if (position + 1 >= rules.size()) {
        return false;
    }
    std::swap(rules[position], rules[position + 1]);
    return true;
}

}  // namespace daskel::configuration
