// Saving the whole configuration: profiles no longer in the model lose their keys, the root
// values are written, and every profile is rewritten with its rules key rebuilt from scratch.
#pragma once

#include "configuration/core/ConfigModel.h"
#include "handler/log/MessageBox.h"

namespace daskel::configuration {

// Writes everything in one transaction. The first failure is reported, naming the profile
// and the rule it met, and undoes the whole save: the store keeps what it held, the changed
// flag its value, and false is returned. On success the changed flag becomes 0. The root key
// is opened, never created (only loading creates it); `LastCrlUpdate`, values the model does
// not know and profiles it never loaded (another tool's, added meanwhile) are left as they
// are: only a loaded or saved profile that the user removed loses its key.
bool SaveConfiguration(ConfigModel& model, const WindowRect& placement, WindowHandle owner);

// The main window's rectangle alone, for its next start, whatever else is saved or not: at
// every way out of the program. Written in a transaction of its own; a store that cannot take
// it (no root key yet, another tool's lock) keeps what it had, without a word.
void KeepWindowPlacement(const WindowRect& placement);

// The key of a profile that another tool has added to the store and that a profile of this
// name (letter case folded) would write over, or "" when there is none. Profiles the program
// loaded or saved are its own, even when the user removed them since.
std::string ForeignProfileKey(const ConfigModel& model, std::string_view name);

}  // namespace daskel::configuration
