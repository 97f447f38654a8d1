// How outputs become durable and get their names: a file's data synced, the data of many
// files synced side by side (each file's own sync, never one of the whole file system, which
// would wait for every other process's writes), each folder synced once for the names given
// in it, names given without replacing, and the names of a set taken back when the set cannot
// appear whole. The outputs of the handler's files (OutputFile, the batches and sets of the
// per-file protocol, archives) and the files written anew whole (ReplaceWhole) go through
// these calls.
//
// Every function returns 0 or a Windows-numbered code (see Text.h), read from errno before
// any other call could change it. A failed sync fails what it was to make durable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace daskel::platform {

// The data and size of an open file durable.
[[nodiscard]] uint32_t SyncData(int fd);

// The data of several open files durable: each file's own data sync, up to kSyncsAtOnce of
// them under way at once on threads of their own and the caller's, so that the file system
// commits them together and the disk's cache flushes serve many of them at once (an archive of
// 5,000 small files unpacks in about two thirds of the time with 64 under way than with 16).
// codes[i] is 0 or why fds[i] is not durable, a failure of that file alone. Where no thread can
// start, the files are synced one after another.
inline constexpr size_t kSyncsAtOnce = 64;
void SyncDataTogether(const std::vector<int>& fds, std::vector<uint32_t>& codes);

// The names in a folder durable, after names were given, changed or removed in it. A file
// system that cannot sync a folder at all (it refuses the call as such) keeps names as it
// keeps them: 0.
[[nodiscard]] uint32_t SyncFolder(const std::filesystem::path& folder);
[[nodiscard]] uint32_t SyncFolderAt(int folderFd);

// Folders in which names were given and not yet synced, each synced once however many names
// it got: the outputs of several files share the sync of their folder.
class FolderSyncs {
  public:
    void Add(const std::filesystem::path& folder);
    bool Empty() const { return folders_.empty(); }
    // Syncs each folder once and forgets them all; the folders that failed, with the code.
    [[nodiscard]] std::vector<std::pair<std::filesystem::path, uint32_t>> SyncAll();

  private:
    std::vector<std::filesystem::path> folders_;
};

// The file named from under the name to, never replacing a file of that name (80 when there is
// one); a file system without RENAME_NOREPLACE gets a link and an unlink, which never replace
// either. Relative names are taken in the folders fromDir and toDir (AT_FDCWD for none).
[[nodiscard]] uint32_t NameNoReplace(int fromDir, const char* from, int toDir, const char* to);
[[nodiscard]] uint32_t NameNoReplace(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// The step of ReplaceWhole that failed.
enum class ReplaceStep {
    Create,      // the work file could not be made: nothing changed
    Write,       // its data could not be written or made durable: nothing changed
    Name,        // it could not take the name: nothing changed
    FolderSync,  // the name is given, but may not survive a power cut
};

// Puts content under path in one step, replacing a file of that name (never what a link
// points to): written under a hidden work name in the same folder, which readers of the folder
// pass over (IsPartialOutputName), given mode less the umask, its data synced, renamed over
// path, and the folder synced. A crash leaves the old file or the new one, and at most the work
// name. 0, or the code of the first failure, the step in *failed; before the rename the work
// name is removed and path is as it was.
[[nodiscard]] uint32_t ReplaceWhole(const std::filesystem::path& path, std::string_view content,
                                    unsigned mode, ReplaceStep* failed = nullptr);

// The names a set of outputs has got so far, taken back should the set not appear whole: new
// files removed, moved files moved back, the latest first.
class NamesGiven {
  public:
    NamesGiven() = default;
    // Takes back whatever is neither kept nor taken back yet.
    ~NamesGiven() { TakeBack(); }
    NamesGiven(const NamesGiven&) = delete;
    NamesGiven& operator=(const NamesGiven&) = delete;

    // A new file named path.
    void Named(const std::filesystem::path& path);
    // An existing file that moved from one name to another.
    void Moved(const std::filesystem::path& from, const std::filesystem::path& to);
    // The set appeared whole: nothing is taken back.
    void Keep() { given_.clear(); }
    // Every name taken back (a moved file that cannot go back stays where it is).
    void TakeBack();

  private:
    struct Given {
        std::filesystem::path path;
        std::filesystem::path movedFrom;  // empty for a new file
    };
    std::vector<Given> given_;
};

}  // namespace daskel::platform
