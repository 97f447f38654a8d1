// Who holds the files of the handler's input folders open, as the kernel tells it (inotify):
// every open and close, write, creation and rename of a file in a watched folder from the
// moment the watch began. A file is known when all its opens were seen: it appeared in the
// folder (created there) while the folder was watched. A file that was there before, one
// carried in from elsewhere, one with a second name, and every file after events were lost
// (the kernel's queue overflowed) is not: its proof falls back (see ProbeFileFree).
//
// One watch serves the process (the worker's input folders); a reader thread keeps the
// kernel's queue short, and every look reads what has come up to that moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/Files.h"

namespace daskel::platform {

// What the watch has seen of one file up to now.
struct FileSight {
    bool watched = false;    // its folder is watched
    bool known = false;      // every open of the file was seen
    int64_t open = 0;        // opens less closes seen (descriptors of ours included)
    uint64_t lastWrite = 0;  // mark of its last write, or close after writing; 0 for none
    uint64_t mark = 0;       // mark of the latest event read (a proof's "seen up to")
};

class FolderWatch {
  public:
    FolderWatch();  // watches nothing until Watch()
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the folder from now on; again after it was removed or replaced. To be called
    // while no proof is pending (between operations): what is kept of files not known and
    // not held open is let go. Nothing happens
    // for a folder that cannot be watched (none there, no inotify, a file system whose files
    // others change from elsewhere, such as a network share): its files stay unknown.
    void Watch(const std::filesystem::path& folder);
    // The file's sight, after reading every event that has come.
    FileSight Look(const std::filesystem::path& file);

  private:
    struct Entry {
        bool known = false;
        int64_t opens = 0;
        int64_t closes = 0;
        uint64_t lastWrite = 0;
    };
    struct Folder {
        std::unordered_map<std::string, Entry> files;
    };
    struct Moving {
        Entry entry;
        std::chrono::steady_clock::time_point since;  // when it left its name
    };

    void Drain();  // with mutex_ held
    void Handle(int wd, uint32_t mask, uint32_t cookie, const std::string& name);
    void Read();  // the reader thread

    std::mutex mutex_;
    UniqueFd inotify_;
    UniqueFd wake_;  // eventfd that ends the reader
    std::thread reader_;
    std::unordered_map<int, Folder> folders_;      // by watch descriptor
    std::map<std::string, int> watchOf_;           // folder path → watch descriptor
    std::unordered_map<uint32_t, Moving> moving_;  // renamed from a name, by cookie
    uint64_t mark_ = 0;
};

// The watch that the proofs ask (the worker's); none (nullptr) where nothing is watched.
void SetCurrentFolderWatch(FolderWatch* watch);
FolderWatch* CurrentFolderWatch();

}  // namespace daskel::platform
