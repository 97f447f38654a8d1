// ZIP archives over our own I/O: written by minizip through descriptors (so that they appear
// whole, see OutputFile) or into a bounded memory block, and read from a descriptor or in
// place from memory. Reading is done here, central directory and entries alike, so that a
// directory that is not what its end records state, a damaged entry, a stated size that
// lies and a wrong checksum are all caught, and so that ZIP64 counts, sizes and offsets
// count (the minizip of the distribution reports ZIP64 sizes as 0xFFFFFFFF).
#pragma once

#include <minizip/zip.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "handler/common/codecs/ZipEntryName.h"

namespace daskel::handler::zipio {

// Where an archive's bytes go or come from. Positions start at 0 in both modes.
struct Stream {
    int fd = -1;
    uint8_t* out = nullptr;       // memory writing
    const uint8_t* in = nullptr;  // memory reading
    uint64_t capacity = 0;        // memory: bytes available
    uint64_t size = 0;            // memory: bytes written (the archive's length)
    uint64_t position = 0;
    bool overflow = false;  // a memory write did not fit
    bool ioError = false;   // a descriptor read or write failed
    // Descriptor mode: headers are read and written a few bytes at a time, so the bytes
    // pass through one buffer: the file's bytes from offset `cached` on, or (dirty) bytes
    // to be written there.
    std::vector<uint8_t> buffer;
    uint64_t cached = 0;
    bool dirty = false;
    // Reading: the bytes before the archive proper (a self-extractor's program), which the
    // offsets of its records do not count. Directory::Open settles it.
    uint64_t prefix = 0;
    // Reading walks two places at once, the central directory and the entries it names: the
    // window used before the current one stays at hand too.
    std::vector<uint8_t> spare;
    uint64_t spareAt = 0;
    // Descriptor reading without the windows: each read goes to the file as asked (a stream
    // that reads one entry's data once, and no headers).
    bool direct = false;
};

Stream DescriptorStream(int fd);
Stream MemoryWriteStream(uint8_t* buffer, uint64_t capacity);
Stream MemoryReadStream(const uint8_t* data, uint64_t length);

struct ZipCloser {
    void operator()(void* z) const { zipClose(z, nullptr); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

// The stream must outlive the handle.
ZipHandle OpenWriter(Stream& stream);

// Closes the archive: its central directory and end records, with the ZIP64 end records
// when it holds more than 65,535 entries or its directory starts at or past 4 GiB (as
// Info-ZIP writes them). minizip's result, ZIP_ERRNO when the end records cannot be written.
int CloseWriter(ZipHandle zip, Stream& stream);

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

// An entry deflated ahead, on any thread, as EntryDeflater deflates it: for archives whose
// entries are compressed side by side and written in their order.
struct DeflatedEntry {
    std::vector<uint8_t> data;
    uLong crc = 0;
    uint64_t length = 0;
};
// False when zlib cannot (no memory). Each thread keeps its own compressor.
bool DeflateEntry(const uint8_t* data, size_t size, DeflatedEntry& entry);
// The entry written into the archive; minizip's result.
int WriteDeflatedEntry(void* zip, const EncodedEntryName& name, std::time_t mtime,
                       const DeflatedEntry& entry);

// The upper bound of a one-entry archive of `length` bytes under a name of nameBytes bytes.
uint64_t SingleEntryArchiveBound(uint64_t length, size_t nameBytes);

enum class EntryStatus {
    Ok,
    ReadError,  // the raw data cannot be read
    Encrypted,
    UnknownMethod,  // a method other than stored and DEFLATE
    DataError,      // the compressed data are damaged
    Truncated,      // the compressed data end before the stream does
    SizeMismatch,   // the data are shorter or longer than stated
    CrcMismatch,
    OverLimit,  // more bytes than the caller can take
    SinkFailed,
    NoMemory,
};

// What an entry's central record says, with the sizes and the local header's offset that
// its ZIP64 field gives where the record holds 0xFFFFFFFF.
struct EntryInfo {
    uint16_t madeBy = 0;  // the host in the high byte
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dosTime = 0;  // the DOS date in the high half, the time in the low
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint32_t externalAttributes = 0;
};

struct EntryHeader {
    std::string name;  // as UTF-8
    std::string rawName;
    EntryInfo info;
    uint64_t localHeader = 0;  // from the start of the archive proper
    uint64_t data = 0;         // where the data begin, after the local header
};

// An archive's central directory. Opening finds the end record (and the ZIP64 end record its
// locator names) and walks the directory from its start to its stated end: every record must
// be whole, the last must end where the directory does, and the number found must be the
// number stated. A 16-bit count that an older writer let wrap (or held at 0xFFFF) without
// ZIP64 end records is taken from the directory itself. Every entry's local header and data
// must lie before the directory, within the archive, and clear of every other entry's: an
// archive whose records share or overlap entries (a zip bomb: a few kilobytes that stand for
// gigabytes) is refused before anything of it is read.
class Directory {
  public:
    // False, with the refusal noted (ArchiveErrors.h), for data that is no ZIP archive or
    // whose directory does not hold together; a failed read notes the system's error. The
    // stream must outlive the directory.
    bool Open(Stream& stream);
    uint64_t Count() const { return places_.size(); }
    // The central record of entry `index` and its local header, which must name the entry as
    // the record does and, with the data after it, end before the next entry begins; false,
    // with the refusal noted, for one that does not hold together.
    bool Entry(uint64_t index, EntryHeader& header) const;

  private:
    static constexpr uint64_t kNoEntry = UINT64_MAX;
    struct Place {
        uint64_t record = 0;  // where its central record begins in the stream
        uint64_t limit = 0;   // where the next local header, or the directory, begins
        uint64_t next = 0;    // that entry, or kNoEntry for the directory
    };
    // The central record alone; named: with the name decoded.
    bool Record(uint64_t index, EntryHeader& header, bool named) const;
    std::string NameOf(uint64_t index) const;
    // Checks that the entries lie apart, before the directory, and notes each one's limit.
    bool Arrange(uint64_t directory);

    Stream* stream_ = nullptr;
    std::vector<Place> places_;
    uint64_t length_ = 0;  // of the archive proper
};

// Inflates the entry (as Directory::Entry read it) into sink, checking every byte against
// the stated sizes and checksum; the sink is never given more than the stated size. limit
// bounds it further. A refusal (anything but Ok, ReadError after a failed read, OverLimit,
// SinkFailed and NoMemory) is noted with the entry's name.
EntryStatus ReadEntry(Stream& stream, const EntryHeader& header,
                      const std::function<bool(const uint8_t*, size_t)>& sink,
                      uint64_t limit = UINT64_MAX);

// An entry's compressed data as they lie in the archive, read through the stream's windows, so
// that a walk through the entries of an archive of small files reads it once; false when they
// cannot all be read. ReadEntry then reads the entry from them: a MemoryReadStream of data
// with the header DataAtStart gives.
bool ReadRawData(Stream& stream, const EntryHeader& header, std::vector<uint8_t>& data);
EntryHeader DataAtStart(EntryHeader header);

// Local time of an entry's DOS date, for the file it is extracted into.
std::time_t EntryTime(const EntryInfo& info);

}  // namespace daskel::handler::zipio
