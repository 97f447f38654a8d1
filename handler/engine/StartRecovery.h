// What a crash, a kill or a power cut left behind, taken back when a profile starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "handler/common/protocol/RecoveryJournal.h"
#include "handler/config/ProfileSettings.h"
#include "platform/OpenFiles.h"

namespace daskel::handler {

// Takes back what the journal of the profile's previous run holds, and the journals of
// profiles that no handler runs now (a running profile's journal is locked, and nothing of it
// is touched):
//   - an output set that began to appear is completed when every output and input is still at
//     hand and no input was written since, else its outputs are removed so that the input is
//     handled again; both logs tell which;
//   - hidden work files of outputs are removed when nobody holds them;
//   - the temporary files of those runs are removed (each profile has a folder of its own in
//     the private temporary folder; files loose in that folder are from older versions);
//   - a file that such a run gave its temporary name ("<name>.xtp") gets its name back, told in
//     both logs, when it lies in a folder that an enabled rule of this profile reads with a
//     mask its name matches, nobody holds it and the name is free; otherwise it stays, still
//     noted. A "….xtp" that no run of the handler named is never touched.
// Nothing is ever replaced. The profile's journal starts over with what stays. 0, or the error
// of a record that could not be written, or of the profile's journal that could not be
// written anew (rewritten, when given, tells which): before anything was taken back, or after,
// in which case a later start leaves the sets already completed as they are.
// Temporary names of the profile's last run that stayed only because someone might still hold
// the file (another account's file written moments before, which only its modification time
// can tell free) go into waiting, to be given back at a later pass of the rules.
using WaitingNames = std::map<std::filesystem::path, platform::FileId>;
uint32_t RecoverLeftovers(const std::filesystem::path& logFolder, const std::string& profile,
                          ProfileSettings& settings, RecoveryJournal& journal,
                          WaitingNames* waiting = nullptr, bool* rewritten = nullptr);

// Gives back the waiting names whose files are free now, told in both logs as at the start;
// a name whose file has gone or cannot be given back leaves the list (it stays noted, for the
// next start). 0, or the error of a record that could not be written.
uint32_t RestoreWaitingNames(const std::filesystem::path& logFolder, const std::string& profile,
                             ProfileSettings& settings, WaitingNames& waiting);

}  // namespace daskel::handler
