/*
 * Builds the texts by which records name rules and paths, escaping control characters so that a
 * line break in a name cannot split a record.
 */
#include "handler/common/protocol/RecordText.h"

#include "handler/log/Messages.h"
#include "platform/Text.h"

namespace daskel::handler {

std::string RulePrefix(const RuleSettings& rule, int ruleIndex) {
    // The index counts from 0, the text from 1: index 2 gives rule 3.
    const std::string format = FillNumbers(Msg(MessageId::RulePrefix), {ruleIndex + 1});
    const std::string description = rule.Descryption.empty()
                                        ? std::string()
                                        : " ('" + platform::EscapeControls(rule.Descryption) + "')";
    return FillPlaceholders(format, {description});
}

std::string Quoted(const std::filesystem::path& path) {
    return platform::EscapeControls(path.string());
}

}  // namespace daskel::handler
