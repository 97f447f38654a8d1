// The ZIP kit: a writer and a reader of PKWARE ZIP archives with DEFLATE, on a file or a
// memory block, with result codes and texts of their own. Every call returns 0 or a kit
// code and records it as the kit's most recent result on this thread (ZipResultText(1)).
// A call that fails because a file call failed notes that system error for
// ArchiveSystemError (ArchiveErrors.h); closing a reader keeps the note of the call before.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/OutputFile.h"
#include "platform/Text.h"

namespace daskel::handler {

inline constexpr uint32_t kZipOk = 0;
inline constexpr uint32_t kZipCannotOpen = 0x200;  // "Couldn't create/open file"
inline constexpr uint32_t kZipNoMemory = 0x300;
inline constexpr uint32_t kZipWriteError = 0x400;
inline constexpr uint32_t kZipNotFound = 0x500;
inline constexpr uint32_t kZipMoreData = 0x600;  // the entry holds more than the buffer
inline constexpr uint32_t kZipCorrupt = 0x700;
inline constexpr uint32_t kZipReadError = 0x800;
inline constexpr uint32_t kZipBadArguments = 0x10000;
inline constexpr uint32_t kZipMemorySize = 0x30000;  // memory archive too small
inline constexpr uint32_t kZipPreviousError = 0x40000;
inline constexpr uint32_t kZipAlreadyEnded = 0x50000;
inline constexpr uint32_t kZipInternal = 0x5000000;
// Passed to ZipResultText: the most recent result of this thread.
inline constexpr uint32_t kZipLastResult = 1;

// The kit's text of a code, in the edition.
std::string ZipResultText(uint32_t code, platform::Edition edition);
inline std::string ZipResultText(uint32_t code) {
    return ZipResultText(code, platform::CurrentEdition());
}

// A writer; released without ZipWriterClose it leaves nothing of a file-mode archive.
class ZipWriter {
  public:
    struct State;
    explicit ZipWriter(std::unique_ptr<State> state);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    State& Get() const { return *state_; }

  private:
    std::unique_ptr<State> state_;
};
using ZipWriterPtr = std::unique_ptr<ZipWriter>;

// File mode: the archive appears at path whole, and only when ZipWriterClose succeeds; an
// existing file there is never replaced. Null when the file cannot be made.
ZipWriterPtr ZipWriterCreate(const std::filesystem::path& path);
// The archive is written from offset 0 of a descriptor the caller owns (a temporary file).
ZipWriterPtr ZipWriterCreateOnDescriptor(int fd);
// Memory mode: the archive is written into the caller's buffer, which never grows; an
// archive that does not fit fails with kZipMemorySize.
ZipWriterPtr ZipWriterCreate(void* buffer, uint64_t capacity);
// A capacity that any `length` bytes fit into, with one entry named entryName.
uint64_t ZipWriterCapacityFor(uint64_t length, std::string_view entryName);

// Adds one entry from a file (its modification time dates the entry) or from memory (dated
// now). The UTF-8 name is stored in UTF-8 with flag bit 11; a name that could be taken for
// a path or holds control characters (IsStorableEntryName) fails with kZipBadArguments.
uint32_t ZipWriterAddEntry(ZipWriter& writer, std::string_view entryName,
                           const std::filesystem::path& source);
uint32_t ZipWriterAddEntry(ZipWriter& writer, std::string_view entryName, const void* data,
                           uint64_t length);
// Writes the central directory and the end record.
uint32_t ZipWriterFinish(ZipWriter& writer);
// The archive's length once finished (memory mode: its first bytes in the buffer).
uint64_t ZipWriterLength(const ZipWriter& writer);
// Finishes when that has not been done, completes the file (file mode) and releases the
// writer. After a failed call nothing of a file-mode archive is left.
uint32_t ZipWriterClose(ZipWriterPtr writer);

struct ZipEntryInfo {
    int64_t index = 0;        // for index -1: the number of entries
    std::string name;         // UTF-8
    uint32_t attributes = 0;  // 0x10 = folder
    std::time_t modified = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
};
inline constexpr uint32_t kZipFolderAttribute = 0x10;

class ZipReader {
  public:
    struct State;
    explicit ZipReader(std::unique_ptr<State> state);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
    State& Get() const { return *state_; }

  private:
    std::unique_ptr<State> state_;
};
using ZipReaderPtr = std::unique_ptr<ZipReader>;

// Null with the code in result when the archive cannot be opened or is no ZIP archive.
ZipReaderPtr ZipReaderOpen(const std::filesystem::path& path, uint32_t& result);
// Reads the block in place: the caller keeps it until the reader is released.
ZipReaderPtr ZipReaderOpen(const void* data, uint64_t length, uint32_t& result);
// Extraction targets are full paths here, so there is no base folder to set; returns 0.
uint32_t ZipReaderSetBaseDir(ZipReader& reader);
// index -1: info.index receives the number of entries.
uint32_t ZipReaderGetEntry(ZipReader& reader, int64_t index, ZipEntryInfo& info);
// The archive's only entry, which must be a file: kNotOneZipEntry when it holds none,
// several, or a folder.
uint32_t ZipReaderGetOnlyEntry(ZipReader& reader, ZipEntryInfo& info);
// Inflates an entry into a new file (no mode bits from the archive, the entry's date),
// checking size and checksum; the stored name is not used.
uint32_t ZipReaderExtractToFile(ZipReader& reader, int64_t index,
                                const std::filesystem::path& target);
// The same into an output the caller created and publishes (written only, never named here).
uint32_t ZipReaderExtractToFile(ZipReader& reader, int64_t index, platform::OutputFile& target);
// Inflates an entry into the caller's buffer: kZipMoreData when it holds more than size
// bytes, kZipCorrupt when it is damaged or not as long as stated.
uint32_t ZipReaderExtractToMemory(ZipReader& reader, int64_t index, void* buffer, uint64_t size);
uint32_t ZipReaderClose(ZipReaderPtr reader);

}  // namespace daskel::handler
