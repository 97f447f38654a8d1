// File-system primitives with the guarantees the operations rely on: moves and copies that
// never replace, outputs that appear whole and private temporary files (the busy probe is in
// BusyProof.h).
// Every function returns 0 or a Windows-numbered code (see Text.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace daskel::platform {

namespace fs = std::filesystem;

// An owned descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// What shows that a file was written, replaced or touched since it was noted: its identity,
// size, modification time and change time. A file nobody writes keeps all of them.
struct FileStamp {
    bool noted = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    static FileStamp Of(const struct stat& st);
    bool operator==(const FileStamp& o) const;
};
// The stamp of an open file, or of the file at path (not following a link); a stamp that
// cannot be read is not noted.
FileStamp StampOf(int fd);
FileStamp StampOf(const fs::path& path);

struct FreeProof;
// Which file a name stands for: its device and inode, and its birth time where the file
// system keeps one, so that an inode number reused for a new file is not taken for the old.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birth = 0;  // nanoseconds; 0 where unknown

    bool operator==(const FileId& o) const {
        return device == o.device && inode == o.inode && birth == o.birth;
    }
    bool operator!=(const FileId& o) const { return !(*this == o); }
};
// The identity of the file at path (not following a link), or of an open file; 0 or the code.
uint32_t IdOf(const fs::path& path, FileId& out);
uint32_t IdOf(int fd, FileId& out);

// Whether a rename can carry the file at path into folder: both lie on one mount (or one of
// them cannot be looked at, and the rename will say what is wrong).
bool OnOneMount(const fs::path& path, const fs::path& folder);

// Told of every hidden work name ("….daskel-part") that an OutputFile is about to create or
// reserve, before it exists, and of its end (given its final name, or removed), so that a
// process can list what a crash would leave behind. One ledger per process, or none. A name
// the ledger cannot note (0 or the code) is not made.
class PartLedger {
  public:
    virtual ~PartLedger() = default;
    virtual uint32_t PartStarted(const fs::path& path) = 0;
    virtual void PartEnded(const fs::path& path) = 0;
};
void SetPartLedger(PartLedger* ledger);
PartLedger* CurrentPartLedger();

// Rename that fails with 183 when the target exists; across file systems (regular files
// only) a copy that appears whole under the target name with the source's permissions and
// times, synced, then removal of the source. A source written while it was copied keeps
// its place and the copy is dropped (32): a writer another process still holds must not
// lose the rest of its file. With a proof (ProbeFileFree, BusyProof.h), the move keeps it: a source
// for which it no longer holds, before the rename or the removal, stays where it is (32), and one
// written in the moment of the rename goes back. After any failure the target name is free as
// before and the source is where it was.
uint32_t MoveNoReplace(const fs::path& from, const fs::path& to, const FreeProof* proof = nullptr);
// Copy of a regular file (never through a symlink) to a new name, 80 when it exists; the
// copy keeps the source's permissions and times and appears whole (see OutputFile).
uint32_t CopyNoReplace(const fs::path& from, const fs::path& to);
// The same file under a second name where the file system allows it (one file system, a
// file the caller may link): nothing is copied, the file and the new name are synced. Where
// it does not, a copy as CopyNoReplace. 80 when the target exists. The link changes the
// file's change time, nothing else.
uint32_t LinkOrCopyNoReplace(const fs::path& from, const fs::path& to);

// Opens an existing regular file for reading (or read-write) with O_NOFOLLOW|O_NONBLOCK,
// refusing anything that is not a regular file.
uint32_t OpenRegularFile(const fs::path& path, bool write, UniqueFd& out);
// The same, with the file's status as the open found it.
uint32_t OpenRegularFile(const fs::path& path, bool write, UniqueFd& out, struct stat& st);

// Creates every missing level; 0 when the folder exists afterwards.
uint32_t MakeDirectories(const fs::path& path, unsigned mode = 0777);

// Whether Commit() makes the new name durable at once (syncs its folder), or leaves that to
// the caller, who syncs the folder (SyncFolder) before anything relies on the name: the
// outputs of several files then share one sync of their folder.
enum class FolderSync { Now, Later };

// Makes the names in folder durable; a file system that refuses to sync a folder is left as
// it is (the data itself is synced).
void SyncFolder(const fs::path& folder);

