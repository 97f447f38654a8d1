#include "platform/FolderWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/InotifyEvents.h"

namespace daskel::platform {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY | IN_CREATE |
                           IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_EXCL_UNLINK | IN_ONLYDIR;

// A rename's two events are queued one after the other; the second is waited for this long.
constexpr auto kMoveWait = std::chrono::seconds(1);
// A file created by an open is born as its creation is told; one born this much earlier came
// by a link.
constexpr auto kLinkedAge = std::chrono::seconds(2);

std::atomic<FolderWatch*> gCurrent{nullptr};

// File systems whose files others change from elsewhere (network shares, user-space file
// systems): their events tell only what happens on this machine.
bool WithoutEvents(const fs::path& folder) {
    struct statfs info {};
    if (statfs(folder.c_str(), &info) != 0) {
        return true;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE
        case 0x01021997:  // 9P
        case 0x00C36400:  // Ceph
        case 0x5346414F:  // AFS
        case 0x73757245:  // Coda
        case 0x564C:      // NCP
        case 0x7461636F:  // OCFS2
        case 0x01161970:  // GFS2
            return true;
        default:
            return false;
    }
}

// The folder as its files' paths name it: "/in/" and "/in" are one folder.
std::string Key(const fs::path& folder) {
    std::string key = folder.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') {
        key.pop_back();
    }
    return key;
}

}  // namespace

FolderWatch::FolderWatch() = default;

FolderWatch::~FolderWatch() {
    if (reader_.joinable()) {
        const uint64_t one = 1;
        (void)!write(wake_.Get(), &one, sizeof one);
        reader_.join();
    }
}

void FolderWatch::Watch(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    if (!inotify_) {
        inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!inotify_ || !wake_) {
            inotify_.Reset();
            return;  // no watch at all: every file is unknown
        }
        reader_ = std::thread(&FolderWatch::Read, this);
    }
    Drain();  // what the old watch of the folder saw belongs to it
    // Between operations no proof is pending: what is known of a file that nobody holds
    // open and that is not known anyway is nothing worth keeping (names of unnamed files
    // this process wrote into the folder, say).
    for (auto& [descriptor, watched] : folders_) {
        std::erase_if(watched.files, [](const auto& item) {
            return !item.second.known &&
                   item.second.opens - item.second.closes <= item.second.discount;
        });
    }
    const std::string key = Key(folder);
    const int wd = WithoutEvents(key) ? -1 : inotify_add_watch(inotify_.Get(), key.c_str(), kMask);
    const auto known = watchOf_.find(key);
    if (known != watchOf_.end() && known->second != wd) {
        // Another folder under the name now: the old one is watched no more.
        const int old = known->second;
        watchOf_.erase(known);
        bool shared = false;
        for (const auto& [path, other] : watchOf_) {
            shared = shared || other == old;
        }
        if (!shared) {
            inotify_rm_watch(inotify_.Get(), old);
            folders_.erase(old);
        }
    }
    if (wd >= 0) {
        watchOf_[key] = wd;
        if (folders_.try_emplace(wd).second) {
            folders_[wd].path = key;
            folders_[wd].since = Clock::now();
        }
    }
}

FolderWatch::Entry* FolderWatch::Find(const fs::path& file, Folder** folder) {
    const auto watch = watchOf_.find(Key(file.parent_path()));
    if (watch == watchOf_.end()) {
        return nullptr;
    }
    const auto found = folders_.find(watch->second);
    if (found == folders_.end()) {
        return nullptr;
    }
    if (folder != nullptr) {
        *folder = &found->second;
    }
    auto& files = found->second.files;
    const auto entry = files.find(file.filename().string());
    return entry != files.end() ? &entry->second : nullptr;
}

FileSight FolderWatch::Look(const fs::path& file) {
    std::lock_guard lock(mutex_);
    FileSight sight;
    if (!inotify_) {
        return sight;
    }
    Drain();
    sight.mark = mark_;
    Folder* folder = nullptr;
    Entry* entry = Find(file, &folder);
    if (folder == nullptr) {
        return sight;
    }
    sight.watched = true;
    const auto now = Clock::now();
    sight.sinceWrite = sight.sinceEvent = now - folder->since;
    if (entry == nullptr) {
        return sight;
    }
    if (entry->awaitingOpen) {
        // Looked at before its creator's open was seen: an open seen from now on may be
        // anyone's, this process's own included.
        entry->awaitingOpen = false;
        entry->known = false;
    }
    sight.known = entry->known;
    sight.open = entry->opens - entry->closes - entry->discount;
    sight.lastWrite = entry->lastWrite;
    sight.sinceWrite = now - std::max(entry->wrote, folder->since);
    sight.sinceEvent = now - std::max(entry->event, folder->since);
    return sight;
}

