// How the records name paths and rules.
#pragma once

#include <filesystem>
#include <string>

#include "handler/config/ProfileSettings.h"

namespace daskel::handler {

// "Rule %d%s. " with the rule's number and " ('description')" when it has one.
std::string RulePrefix(const RuleSettings& rule, int ruleIndex);

// A path or name as it goes into a record: control characters written as \xNN.
std::string Quoted(const std::filesystem::path& path);

}  // namespace daskel::handler
