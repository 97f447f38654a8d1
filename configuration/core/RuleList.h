// What the rule list shows of a profile's rules, and the list's commands on the rules: the
// operation list with its display names, the filter on descriptions, the cells and their
// details, the mask suggestions for the rule editor, and copying, deleting and reordering.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/core/ConfigModel.h"
#include "configuration/core/ConfigTexts.h"

namespace daskel::configuration {

struct Operation {
    std::string_view code;
    TextId name;
};

// The 24 operation codes in list order: the rule editor's combo position is the index.
inline constexpr std::array<Operation, 24> kOperations = {{
    {"ENCR", TextId::OperationEncr}, {"DECR", TextId::OperationDecr},
    {"HASH", TextId::OperationHash}, {"B64E", TextId::OperationB64e},
    {"B64D", TextId::OperationB64d}, {"SIGN", TextId::OperationSign},
    {"CHCK", TextId::OperationChck}, {"CHKX", TextId::OperationChkx},
    {"MOVE", TextId::OperationMove}, {"DELE", TextId::OperationDele},
    {"LENC", TextId::OperationLenc}, {"LDEC", TextId::OperationLdec},
    {"CDSG", TextId::OperationCdsg}, {"DSIG", TextId::OperationDsig},
    {"DCHK", TextId::OperationDchk}, {"DELS", TextId::OperationDels},
    {"RESG", TextId::OperationResg}, {"SGEN", TextId::OperationSgen},
    {"DCCX", TextId::OperationDccx}, {"ARCH", TextId::OperationArch},
    {"UNAR", TextId::OperationUnar}, {"PACK", TextId::OperationPack},
    {"UNPK", TextId::OperationUnpk}, {"EXEC", TextId::OperationExec},
}};

// Position of the code in the operation list (exact), or -1.
int OperationIndex(std::string_view code);
// The display name, or the code itself when it is not in the list.
std::string OperationDisplayName(std::string_view code);

enum RuleColumn {
    kColumnNumber,
    kColumnDescription,
    kColumnRules,
    kColumnInput,
    kColumnOutput,
    kColumnError,
    kColumnMasks,
    kColumnCsProfile,
    kColumnExtra,
    kRuleColumnCount,
};
std::string ColumnTitle(int column);

// The column widths for a list `clientWidth` wide: the number column three scroll-bar widths,
// the eight others sharing the rest evenly (what integer division leaves stays unused).
std::array<int, kRuleColumnCount> RuleColumnWidths(int clientWidth, int scrollBar);

// Positions of the rules that get a row: those with an operation whose description holds
// the filter, letter case aside (any letters, Cyrillic too, in both editions).
std::vector<size_t> ShownRules(const ProfileSettings& profile, std::string_view filter);

// The text of one cell of rule `position` (0-based; the row shows position + 1).
std::string RuleCellText(const RuleSettings& rule, size_t position, int column);
// The Extra cell: counts, archivation, MOVE, PACK and EXEC settings.
std::string ExtraText(const RuleSettings& rule);
// The Extra details box: every recipient, signer list, folder and setting, one block each.
std::string ExtraDetails(const RuleSettings& rule);
// The Masks details box: a line end before each mask.
std::string MasksDetails(const RuleSettings& rule);

// Masks the rule editor offers: the profile's masks (each once, at its last place), then
// "*." with each extension of the set and of ExtExt.
std::vector<std::string> MaskSuggestions(const ProfileSettings& profile,
                                         const ExtensionSet& extensions);

// Commands on a rule vector. Positions are valid; each returns the moved or new rule's
// position.
size_t CopyRule(std::vector<RuleSettings>& rules, size_t position);
void DeleteRules(std::vector<RuleSettings>& rules, std::vector<size_t> positions);
size_t MakeRuleFirst(std::vector<RuleSettings>& rules, size_t position);
size_t MakeRuleLast(std::vector<RuleSettings>& rules, size_t position);
// Up on the first and down on the last rule change nothing (false).
bool MoveRuleUp(std::vector<RuleSettings>& rules, size_t position);
bool MoveRuleDown(std::vector<RuleSettings>& rules, size_t position);

}  // namespace daskel::configuration
