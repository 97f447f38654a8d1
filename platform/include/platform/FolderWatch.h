// Who holds the files of the handler's input folders open, as the kernel tells it (inotify):
// every open and close, write, creation and rename of a file in a watched folder from the
// moment the watch began. A file is known when all its opens were seen: it was created in the
// folder by an open while the folder was watched. A file that was there before, one carried in
// from elsewhere, one that arrived by a link (created with no open of its own), one whose
// count fell below zero, one the proof stopped believing (Distrust), and every file after
// events were lost (the kernel's queue overflowed) is not: its proof falls back (see
// BusyProof.h).
//
// The count is a hint: the kernel merges two identical events that follow each other unread
// (two opens, two closes), so it may be off by one either way. The proof therefore also asks
// how long a file has been quiet.
//
// One watch serves the process (the worker's input folders); a reader thread reads the kernel's
// queue as soon as anything is in it, and every look reads what has come up to that moment.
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

#include "platform/OpenFiles.h"

namespace daskel::platform {

// What the watch has seen of one file up to now.
struct FileSight {
    bool watched = false;    // its folder is watched
    bool known = false;      // every open of the file was seen
    int64_t open = 0;        // opens less closes seen (descriptors of ours included)
    uint64_t lastWrite = 0;  // mark of its last write, or close after writing; 0 for none
    uint64_t mark = 0;       // mark of the latest event read (a proof's "seen up to")
    // Time since its last creation, write or close after writing (a writer at work), and
    // since its last event of any kind but a rename; since the watch began for a file that
    // had none.
    std::chrono::steady_clock::duration sinceWrite{};
    std::chrono::steady_clock::duration sinceEvent{};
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
    // The count of the file is no longer believed (stuck up, or below what this process
    // holds): the file is unknown until it leaves the folder, and opens and closes are counted
    // from here on as from zero.
    void Distrust(const std::filesystem::path& file);

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        bool known = false;
        // Created, its creator's open not seen yet: the next event tells whether it came by
        // an open (known) or by a link (not known).
        bool awaitingOpen = false;
        int64_t opens = 0;
        int64_t closes = 0;
        int64_t discount = 0;  // the count not believed (Distrust): opens are counted from it
        uint64_t lastWrite = 0;
        Clock::time_point wrote{};  // last creation, write or close after writing
        Clock::time_point event{};  // last event but a rename
    };
    struct Folder {
        std::string path;
        std::unordered_map<std::string, Entry> files;
        Clock::time_point since{};  // when the watch of the folder began
    };
    struct Moving {
        Entry entry;
        std::chrono::steady_clock::time_point since;  // when it left its name
    };

    void Drain();  // with mutex_ held
    void Handle(int wd, uint32_t mask, uint32_t cookie, const std::string& name);
    // The entry of a file, with mutex_ held; null when its folder is not watched.
    Entry* Find(const std::filesystem::path& file, Folder** folder = nullptr);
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
