#include "handler/common/codecs/ZipIo.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/ZipEntryName.h"
#include "handler/common/types/MemoryBlock.h"
#include "platform/Clock.h"

namespace daskel::handler::zipio {

namespace {

constexpr size_t kChunk = 512 * 1024;

Stream& Of(voidpf stream) {
    return *static_cast<Stream*>(stream);
}

voidpf OpenStream(voidpf, const void* stream, int) {
    return const_cast<void*>(stream);
}

constexpr size_t kBuffer = 64 * 1024;

// Every byte written at the offset; false when that fails.
bool WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            NoteArchiveErrno(errno);
            return false;
        }
        if (n == 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Writes out what the buffer holds; false (and ioError) when that fails.
bool Flush(Stream& s) {
    if (!s.dirty) {
        return true;
    }
    s.dirty = false;
    const bool ok = WriteAt(s.fd, s.buffer.data(), s.buffer.size(), s.cached);
    s.buffer.clear();
    if (!ok) {
        s.ioError = true;
    }
    return ok;
}

uLong ReadDirect(Stream& s, uint8_t* buf, uLong size) {
    uLong done = 0;
    while (done < size) {
        const ssize_t n = pread(s.fd, buf + done, size - done, static_cast<off_t>(s.position));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            NoteArchiveErrno(errno);
            s.ioError = true;
            break;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<uLong>(n);
        s.position += static_cast<uint64_t>(n);
    }
    return done;
}

uLong ReadStream(voidpf, voidpf stream, void* buf, uLong size) {
    Stream& s = Of(stream);
    if (s.in != nullptr || s.out != nullptr) {
        // A memory archive being written is read back as far as it has been written.
        const uint8_t* data = s.in != nullptr ? s.in : s.out;
        const uint64_t length = s.in != nullptr ? s.capacity : s.size;
        const uint64_t left = s.position < length ? length - s.position : 0;
        const uLong n = static_cast<uLong>(std::min<uint64_t>(left, size));
        std::memcpy(buf, data + s.position, n);
        s.position += n;
        return n;
    }
    if (!Flush(s)) {
        return 0;
    }
    if (s.direct) {
        return ReadDirect(s, static_cast<uint8_t*>(buf), size);
    }
    auto* out = static_cast<uint8_t*>(buf);
    uLong done = 0;
    const auto holds = [&s](const std::vector<uint8_t>& window, uint64_t at) {
        return s.position >= at && s.position < at + window.size();
    };
    while (done < size) {
        if (holds(s.buffer, s.cached)) {
            const uint64_t end = s.cached + s.buffer.size();
            const auto n = static_cast<uLong>(std::min<uint64_t>(size - done, end - s.position));
            std::memcpy(out + done, s.buffer.data() + (s.position - s.cached), n);
            done += n;
            s.position += n;
            continue;
        }
        if (holds(s.spare, s.spareAt)) {
            std::swap(s.buffer, s.spare);
            std::swap(s.cached, s.spareAt);
            continue;
        }
        if (size - done >= kBuffer) {
            return done + ReadDirect(s, out + done, size - done);
        }
        // Reading on past the window's end moves that window on. A jump keeps the window
        // as the other one and fills the one used longest ago; reading backwards (the search
        // for the end records) fills the stretch that ends where the last window began.
        uint64_t at = s.position;
        if (at != s.cached + s.buffer.size() || s.buffer.empty()) {
            const uint64_t last = s.cached;
            std::swap(s.buffer, s.spare);
            std::swap(s.cached, s.spareAt);
            if (at < last && last - at < kBuffer) {
                at = last >= kBuffer ? last - kBuffer : 0;
            }
        }
        const uint64_t wanted = s.position;
        s.position = at;
        s.buffer.resize(kBuffer);
        const uLong got = ReadDirect(s, s.buffer.data(), kBuffer);
        s.position = wanted;
        s.buffer.resize(got);
        s.cached = at;
        if (!holds(s.buffer, s.cached)) {
            break;  // the file ends here
        }
    }
    return done;
}

uLong WriteStream(voidpf, voidpf stream, const void* buf, uLong size) {
    Stream& s = Of(stream);
    s.spare.clear();  // what was read may be written over
    if (s.out != nullptr) {
        // A memory archive never grows past the caller's buffer.
        if (s.position > s.capacity || size > s.capacity - s.position) {
            s.overflow = true;
            return 0;
        }
        std::memcpy(s.out + s.position, buf, size);
        s.position += size;
        s.size = std::max(s.size, s.position);
        return size;
    }
    const uint64_t end = s.cached + s.buffer.size();
    if (s.dirty && s.position >= s.cached && s.position + size <= end) {
        // A header written again in place (sizes and checksum once they are known).
        std::memcpy(s.buffer.data() + (s.position - s.cached), buf, size);
        s.position += size;
        return size;
    }
    if (!s.dirty || s.position != end || s.buffer.size() + size > kBuffer) {
        if (!Flush(s)) {
            return 0;
        }
        s.buffer.clear();
        s.cached = s.position;
        s.dirty = true;
    }
    if (size >= kBuffer) {
        s.dirty = false;
        if (!WriteAt(s.fd, buf, size, s.position)) {
            s.ioError = true;
            return 0;
        }
        s.position += size;
        return size;
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    s.buffer.insert(s.buffer.end(), bytes, bytes + size);
    s.position += size;
    return size;
}

ZPOS64_T TellStream(voidpf, voidpf stream) {
    return Of(stream).position;
}

long SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    Stream& s = Of(stream);
    uint64_t end = s.size;
    if (s.in != nullptr) {
        end = s.capacity;
    } else if (s.out == nullptr && origin == ZLIB_FILEFUNC_SEEK_END) {
        struct stat st {};
        if (fstat(s.fd, &st) != 0) {
            return -1;
        }
        end = static_cast<uint64_t>(st.st_size);
        if (s.dirty) {
            end = std::max<uint64_t>(end, s.cached + s.buffer.size());
        }
    }
    uint64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            base = 0;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            base = s.position;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            base = end;
            break;
        default:
            return -1;
    }
    const uint64_t target = base + offset;
    if (s.fd < 0 && target > s.capacity) {
        return -1;
    }
    s.position = target;
    return 0;
}

int CloseStream(voidpf, voidpf stream) {
    return Flush(Of(stream)) ? 0 : -1;
}

int ErrorStream(voidpf, voidpf stream) {
    const Stream& s = Of(stream);
    return s.ioError || s.overflow ? 1 : 0;
}

zlib_filefunc64_def Functions() {
    zlib_filefunc64_def f{};
    f.zopen64_file = OpenStream;
    f.zread_file = ReadStream;
    f.zwrite_file = WriteStream;
    f.ztell64_file = TellStream;
    f.zseek64_file = SeekStream;
    f.zclose_file = CloseStream;
    f.zerror_file = ErrorStream;
    f.opaque = nullptr;
    return f;
}

// DOS dates hold 1980 to 2107 only.
tm_zip DosFields(std::time_t mtime) {
    std::tm tm = platform::LocalTime(std::chrono::system_clock::from_time_t(mtime));
    tm_zip z{};
    const int year = tm.tm_year + 1900;
    if (year < 1980) {
        z.tm_year = 1980;
        z.tm_mday = 1;
        return z;
    }
    if (year > 2107) {
        return tm_zip{58, 59, 23, 31, 11, 2107};
    }
    z.tm_sec = static_cast<uInt>(tm.tm_sec);
    z.tm_min = static_cast<uInt>(tm.tm_min);
    z.tm_hour = static_cast<uInt>(tm.tm_hour);
    z.tm_mday = static_cast<uInt>(tm.tm_mday);
    z.tm_mon = static_cast<uInt>(tm.tm_mon);
    z.tm_year = static_cast<uInt>(year);
    return z;
}

struct RawInflater {
    z_stream s{};
    bool open = false;
    ~RawInflater() {
        if (open) {
            inflateEnd(&s);
        }
    }
};

uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(U16(p)) | static_cast<uint32_t>(U16(p + 2)) << 16;
}
uint64_t U64(const uint8_t* p) {
    return static_cast<uint64_t>(U32(p)) | static_cast<uint64_t>(U32(p + 4)) << 32;
}
bool HasSignature(const uint8_t* p, uint8_t a, uint8_t b) {
    return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

// Up to size bytes from the stream's offset at; fewer at its end or on an error.
size_t ReadAt(Stream& s, uint64_t at, void* buf, size_t size) {
    if (SeekStream(nullptr, &s, at, ZLIB_FILEFUNC_SEEK_SET) != 0) {
        return 0;
    }
    return ReadStream(nullptr, &s, buf, size);
}

uint64_t StreamSize(Stream& s) {
    if (s.in != nullptr) {
        return s.capacity;
    }
    if (s.out != nullptr) {
        return s.size;
    }
    struct stat st {};
    return fstat(s.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

constexpr uint32_t kNoValue32 = 0xFFFFFFFF;  // a ZIP64 field holds the value
constexpr size_t kEndRecord = 22;
constexpr size_t kZip64Locator = 20;
constexpr size_t kZip64EndRecord = 56;
constexpr size_t kCentralRecord = 46;
constexpr size_t kLocalRecord = 30;

// The last bytes of the stream, which hold its end record (the record, then a comment of at
// most 64 KiB): from offset `start` on. False when the stream is too short to hold one.
bool ReadTail(Stream& s, std::vector<uint8_t>& bytes, uint64_t& start) {
    const uint64_t size = StreamSize(s);
    const size_t tail = static_cast<size_t>(std::min<uint64_t>(size, kEndRecord + 0xFFFF));
    bytes.resize(tail);
    start = size - tail;
    return tail >= kEndRecord && ReadAt(s, start, bytes.data(), tail) == tail;
}

// Where the tail's last end record begins, as minizip looks for it; npos without one.
size_t LastEndRecord(const std::vector<uint8_t>& tail) {
    for (size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
        if (HasSignature(&tail[at], 5, 6)) {
            return at;
        }
    }
    return std::string::npos;
}

constexpr uint16_t kCount16Full = 0xFFFF;  // a 16-bit count that says "see ZIP64"

void Refuse(ArchiveRefusal why, std::string entry = {}, uint64_t first = 0, uint64_t second = 0) {
    NoteArchiveRefusal({why, std::move(entry), first, second, {}, {}});
}

// What the end records state: the directory's entries, size and offset (from the start of
// the archive proper), and where it ends in the stream (at the ZIP64 end record or at the
// end record).
struct EndRecords {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t directoryEnd = 0;
    bool zip64 = false;
    bool commentEndsFile = false;
};

// Reads the end record and, when a locator precedes it, the ZIP64 end record, whose values
// then count. False, with the refusal noted, without an end record or for records that do
// not hold together (split archives among them).
bool ReadEndRecords(Stream& s, EndRecords& end) {
    std::vector<uint8_t> tail;
    uint64_t start = 0;
    size_t at = std::string::npos;
    if (!ReadTail(s, tail, start) || (at = LastEndRecord(tail)) == std::string::npos) {
        Refuse(s.ioError ? ArchiveRefusal::None : ArchiveRefusal::NotAnArchive);
        return false;
    }
    const uint8_t* record = &tail[at];
    end.count = U16(record + 10);
    end.size = U32(record + 12);
    end.offset = U32(record + 16);
    end.directoryEnd = start + at;
    end.commentEndsFile = at + kEndRecord + U16(record + 20) == tail.size();
    // The numbers of this part and of the part the directory starts in: 0 unless split.
    if (U16(record + 4) != 0 || U16(record + 6) != 0) {
        Refuse(ArchiveRefusal::SplitArchive);
        return false;
    }
    if (U16(record + 8) != end.count) {
        Refuse(ArchiveRefusal::DirectoryDamaged);
        return false;
    }
    if (at < kZip64Locator || !HasSignature(record - kZip64Locator, 6, 7)) {
        return true;
    }
    // The ZIP64 end record ends where the locator begins, unless it carries data of its own;
    // then it is where the locator says (which counts no bytes before the archive).
    const uint64_t locator = start + at - kZip64Locator;
    const uint64_t candidates[] = {locator >= kZip64EndRecord ? locator - kZip64EndRecord : 0,
                                   U64(record - kZip64Locator + 8)};
    uint8_t zip64[kZip64EndRecord];
    for (const uint64_t candidate : candidates) {
        if (candidate < locator && ReadAt(s, candidate, zip64, sizeof zip64) == sizeof zip64 &&
            HasSignature(zip64, 6, 6)) {
            if (U32(zip64 + 16) != 0 || U32(zip64 + 20) != 0) {
                Refuse(ArchiveRefusal::SplitArchive);
                return false;
            }
            if (U64(zip64 + 24) != U64(zip64 + 32)) {
                break;
            }
            end.zip64 = true;
            end.count = U64(zip64 + 32);
            end.size = U64(zip64 + 40);
            end.offset = U64(zip64 + 48);
            end.directoryEnd = candidate;
            return true;
        }
    }
    Refuse(s.ioError ? ArchiveRefusal::None : ArchiveRefusal::DirectoryDamaged);
    return false;
}

// Walks the central records from start to end, noting where each begins; false when one
// is not whole or the last does not end at end.
bool WalkDirectory(Stream& s, uint64_t start, uint64_t end, std::vector<uint64_t>& records) {
    uint8_t record[kCentralRecord];
    for (uint64_t at = start; at < end;) {
        if (end - at < kCentralRecord || ReadAt(s, at, record, sizeof record) != sizeof record ||
            !HasSignature(record, 1, 2)) {
            return false;
        }
        const uint64_t length =
            kCentralRecord + U16(record + 28) + U16(record + 30) + U16(record + 32);
        if (length > end - at) {
            return false;
        }
        records.push_back(at);
        at += length;
    }
    return true;
}

// The number of entries a directory holds against the number its end records state: equal,
// or (without ZIP64 end records) the 16-bit count of more than 65,535 entries, wrapped or
// held at 0xFFFF.
bool CountMatches(const EndRecords& end, uint64_t found) {
    if (found == end.count) {
        return true;
    }
    return !end.zip64 && found > kCount16Full &&
           (end.count == kCount16Full || end.count == (found & 0xFFFF));
}

// The local header against the central record: method and, unless a data descriptor follows
// the data, checksum and sizes (a local 0xFFFFFFFF leaves a size to the ZIP64 field).
bool SameEntry(const uint8_t* local, const EntryHeader& header) {
    const EntryInfo& info = header.info;
    if (U16(local + 8) != info.method) {
        return false;
    }
    if ((info.flags & 8) != 0) {
        return true;
    }
    const auto sameSize = [](uint32_t stated, uint64_t size) {
        return stated == kNoValue32 || stated == size;
    };
    return U32(local + 14) == info.crc && sameSize(U32(local + 18), info.compressedSize) &&
           sameSize(U32(local + 22), info.uncompressedSize);
}

}  // namespace

Stream DescriptorStream(int fd) {
    Stream s;
    s.fd = fd;
    return s;
}

Stream MemoryWriteStream(uint8_t* buffer, uint64_t capacity) {
    Stream s;
    s.out = buffer;
    s.capacity = capacity;
    return s;
}

Stream MemoryReadStream(const uint8_t* data, uint64_t length) {
    Stream s;
    s.in = data;
    s.capacity = length;
    return s;
}

ZipHandle OpenWriter(Stream& stream) {
    zlib_filefunc64_def f = Functions();
    return ZipHandle(zipOpen2_64(&stream, APPEND_STATUS_CREATE, nullptr, &f));
}

namespace {

void PutU16(uint8_t* p, uint64_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint64_t v) {
    PutU16(p, v);
    PutU16(p + 2, v >> 16);
}
void PutU64(uint8_t* p, uint64_t v) {
    PutU32(p, v);
    PutU32(p + 4, v >> 32);
}

// "Version made by" and "needed to extract" of the ZIP64 end record: ZIP format 4.5.
constexpr uint16_t kZip64Version = 45;

bool WriteAtEnd(Stream& s, uint64_t at, const uint8_t* data, size_t size) {
    return SeekStream(nullptr, &s, at, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
           WriteStream(nullptr, &s, data, size) == size && CloseStream(nullptr, &s) == 0;
}

// minizip ends an archive with the ZIP64 end records only when its directory starts at or
// past 4 GiB, and otherwise writes the number of entries into 16 bits, where more than
// 65,535 wrap. Such an archive gets them here, after its directory, as Info-ZIP writes them:
// the end record then holds 0xFFFF for the counts. The archive ends with minizip's end
// record (no comment).
bool AddZip64EndRecords(Stream& s) {
    const uint64_t length = StreamSize(s);
    uint8_t end[kEndRecord];
    if (length < kEndRecord || ReadAt(s, length - kEndRecord, end, sizeof end) != sizeof end ||
        !HasSignature(end, 5, 6)) {
        return false;
    }
    const uint64_t endAt = length - kEndRecord;
    uint8_t locator[kZip64Locator];
    if (endAt >= kZip64Locator &&
        ReadAt(s, endAt - kZip64Locator, locator, sizeof locator) == sizeof locator &&
        HasSignature(locator, 6, 7)) {
        uint8_t zip64[kZip64EndRecord];
        if (ReadAt(s, U64(locator + 8), zip64, sizeof zip64) != sizeof zip64 ||
            !HasSignature(zip64, 6, 6)) {
            return false;
        }
        if (U64(zip64 + 32) < kCount16Full) {
            return true;
        }
        PutU16(end + 8, kCount16Full);
        PutU16(end + 10, kCount16Full);
        return WriteAtEnd(s, endAt, end, sizeof end);
    }
    const uint64_t size = U32(end + 12);
    const uint64_t offset = U32(end + 16);
    // A directory this short cannot hold more than 65,535 records.
    if (size <= kCount16Full * kCentralRecord) {
        return true;
    }
    std::vector<uint64_t> records;
    if (!WalkDirectory(s, offset, offset + size, records)) {
        return false;
    }
    if (records.size() <= kCount16Full) {
        return true;
    }
    uint8_t tail[kZip64EndRecord + kZip64Locator + kEndRecord] = {};
    uint8_t* record = tail;
    std::memcpy(record, "PK\x06\x06", 4);
    PutU64(record + 4, kZip64EndRecord - 12);
    PutU16(record + 12, kZip64Version);
    PutU16(record + 14, kZip64Version);
    PutU64(record + 24, records.size());
    PutU64(record + 32, records.size());
    PutU64(record + 40, size);
    PutU64(record + 48, offset);
    uint8_t* zip64Locator = record + kZip64EndRecord;
    std::memcpy(zip64Locator, "PK\x06\x07", 4);
    PutU64(zip64Locator + 8, endAt);
    PutU32(zip64Locator + 16, 1);
    uint8_t* endRecord = zip64Locator + kZip64Locator;
    std::memcpy(endRecord, end, kEndRecord);
    PutU16(endRecord + 8, kCount16Full);
    PutU16(endRecord + 10, kCount16Full);
    return WriteAtEnd(s, endAt, tail, sizeof tail);
}

}  // namespace

int CloseWriter(ZipHandle zip, Stream& stream) {
    const int rc = zipClose(zip.release(), nullptr);
    if (rc != ZIP_OK || stream.ioError || stream.overflow) {
        return rc;
    }
    const bool added = AddZip64EndRecords(stream);
    // The stream is left at the archive's end, as minizip leaves it.
    SeekStream(nullptr, &stream, 0, ZLIB_FILEFUNC_SEEK_END);
    return added ? ZIP_OK : ZIP_ERRNO;
}

// "Version made by": host 10 (Windows NTFS), ZIP format version 2.0.
constexpr uLong kMadeByNtfs = (10 << 8) | 20;

namespace {

int OpenEntry(void* zip, const EncodedEntryName& name, std::time_t mtime, uint64_t sizeHint,
              bool raw) {
    zip_fileinfo info{};
    info.tmz_date = DosFields(mtime);
    info.dosDate = 0;
    info.internal_fa = 0;
    info.external_fa = 0;
    const bool zip64 = sizeHint >= 0xFFFFFFFFull || compressBound(sizeHint) >= 0xFFFFFFFFull;
    // A UTF-8 name says it was made on Windows NTFS (attributes still DOS ones, 0): unzip
    // takes a name of an MS-DOS entry for OEM text even when the entry's flag says UTF-8.
    const uLong madeBy = (name.flags & kZipUtf8NameFlag) != 0 ? kMadeByNtfs : 0;
    return zipOpenNewFileInZip4_64(zip, name.bytes.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   Z_DEFLATED, 9, raw ? 1 : 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                   nullptr, 0, madeBy, name.flags, zip64 ? 1 : 0);
}

}  // namespace

int BeginEntry(void* zip, const EncodedEntryName& name, std::time_t mtime, uint64_t sizeHint) {
    return OpenEntry(zip, name, mtime, sizeHint, false);
}

EntryDeflater::~EntryDeflater() {
    if (open_) {
        deflateEnd(&stream_);
    }
}

int EntryDeflater::Begin(void* zip, const EncodedEntryName& name, std::time_t mtime,
                         uint64_t sizeHint) {
    if (!open_) {
        if (deflateInit2(&stream_, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            return ZIP_INTERNALERROR;
        }
        open_ = true;
        out_.resize(kBuffer);
    } else if (deflateReset(&stream_) != Z_OK) {
        return ZIP_INTERNALERROR;
    }
    crc_ = crc32(0, nullptr, 0);
    length_ = 0;
    return OpenEntry(zip, name, mtime, sizeHint, true);
}

int EntryDeflater::Deflate(void* zip, const uint8_t* data, size_t size, int flush) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    do {
        stream_.next_out = out_.data();
        stream_.avail_out = static_cast<uInt>(out_.size());
        const int rc = deflate(&stream_, flush);
        if (rc == Z_STREAM_ERROR) {
            return ZIP_INTERNALERROR;
        }
        const size_t produced = out_.size() - stream_.avail_out;
        if (produced > 0 &&
            zipWriteInFileInZip(zip, out_.data(), static_cast<unsigned>(produced)) != ZIP_OK) {
            return ZIP_ERRNO;
        }
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && stream_.avail_in > 0));
    return ZIP_OK;
}

int EntryDeflater::Write(void* zip, const uint8_t* data, size_t size) {
    crc_ = crc32_z(crc_, data, size);
    length_ += size;
    return Deflate(zip, data, size, Z_NO_FLUSH);
}

int EntryDeflater::End(void* zip) {
    if (const int rc = Deflate(zip, nullptr, 0, Z_FINISH); rc != ZIP_OK) {
        return rc;
    }
    return zipCloseFileInZipRaw64(zip, length_, crc_);
}

namespace {

// A thread's compressor, kept from entry to entry.
class ThreadDeflater {
  public:
    ~ThreadDeflater() {
        if (open_) {
            deflateEnd(&stream_);
        }
    }
    z_stream* Ready() {
        if (!open_) {
            open_ =
                deflateInit2(&stream_, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
            return open_ ? &stream_ : nullptr;
        }
        return deflateReset(&stream_) == Z_OK ? &stream_ : nullptr;
    }

  private:
    z_stream stream_{};
    bool open_ = false;
};

}  // namespace

bool DeflateEntry(const uint8_t* data, size_t size, DeflatedEntry& entry) {
    thread_local ThreadDeflater deflater;
    z_stream* z = deflater.Ready();
    if (z == nullptr) {
        return false;
    }
    entry.crc = crc32_z(crc32(0, nullptr, 0), data, size);
    entry.length = size;
    entry.data.resize(deflateBound(z, static_cast<uLong>(size)));
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = static_cast<uInt>(size);
    z->next_out = entry.data.data();
    z->avail_out = static_cast<uInt>(entry.data.size());
    // The bound holds the whole stream: one call ends it.
    if (deflate(z, Z_FINISH) != Z_STREAM_END) {
        return false;
    }
    entry.data.resize(entry.data.size() - z->avail_out);
    return true;
}

int WriteDeflatedEntry(void* zip, const EncodedEntryName& name, std::time_t mtime,
                       const DeflatedEntry& entry) {
    if (const int rc = OpenEntry(zip, name, mtime, entry.length, true); rc != ZIP_OK) {
        return rc;
    }
    if (!entry.data.empty() &&
        zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) !=
            ZIP_OK) {
        return ZIP_ERRNO;
    }
    return zipCloseFileInZipRaw64(zip, entry.length, entry.crc);
}

uint64_t SingleEntryArchiveBound(uint64_t length, size_t nameBytes) {
    // Local header with its ZIP64 field, the data, the central record with its ZIP64 field,
    // the ZIP64 end record and locator, the end record, and some slack.
    constexpr uint64_t kFixed = (30 + 20) + (46 + 28) + (56 + 20) + 22 + 64;
    return kFixed + 2 * static_cast<uint64_t>(nameBytes) + compressBound(length);
}

namespace {

// a + b + c, or UINT64_MAX where that does not fit: past the end of any archive.
uint64_t SumOf(uint64_t a, uint64_t b, uint64_t c) {
    if (b > UINT64_MAX - a || c > UINT64_MAX - a - b) {
        return UINT64_MAX;
    }
    return a + b + c;
}

}  // namespace

bool Directory::Open(Stream& stream) {
    stream_ = &stream;
    places_.clear();
    EndRecords end;
    if (!ReadEndRecords(stream, end)) {
        return false;
    }
    if (end.size > end.directoryEnd || end.offset > end.directoryEnd - end.size) {
        Refuse(ArchiveRefusal::DirectoryDamaged);
        return false;
    }
    // Bytes before the archive proper shift every record by as much.
    stream.prefix = end.directoryEnd - end.size - end.offset;
    length_ = StreamSize(stream) - stream.prefix;
    std::vector<uint64_t> records;
    if (!WalkDirectory(stream, end.directoryEnd - end.size, end.directoryEnd, records)) {
        Refuse(stream.ioError ? ArchiveRefusal::None : ArchiveRefusal::DirectoryDamaged);
        return false;
    }
    if (!CountMatches(end, records.size())) {
        Refuse(ArchiveRefusal::EntryCount, {}, records.size(), end.count);
        return false;
    }
    // An archive without entries is its end record alone: anything else is no archive.
    if (records.empty() && (stream.prefix != 0 || !end.commentEndsFile)) {
        Refuse(ArchiveRefusal::NotAnArchive);
        return false;
    }
    places_.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        places_[i].record = records[i];
    }
    if (!Arrange(end.offset)) {
        places_.clear();
        return false;
    }
    return true;
}

bool Directory::Arrange(uint64_t directory) {
    // Where each entry's local header begins and where its data end at the least: its local
    // header names it as its central record does, so it is as long at the least.
    struct Span {
        uint64_t start;
        uint64_t end;
        uint64_t index;
    };
    std::vector<Span> spans(places_.size());
    for (uint64_t i = 0; i < places_.size(); ++i) {
        EntryHeader header;
        if (!Record(i, header, false)) {
            return false;
        }
        spans[i] = {header.localHeader,
                    SumOf(header.localHeader, kLocalRecord + header.rawName.size(),
                          header.info.compressedSize),
                    i};
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.start != b.start ? a.start < b.start : a.index < b.index;
    });
    for (size_t k = 0; k < spans.size(); ++k) {
        const Span& span = spans[k];
        const Span* next = k + 1 < spans.size() ? &spans[k + 1] : nullptr;
        if (span.end > length_ || span.end > directory) {
            Refuse(span.end > length_ ? ArchiveRefusal::PastEnd : ArchiveRefusal::OverlapsDirectory,
                   NameOf(span.index));
            return false;
        }
        if (next != nullptr && span.end > next->start) {
            // The later record is told as the one that takes what is another's.
            const uint64_t later = std::max(span.index, next->index);
            const uint64_t earlier = std::min(span.index, next->index);
            NoteArchiveRefusal(
                {next->start == span.start ? ArchiveRefusal::SharedData : ArchiveRefusal::Overlap,
                 NameOf(later),
                 0,
                 0,
                 {},
                 NameOf(earlier)});
            return false;
        }
        Place& place = places_[span.index];
        place.limit = next != nullptr ? next->start : directory;
        place.next = next != nullptr ? next->index : kNoEntry;
    }
    return true;
}

