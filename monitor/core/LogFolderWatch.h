// The names that come and go in the log folder, as the kernel tells them (inotify): a file
// renamed with both its names, one created, one removed. A log renamed away twice between two
// looks is followed by its names this way, so that what it holds is not lost with the name.
// Where nothing can be watched (no inotify, the folder replaced or not there yet) the timed
// look alone finds what changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/OpenFiles.h"

namespace daskel::monitor {

struct FolderChange {
    enum class Kind {
        Renamed,  // from → to; from is empty for a file carried in, to for one carried out
        Created,  // from
        Removed,  // from
        Lost,     // changes went untold (the kernel's queue overflowed, the watch was lost)
    };
    Kind kind = Kind::Lost;
    std::string from;
    std::string to;
};

class LogFolderWatch {
  public:
    explicit LogFolderWatch(std::filesystem::path folder);

    // Readable when a change is waiting; -1 while nothing is watched.
    int Descriptor() const { return inotify_.Get(); }
    bool Watching() const { return watching_; }

    // Every change told since the last call, in order, without waiting. A watch that was
    // lost (the folder removed or replaced) is set up again, and tells Lost.
    std::vector<FolderChange> Take();

  private:
    void Watch();

    std::filesystem::path folder_;
    platform::UniqueFd inotify_;
    int watch_ = -1;
    bool watching_ = false;
    // A rename whose second name had not been told when the queue was read: kept for the
    // next read, where it ends as a file carried out if its other half is not there either.
    struct Pending {
        uint32_t cookie = 0;
        std::string from;
    };
    std::vector<Pending> pending_;
};

}  // namespace daskel::monitor
