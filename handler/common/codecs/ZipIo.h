// minizip over our own I/O: archives are written through descriptors (so that they appear
// whole, see OutputFile) or into a bounded memory block, and read from a descriptor or in
// place from memory. minizip walks the central directory; each entry's records are read and
// its data inflated here, so that a damaged entry, a stated size that lies and a wrong
// checksum are all caught, and so that ZIP64 sizes and offsets count (the minizip of the
// distribution reports them as 0xFFFFFFFF).
#pragma once

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "handler/common/codecs/ZipEntryName.h"

namespace daskel::handler::zipio {

// Where minizip's bytes go or come from. Positions start at 0 in both modes.
struct Stream {
    int fd = -1;
    uint8_t* out = nullptr;       // memory writing
    const uint8_t* in = nullptr;  // memory reading
    uint64_t capacity = 0;        // memory: bytes available
    uint64_t size = 0;            // memory: bytes written (the archive's length)
    uint64_t position = 0;
    bool overflow = false;  // a memory write did not fit
    bool ioError = false;   // a descriptor read or write failed
    // Descriptor mode: minizip reads and writes headers a few bytes at a time, so the bytes
    // pass through one buffer: the file's bytes from offset `cached` on, or (dirty) bytes
    // to be written there.
    std::vector<uint8_t> buffer;
    uint64_t cached = 0;
    bool dirty = false;
    // Reading: the bytes before the archive proper (a self-extractor's program), which the
    // offsets of its records do not count. OpenReader settles it.
    uint64_t prefix = 0;
    // Reading walks two places at once, the central directory and the entries it names: the
    // window used before the current one stays at hand too.
    std::vector<uint8_t> spare;
    uint64_t spareAt = 0;
};

Stream DescriptorStream(int fd);
Stream MemoryWriteStream(uint8_t* buffer, uint64_t capacity);
Stream MemoryReadStream(const uint8_t* data, uint64_t length);

struct ZipCloser {
    void operator()(void* z) const { zipClose(z, nullptr); }
};
struct UnzCloser {
    void operator()(void* z) const { unzClose(z); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;
using UnzHandle = std::unique_ptr<void, UnzCloser>;

// The stream must outlive the handle.
ZipHandle OpenWriter(Stream& stream);
UnzHandle OpenReader(Stream& stream);

// Closes the archive (central directory and end record); minizip's result.
int CloseWriter(ZipHandle zip);

// Begins a DEFLATE level 9 entry dated with the local time of mtime (clamped to what a DOS
// date can hold). ZIP64 records are written only when the entry may reach 4 GiB.
int BeginEntry(void* zip, const EncodedEntryName& name, std::time_t mtime, uint64_t sizeHint);

// Entries of one archive deflated (as BeginEntry's are) by one compressor kept from entry to
// entry, rather than by one that minizip allocates and clears for each: for archives of
// many small files. Each call returns minizip's result.
class EntryDeflater {
  public:
    EntryDeflater() = default;
    ~EntryDeflater();
    EntryDeflater(const EntryDeflater&) = delete;
    EntryDeflater& operator=(const EntryDeflater&) = delete;

    int Begin(void* zip, const EncodedEntryName& name, std::time_t mtime, uint64_t sizeHint);
    int Write(void* zip, const uint8_t* data, size_t size);
    // Ends the entry with its size and checksum.
    int End(void* zip);

  private:
    int Deflate(void* zip, const uint8_t* data, size_t size, int flush);

    z_stream stream_{};
    bool open_ = false;
    std::vector<uint8_t> out_;
    uLong crc_ = 0;
    uint64_t length_ = 0;
};

// The upper bound of a one-entry archive of `length` bytes under a name of nameBytes bytes.
uint64_t SingleEntryArchiveBound(uint64_t length, size_t nameBytes);

enum class EntryStatus {
    Ok,
    OpenFailed,    // the entry's headers cannot be read
    ReadError,     // the raw data cannot be read
    Unsupported,   // encrypted, or a method other than stored and DEFLATE
    DataError,     // the compressed data are damaged
    Truncated,     // the compressed data end before the stream does
    SizeMismatch,  // the data are shorter or longer than stated
    CrcMismatch,
    OverLimit,  // more bytes than the caller can take
    SinkFailed,
    NoMemory,
};

// The current entry's central record: minizip's reading of it, with the sizes and the local
// header's offset that its ZIP64 field gives where the record holds 0xFFFFFFFF.
struct EntryHeader {
    std::string name;  // as UTF-8
    std::string rawName;
    unz_file_info64 info{};
    uint64_t localHeader = 0;  // from the start of the archive proper
};

// Information of the current entry; minizip's result, UNZ_BADZIPFILE for a record that
// does not hold together.
int CurrentEntry(Stream& stream, void* unz, EntryHeader& header);

// Inflates the entry into sink, checking every byte against the stated sizes and checksum;
// the sink is never given more than the stated size. limit bounds it further.
EntryStatus ReadEntry(Stream& stream, const EntryHeader& header,
                      const std::function<bool(const uint8_t*, size_t)>& sink,
                      uint64_t limit = UINT64_MAX);

// True for a whole archive without entries (an end record alone), which minizip will not
// open but which is a ZIP archive all the same.
bool IsEmptyArchive(int fd);

// Local time of an entry's DOS date, for the file it is extracted into.
std::time_t EntryTime(const unz_file_info64& info);

}  // namespace daskel::handler::zipio