void FolderWatch::Distrust(const fs::path& file) {
    std::lock_guard lock(mutex_);
    if (Entry* entry = Find(file)) {
        entry->known = false;
        entry->discount = entry->opens - entry->closes;
    }
}

void FolderWatch::Drain() {
    ReadInotifyEvents(inotify_.Get(),
                      [this](const struct inotify_event& event, std::string_view name) {
                          Handle(event.wd, event.mask, event.cookie, std::string(name));
                      });
    // A name renamed out of every watched folder: its file is gone from here.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(moving_, [&](const auto& item) { return now - item.second.since > kMoveWait; });
}

void FolderWatch::Handle(int wd, uint32_t mask, uint32_t cookie, const std::string& name) {
    ++mark_;
    if (mask & IN_Q_OVERFLOW) {
        // Events were lost: nothing is known of any file until it appears anew.
        for (auto& [descriptor, folder] : folders_) {
            folder.files.clear();
        }
        moving_.clear();
        return;
    }
    const auto folder = folders_.find(wd);
    if (folder == folders_.end()) {
        return;
    }
    if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The folder is gone from its place: its name is watched anew by the next Watch().
        std::erase_if(watchOf_, [wd](const auto& item) { return item.second == wd; });
        if (!(mask & IN_IGNORED)) {
            inotify_rm_watch(inotify_.Get(), wd);
        }
        folders_.erase(folder);
        return;
    }
    if (name.empty() || (mask & IN_ISDIR)) {
        return;
    }
    auto& files = folder->second.files;
    const auto now = Clock::now();
    if (mask & IN_CREATE) {
        Entry& entry = files[name] = Entry{true, true};
        entry.wrote = entry.event = now;
        // A second name still there, or a file born well before: it came by a link, its
        // writers' opens are of another folder.
        struct statx st {};
        const std::string path = folder->second.path + "/" + name;
        if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_NLINK | STATX_BTIME, &st) ==
                0 &&
            (st.stx_nlink > 1 ||
             ((st.stx_mask & STATX_BTIME) != 0 &&
              std::chrono::system_clock::now() -
                      std::chrono::system_clock::from_time_t(st.stx_btime.tv_sec) >
                  kLinkedAge))) {
            entry.known = false;
            entry.awaitingOpen = false;
        }
    }
    if (mask & IN_MOVED_TO) {
        const auto from = moving_.find(cookie);
        // Carried in from a folder not watched: who has it open is not known.
        files[name] = from != moving_.end() ? from->second.entry : Entry{};
        if (from != moving_.end()) {
            moving_.erase(from);
        }
    }
    if (mask & (IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
        Entry& entry = files[name];
        if (entry.awaitingOpen) {
            // Created by an open, or by a link whose writers' opens are of another folder.
            entry.awaitingOpen = false;
            entry.known = entry.known && (mask & IN_OPEN) != 0;
        }
        entry.event = now;
        if (mask & IN_OPEN) {
            ++entry.opens;
        }
        if (mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
            ++entry.closes;
        }
        if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
            entry.lastWrite = mark_;
            entry.wrote = now;
        }
        if (entry.opens - entry.closes < entry.discount) {
            entry.known = false;  // an open went unseen, or two were merged into one
        }
    }
    if (mask & IN_MOVED_FROM) {
        const auto entry = files.find(name);
        moving_[cookie] = {entry != files.end() ? entry->second : Entry{},
                           std::chrono::steady_clock::now()};
        if (entry != files.end()) {
            files.erase(entry);
        }
    }
    if (mask & IN_DELETE) {
        files.erase(name);
    }
}

void FolderWatch::Read() {
    for (;;) {
        struct pollfd ready[2] = {{inotify_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        if (poll(ready, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (ready[1].revents != 0) {
            return;
        }
        // Read at once: an event left unread is merged with an identical one after it.
        std::lock_guard lock(mutex_);
        Drain();
    }
}

void SetCurrentFolderWatch(FolderWatch* watch) {
    gCurrent.store(watch);
}

FolderWatch* CurrentFolderWatch() {
    return gCurrent.load();
}

}  // namespace daskel::platform
