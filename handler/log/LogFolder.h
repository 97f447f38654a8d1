// Where the logs go when `LogPath` is empty, and the start-up proof that the folder can
// be written. Used by the handler and the monitor alike.
#pragma once

#include <cstdint>
#include <filesystem>

namespace daskel::handler {

// ${XDG_STATE_HOME:-$HOME/.local/state}/KORRIND/zorptray.
std::filesystem::path DefaultLogFolder();

// Creates every missing level of the folder; 0 or the failure's code.
uint32_t CreateLogFolder(const std::filesystem::path& folder);

// Creates a new file of a name of its own in the folder, writes a byte and removes it again;
// 0 or the failure's code.
uint32_t ProveLogFolderWritable(const std::filesystem::path& folder);

}  // namespace daskel::handler
