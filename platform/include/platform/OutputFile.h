// One output file staged where no rule can see it and named only when it is whole: written
// unnamed in its folder (or under a hidden name), made durable and linked under its final name
// without replacing one. Publishing.h holds the syncs and names it uses, shared with the
// outputs of batches, archives and the journal.
// Every function returns 0 or a Windows-numbered code (see Text.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/OpenFiles.h"

namespace daskel::platform {

namespace fs = std::filesystem;

// Told of every hidden work name ("….daskel-part") that an OutputFile is about to create or
// reserve, before it exists, and of its end (given its final name, or removed), so that a
// process can list what a crash would leave behind. One ledger per process, or none. A name
// the ledger cannot note (0 or the code) is not made.
class PartLedger {
  public:
    virtual ~PartLedger() = default;
    virtual uint32_t PartStarted(const fs::path& path) = 0;
    // Many about to be made (an archive's files), noted in one go; 0 or the code, and none
    // of them may be made unless 0.
    virtual uint32_t PartsStarted(const std::vector<fs::path>& paths) {
        for (const auto& path : paths) {
            if (const uint32_t rc = PartStarted(path)) {
                return rc;
            }
        }
        return 0;
    }
    virtual void PartEnded(const fs::path& path) = 0;
    // The end of many at once (an archive's unpacked files named), told in one go.
    virtual void PartsEnded(const std::vector<fs::path>& paths) {
        for (const auto& path : paths) {
            PartEnded(path);
        }
    }
};
void SetPartLedger(PartLedger* ledger);
PartLedger* CurrentPartLedger();

// Whether Commit() makes the new name durable at once (syncs its folder), or leaves that to
// the caller, who syncs the folder (FolderSyncs) before anything relies on the name: the
// outputs of several files then share one sync of their folder.
enum class FolderSync { Now, Later };

// A file written where no one can see it and linked under its final name only by
// Commit(): O_TMPFILE in the destination folder, or, with needPath or where O_TMPFILE is
// refused, a hidden ".<name>.<random>.daskel-part" in that folder. Commit() syncs and links
// without replacing (80 when the final name is taken). Destruction without Commit()
// removes everything written.
//
// A writer that opens by name (a library) gets a reserved hidden name (ReservePath) and
// writes the file there itself; the reserver syncs it once and names it. Writers of our
// own write into the OutputFile they are given, never staging a file of their own.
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
    int Fd() const { return fd_.Get(); }
    // The path to hand to a library that opens by name; empty for an unnamed file.
    const fs::path& WorkPath() const { return workPath_; }
    const fs::path& FinalPath() const { return finalPath_; }
    uint32_t Write(const void* data, size_t size);
    // Permission bits of the final file; without it the usual 0666 less the umask, as for
    // any file a program creates (outputs are for other programs to read).
    uint32_t SetMode(unsigned mode);
    // After Commit() the descriptor is closed and FinalPath() holds the file. A failed
    // Commit() keeps what was written, so that another name can be tried with CommitAs(); a
    // folder that cannot be synced fails it too, and the name it got is taken back.
    uint32_t Commit(FolderSync folderSync = FolderSync::Now);
    // Commit under another name in the same folder (a conflict-free name, say).
    uint32_t CommitAs(const fs::path& finalPath, FolderSync folderSync = FolderSync::Now);
    // For an output that must appear together with others: makes what was written under the
    // hidden name durable (with its final mode) and gives its identity, the name it keeps
    // after Commit(). Needs a hidden name (Create with needPath, or ReservePath).
    uint32_t Stage(FileId& id);
    // For an output made durable together with others (SyncTogether) before it is named:
    // what was written (a reserved name's too) held open with its final mode, not synced.
    uint32_t Hold();
    // Makes held outputs durable, each by its own data sync, side by side (SyncDataTogether).
    // codes[i] is 0, or why outputs[i] could not be made durable; Commit() then names each
    // durable one without another sync.
    static void SyncTogether(const std::vector<OutputFile*>& outputs, std::vector<uint32_t>& codes);
    // The hidden name as a copy of an existing file with its mode and times (a file carried
    // to another file system); a source changed while it was copied gives 32.
    uint32_t CopyFrom(const fs::path& source, const fs::path& finalPath);
    // The hidden name as a copy of an existing file's data and times with the output's own
    // owner and mode, and an inode of its own (a clone of the data where the file system
    // shares blocks, never a second name of the source): writing the source never changes
    // the copy. A source changed while it was copied gives 32.
    uint32_t CopyDataFrom(const fs::path& source, const fs::path& finalPath);
    void Discard();

  private:
    uint32_t Start(const fs::path& finalPath);
    uint32_t CopyOf(const fs::path& source, const fs::path& finalPath, bool keepMode);
    // Opens what is at the work name now, gives it the output's mode and syncs its data.
    uint32_t SyncWorkFile(UniqueFd& written);

    UniqueFd fd_;
    fs::path finalPath_;
    fs::path workPath_;
    bool committed_ = false;
    bool modeSet_ = false;
    bool reserved_ = false;
    bool durable_ = false;  // staged: synced since the last write
    bool inPlace_ = false;  // written at another's reserved name
};

}  // namespace daskel::platform
