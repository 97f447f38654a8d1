// The handler's worker: loads the running profile, opens one crypto context per CS profile,
// and runs the rules in cycles until it obtains the stop signal or a failure ends it.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "handler/config/ProfileSettings.h"
#include "handler/engine/CryptoLibrary.h"
#include "handler/engine/HandlerState.h"
#include "handler/engine/RuleDispatch.h"

namespace daskel::handler {

// The worker's run on the handler's state, with the crypto library and the dispatch table
// it uses (HandlerThreadProc passes the real ones).
void RunProfileWorker(HandlerState& state, CryptoLibrary& crypto, const DispatchTable& dispatch);

// The rule's folders (input, output when set, error, second output when set): the first
// missing one sets skip and is recorded, at most once per clock hour while it lasts.
// 0, or the error of the record that could not be written.
uint32_t CheckRuleFolders(const std::filesystem::path& logFolder, LogFileNames& names,
                          const std::string& profile, RuleSettings& rule, int ruleNumber,
                          bool& skip);

// The flags QCERT_Initialize gets for the CS profile at index i of the profile's lists.
uint32_t ContextFlags(const ProfileSettings& settings, size_t i);

// The context list of the rules (each CS profile once, resign profiles after their rule's)
// with every rule's ContextIndex and ResignContextIndex set.
std::vector<CsProfileContext> BuildContextList(ProfileSettings& settings);

}  // namespace daskel::handler
