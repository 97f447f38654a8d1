#include "monitor/core/LogFolderWatch.h"

#include <sys/inotify.h>

#include <algorithm>

#include "platform/InotifyEvents.h"

namespace daskel::monitor {

namespace {

// Names only: what is written into the files the timed look finds out.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                           IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

LogFolderWatch::LogFolderWatch(std::filesystem::path folder) : folder_(std::move(folder)) {
    inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    Watch();
}

void LogFolderWatch::Watch() {
    watch_ = inotify_ ? inotify_add_watch(inotify_.Get(), folder_.c_str(), kMask) : -1;
    watching_ = watch_ >= 0;
}

std::vector<FolderChange> LogFolderWatch::Take() {
    if (!inotify_) {
        return {};
    }
    std::vector<FolderChange> changes;
    // A rename told by half at the last read whose other half has not come since: the file
    // went to another folder.
    std::vector<Pending> carriedOut = std::move(pending_);
    pending_.clear();
    bool lost = false;
    platform::ReadInotifyEvents(
        inotify_.Get(), [&](const struct inotify_event& event, std::string_view told) {
            const uint32_t mask = event.mask;
            if (mask & IN_Q_OVERFLOW) {
                lost = true;
                return;
            }
            if (event.wd != watch_) {
                return;  // of a watch set up before the folder was replaced
            }
            if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (!(mask & IN_IGNORED)) {
                    inotify_rm_watch(inotify_.Get(), watch_);
                }
                watch_ = -1;
                watching_ = false;
                lost = true;
                return;
            }
            if (told.empty() || (mask & IN_ISDIR)) {
                return;
            }
            std::string name(told);
            if (mask & IN_MOVED_FROM) {
                pending_.push_back({event.cookie, std::move(name)});
            } else if (mask & IN_MOVED_TO) {
                FolderChange change{FolderChange::Kind::Renamed, {}, std::move(name)};
                for (auto* list : {&pending_, &carriedOut}) {
                    const auto from = std::find_if(list->begin(), list->end(), [&](const auto& p) {
                        return p.cookie == event.cookie;
                    });
                    if (from != list->end()) {
                        change.from = std::move(from->from);
                        list->erase(from);
                        break;
                    }
                }
                changes.push_back(std::move(change));
            } else if (mask & IN_CREATE) {
                changes.push_back({FolderChange::Kind::Created, std::move(name), {}});
            } else if (mask & IN_DELETE) {
                changes.push_back({FolderChange::Kind::Removed, std::move(name), {}});
            }
        });
    // Those carried out came before everything read now.
    std::vector<FolderChange> told;
    for (auto& out : carriedOut) {
        told.push_back({FolderChange::Kind::Renamed, std::move(out.from), {}});
    }
    told.insert(told.end(), std::make_move_iterator(changes.begin()),
                std::make_move_iterator(changes.end()));
    if (!watching_) {
        Watch();
        lost = lost || watching_;  // what happened while nothing was watched went untold
    }
    if (lost) {
        pending_.clear();
        told.push_back({FolderChange::Kind::Lost, {}, {}});
    }
    return told;
}

}  // namespace daskel::monitor