bool Directory::Record(uint64_t index, EntryHeader& header, bool named) const {
    if (stream_ == nullptr || index >= places_.size()) {
        return false;
    }
    Stream& s = *stream_;
    const uint64_t at = places_[index].record;
    uint8_t record[kCentralRecord];
    if (ReadAt(s, at, record, sizeof record) != sizeof record) {
        return false;
    }
    const size_t nameLength = U16(record + 28);
    const size_t extraLength = U16(record + 30);
    std::string bytes(nameLength + extraLength, '\0');
    if (ReadAt(s, at + kCentralRecord, bytes.data(), bytes.size()) != bytes.size()) {
        return false;
    }
    std::string raw = bytes.substr(0, nameLength);
    const std::string_view extra = std::string_view(bytes).substr(nameLength);

    EntryInfo info;
    info.madeBy = U16(record + 4);
    info.flags = U16(record + 8);
    info.method = U16(record + 10);
    info.dosTime = U32(record + 12);
    info.crc = U32(record + 16);
    info.externalAttributes = U32(record + 38);
    const auto name = [&] {
        return DecodeZipEntryName(
            StoredEntryName{raw, info.flags, static_cast<uint8_t>(info.madeBy >> 8), extra});
    };

    // The sizes and the local header's offset as the record holds them; those that do not
    // fit in 32 bits follow in its ZIP64 field, in this order.
    uint64_t values[3] = {U32(record + 24), U32(record + 20), U32(record + 42)};
    const auto zip64 = FindZipExtraField(extra, kZip64ExtraField);
    size_t field = 0;
    for (uint64_t& value : values) {
        if (value != kNoValue32) {
            continue;
        }
        if (!zip64 || zip64->size() - field < 8) {
            Refuse(ArchiveRefusal::DirectoryDamaged, name());
            return false;
        }
        value = U64(reinterpret_cast<const uint8_t*>(zip64->data()) + field);
        field += 8;
    }
    info.uncompressedSize = values[0];
    info.compressedSize = values[1];
    header.localHeader = values[2];
    header.name = named ? name() : std::string();
    header.rawName = std::move(raw);
    header.info = info;
    return true;
}