// A file written where no one can see it and linked under its final name only by
// Commit(): O_TMPFILE in the destination folder, or, with needPath or where O_TMPFILE is
// refused, a hidden ".<name>.<random>.daskel-part" in that folder. Commit() syncs and links
// without replacing (80 when the final name is taken). Destruction without Commit()
// removes everything written.
//
// A hidden name reserved by another OutputFile (ReservePath) is written in place
// (CreateInPlace): that file is the output, and the one who reserved the name syncs it once
// and names it; nothing is copied or synced twice.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    uint32_t Create(const fs::path& finalPath, bool needPath = false);
    // Only a hidden name in the destination folder, for a writer that creates the file
    // itself and never replaces one (a library that opens by name): nothing is created.
    // Commit() gives the final name to what that writer left at WorkPath().
    uint32_t ReservePath(const fs::path& finalPath);
    // The writer's side of a reserved name (IsPartialOutputName): the file created at
    // workPath itself, never replacing one, and neither synced nor named here: Commit() only
    // closes it, and the reserver makes it durable and gives it its name. Destruction without
    // Commit() removes it.
    uint32_t CreateInPlace(const fs::path& workPath);
    // An output that is an existing file under a second name (a copy that need not be
    // written): the open regular file fd linked under a hidden name in the destination
    // folder, its mode and owner kept; Commit() syncs it and gives it the final name. Where
    // the file cannot be linked there (another file system, another user's file under
    // protected links) nothing is done and the code says why: write a copy instead.
    uint32_t LinkFrom(int fd, const fs::path& finalPath);
    int Fd() const { return fd_.Get(); }
    // The path to hand to a library that opens by name; empty for an unnamed file.
    const fs::path& WorkPath() const { return workPath_; }
    const fs::path& FinalPath() const { return finalPath_; }
    uint32_t Write(const void* data, size_t size);
    // Permission bits of the final file; without it the usual 0666 less the umask, as for
    // any file a program creates (outputs are for other programs to read).
    uint32_t SetMode(unsigned mode);
    // After Commit() the descriptor is closed and FinalPath() holds the file. A failed
    // Commit() keeps what was written, so that another name can be tried with CommitAs().
    uint32_t Commit(FolderSync folderSync = FolderSync::Now);
    // Commit under another name in the same folder (a conflict-free name, say).
    uint32_t CommitAs(const fs::path& finalPath, FolderSync folderSync = FolderSync::Now);
    // Commit that replaces a file of the final name in one step, for a file the user chose
    // to overwrite; needs a file created with needPath.
    uint32_t CommitReplacing();
    // For an output that must appear together with others: makes what was written under the
    // hidden name durable (with its final mode) and gives its identity, the name it keeps
    // after Commit(). Needs a hidden name (Create with needPath, or ReservePath).
    uint32_t Stage(FileId& id);
    // For an output made durable together with others (SyncTogether) before it is named:
    // what was written (a reserved name's too) held open with its final mode, not synced.
    uint32_t Hold();
    // Makes held outputs durable: on a local disk's file system one sync of the file system
    // serves all of its outputs, elsewhere (a network share, a user-space file system) each
    // is synced itself. codes[i] is 0, or why outputs[i] could not be made durable; Commit()
    // then names each durable one without another sync.
    static void SyncTogether(const std::vector<OutputFile*>& outputs, std::vector<uint32_t>& codes);
    // LinkFrom the file at source; where it cannot be linked, a copy with the source's mode
    // and times (CopyFrom).
    uint32_t LinkOrCopyFrom(const fs::path& source, const fs::path& finalPath);
    // The hidden name as a copy of an existing file, with its mode and times; a source changed
    // while it was copied gives 32.
    uint32_t CopyFrom(const fs::path& source, const fs::path& finalPath);
    void Discard();

  private:
    uint32_t Start(const fs::path& finalPath);
    uint32_t CopyOpened(int source, const struct stat& st, const fs::path& finalPath);

    UniqueFd fd_;
    fs::path finalPath_;
    fs::path workPath_;
    bool committed_ = false;
    bool modeSet_ = false;
    bool reserved_ = false;
    bool durable_ = false;  // staged: synced since the last write
    bool inPlace_ = false;  // written at another's reserved name
};

// Names of unfinished outputs; file collection never takes them.
bool IsPartialOutputName(const std::string& name);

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

// Reads or writes all bytes, retrying on EINTR and short counts.
uint32_t WriteAll(int fd, const void* data, size_t size);
uint32_t ReadAll(int fd, void* data, size_t size, size_t* got);

}  // namespace daskel::platform
