// Where the monitor looks for the handler's logs: the configuration's `LogPath`, the default
// folder when that is empty, or, on a store without the handler's key, the command line or
// the user's choice.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace daskel::monitor {

struct LogFolderChoice {
    enum class Next {
        Run,      // folder is set
        AskUser,  // the "Log path" dialog decides
        End,      // a failure was reported: the program ends
    };
    Next next = Next::End;
    std::filesystem::path folder;
};

// arguments: the command line after the program's name. With the handler's key present its
// `LogPath` is used as it stands, or the default folder (created) when it is empty or cannot
// be read; with the key missing, the first of two or more arguments names the folder.
LogFolderChoice ChooseLogFolder(const std::vector<std::string>& arguments);

// A folder the "Log path" dialog accepts: absolute, existing, a folder.
bool IsUsableLogFolder(const std::filesystem::path& folder);

}  // namespace daskel::monitor