std::string Directory::NameOf(uint64_t index) const {
    EntryHeader header;
    return Record(index, header, true) ? header.name : std::string();
}

bool Directory::Entry(uint64_t index, EntryHeader& header) const {
    if (!Record(index, header, true)) {
        return false;
    }
    Stream& s = *stream_;
    const Place& place = places_[index];
    const auto refuse = [&](ArchiveRefusal why, std::string other = {}) {
        NoteArchiveRefusal(
            {s.ioError ? ArchiveRefusal::None : why, header.name, 0, 0, {}, std::move(other)});
        return false;
    };
    uint8_t local[kLocalRecord];
    const uint64_t at = s.prefix + header.localHeader;
    if (ReadAt(s, at, local, sizeof local) != sizeof local || !HasSignature(local, 3, 4)) {
        return refuse(ArchiveRefusal::LocalHeader);
    }
    std::string localName(U16(local + 26), '\0');
    if (ReadAt(s, at + kLocalRecord, localName.data(), localName.size()) != localName.size()) {
        return refuse(ArchiveRefusal::LocalHeader);
    }
    if (localName != header.rawName) {
        return refuse(
            ArchiveRefusal::NameMismatch,
            DecodeZipEntryName(StoredEntryName{
                localName, U16(local + 6), static_cast<uint8_t>(header.info.madeBy >> 8), {}}));
    }
    if (!SameEntry(local, header)) {
        return refuse(ArchiveRefusal::LocalHeader);
    }
    // The local extra field may be longer than the central one: the data must still end
    // before the next entry's local header (or the directory) begins.
    header.data = SumOf(header.localHeader, kLocalRecord + localName.size(), U16(local + 28));
    const uint64_t end = SumOf(header.data, header.info.compressedSize, 0);
    if (end > length_) {
        return refuse(ArchiveRefusal::PastEnd);
    }
    if (end > place.limit) {
        return place.next == kNoEntry ? refuse(ArchiveRefusal::OverlapsDirectory)
                                      : refuse(ArchiveRefusal::Overlap, NameOf(place.next));
    }
    return true;
}

