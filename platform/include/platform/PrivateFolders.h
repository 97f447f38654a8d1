// Folders of this user's alone (temporary files, state kept across runs, locks) and the
// temporary files in them.
// Every function returns 0 or a Windows-numbered code (see Text.h).
#pragma once

#include <filesystem>
#include <string>

#include "platform/OpenFiles.h"

namespace daskel::platform {

namespace fs = std::filesystem;

// Private temporary folder, on disk: ${XDG_CACHE_HOME:-$HOME/.cache}/daskel/tmp (0700),
// every missing level created; refused (5) when it is not a folder of this user's or
// others may write it. With a scope set, the folder of that name below it, so that the
// temporary files of one process are apart from another's. out names the folder even when
// it is refused (empty when there is no home to find it in).
uint32_t PrivateTempDir(fs::path& out);
// The folder of all scopes, whatever the scope.
uint32_t PrivateTempRoot(fs::path& out);
// The scope of this process's temporary files; empty for none.
void SetPrivateTempScope(const std::string& scope);
// Whether path names a file in this process's private temporary folder (PrivateTempDir): a
// temporary file, read by this process alone and removed on every path, never made durable.
bool IsPrivateTemporary(const fs::path& path);
// The private folder of state kept across runs: ${XDG_STATE_HOME:-$HOME/.local/state}/daskel/
// <name> (0700), refused as PrivateTempDir's; out names it even then.
uint32_t PrivateStateDir(const std::string& name, fs::path& out);
// The private folder of locks: $XDG_RUNTIME_DIR/daskel, else "<sharedBase>/daskel-<uid>"
// (0700), refused (5) when it is not a folder of this user's.
uint32_t PrivateFolder(const char* sharedBase, fs::path& out);

// A mkstemp file (0600) in the private folder, removed on destruction.
class TempFile {
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(TempFile&&) noexcept;
    TempFile& operator=(TempFile&&) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    uint32_t Create(const std::string& prefix = "tmp");
    // Only a free name in the private folder, for a writer that creates the file itself and
    // never replaces one (a library that opens by name): nothing is created, and nobody else
    // can take the name in a folder that is ours alone. Removed on destruction if written.
    uint32_t ReserveName(const std::string& prefix = "tmp");
    const fs::path& Path() const { return path_; }
    int Fd() const { return fd_.Get(); }
    void Remove();

  private:
    UniqueFd fd_;
    fs::path path_;
};

}  // namespace daskel::platform