std::time_t EntryTime(const EntryInfo& info) {
    const uint32_t date = info.dosTime >> 16;
    const uint32_t time = info.dosTime & 0xFFFF;
    std::tm tm{};
    tm.tm_sec = static_cast<int>((time & 0x1F) * 2);
    tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
    tm.tm_hour = static_cast<int>(time >> 11);
    tm.tm_mday = static_cast<int>(date & 0x1F);
    tm.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    tm.tm_year = static_cast<int>(date >> 9) + 80;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

namespace {

EntryStatus InflateEntry(Stream& stream, const EntryHeader& header,
                         const std::function<bool(const uint8_t*, size_t)>& sink, uint64_t limit) {
    const EntryInfo& info = header.info;
    if ((info.flags & 1) != 0) {
        return EntryStatus::Encrypted;
    }
    if (info.method != 0 && info.method != Z_DEFLATED) {
        return EntryStatus::UnknownMethod;
    }
    uint64_t position = stream.prefix + header.data;
    const int method = info.method;

    // Kept for the thread's next entry: an archive of many small files would otherwise
    // allocate (and the kernel clear) a megabyte per entry.
    thread_local HeapBlock in;
    thread_local HeapBlock out;
    if ((in.Size() != kChunk && !in.Allocate(kChunk)) ||
        (out.Size() != kChunk && !out.Allocate(kChunk))) {
        return EntryStatus::NoMemory;
    }
    RawInflater inf;
    if (method == Z_DEFLATED) {
        if (inflateInit2(&inf.s, -MAX_WBITS) != Z_OK) {
            return EntryStatus::NoMemory;
        }
        inf.open = true;
    }
    uint64_t total = 0;
    uLong crc = crc32(0, nullptr, 0);
    EntryStatus status = EntryStatus::Ok;
    const auto emit = [&](const uint8_t* p, size_t n) {
        if (n == 0) {
            return true;
        }
        // An entry that inflates past its stated size lies about it: nothing more is
        // written (a few stated bytes may stand for gigabytes).
        if (n > info.uncompressedSize || total > info.uncompressedSize - n) {
            status = EntryStatus::SizeMismatch;
            return false;
        }
        if (n > limit || total > limit - n) {
            status = EntryStatus::OverLimit;
            return false;
        }
        total += n;
        crc = crc32(crc, p, static_cast<uInt>(n));
        if (!sink(p, n)) {
            status = EntryStatus::SinkFailed;
            return false;
        }
        return true;
    };

    bool ended = method != Z_DEFLATED;
    for (uint64_t left = info.compressedSize; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        if (ReadAt(stream, position, in.Data(), n) != n) {
            return EntryStatus::ReadError;
        }
        position += n;
        left -= n;
        if (method != Z_DEFLATED) {
            if (!emit(in.Data(), n)) {
                return status;
            }
            continue;
        }
        if (ended) {
            return EntryStatus::DataError;  // bytes beyond the end of the stream
        }
        inf.s.next_in = in.Data();
        inf.s.avail_in = static_cast<uInt>(n);
        do {
            inf.s.next_out = out.Data();
            inf.s.avail_out = static_cast<uInt>(kChunk);
            const int rc = inflate(&inf.s, Z_NO_FLUSH);
            if (rc == Z_MEM_ERROR) {
                return EntryStatus::NoMemory;
            }
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                return EntryStatus::DataError;
            }
            if (!emit(out.Data(), kChunk - inf.s.avail_out)) {
                return status;
            }
            if (rc == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (rc == Z_BUF_ERROR) {
                break;  // needs more input
            }
        } while (inf.s.avail_in > 0 || inf.s.avail_out == 0);
        if (ended && inf.s.avail_in > 0) {
            return EntryStatus::DataError;
        }
    }
    if (!ended) {
        return EntryStatus::Truncated;
    }
    if (total != info.uncompressedSize) {
        return EntryStatus::SizeMismatch;
    }
    if (crc != info.crc) {
        return EntryStatus::CrcMismatch;
    }
    return EntryStatus::Ok;
}

// The refusal that a status stands for, noted with the entry's name.
void NoteEntryRefusal(const Stream& stream, EntryStatus status, const EntryHeader& header) {
    ArchiveRefusal why = ArchiveRefusal::None;
    switch (status) {
        case EntryStatus::ReadError:
            // Short of a failed read, the archive has become shorter since it was opened.
            why = stream.ioError ? ArchiveRefusal::None : ArchiveRefusal::PastEnd;
            break;
        case EntryStatus::Encrypted:
            why = ArchiveRefusal::Encrypted;
            break;
        case EntryStatus::UnknownMethod:
            why = ArchiveRefusal::UnknownMethod;
            break;
        case EntryStatus::DataError:
            why = ArchiveRefusal::DataDamaged;
            break;
        case EntryStatus::Truncated:
            why = ArchiveRefusal::DataTruncated;
            break;
        case EntryStatus::SizeMismatch:
            why = ArchiveRefusal::LengthMismatch;
            break;
        case EntryStatus::CrcMismatch:
            why = ArchiveRefusal::ChecksumMismatch;
            break;
        default:
            return;
    }
    if (why != ArchiveRefusal::None) {
        Refuse(why, header.name, header.info.method);
    }
}

}  // namespace

bool ReadRawData(Stream& stream, const EntryHeader& header, std::vector<uint8_t>& data) {
    if (header.info.compressedSize > SIZE_MAX) {
        return false;
    }
    data.resize(static_cast<size_t>(header.info.compressedSize));
    return ReadAt(stream, stream.prefix + header.data, data.data(), data.size()) == data.size();
}

EntryHeader DataAtStart(EntryHeader header) {
    header.localHeader = 0;
    header.data = 0;
    return header;
}

EntryStatus ReadEntry(Stream& stream, const EntryHeader& header,
                      const std::function<bool(const uint8_t*, size_t)>& sink, uint64_t limit) {
    const EntryStatus status = InflateEntry(stream, header, sink, limit);
    NoteEntryRefusal(stream, status, header);
    return status;
}

}  // namespace daskel::handler::zipio
