#include "handler/common/codecs/GzipCodec.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>

#include "handler/common/codecs/ArchiveErrors.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace daskel::handler {

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr size_t kChunk = 512 * 1024;
// The largest block a MemoryBlock can describe.
constexpr size_t kMaxBlock = std::numeric_limits<uint32_t>::max();

struct Deflater {
    z_stream s{};
    bool open = false;
    ~Deflater() {
        if (open) {
            deflateEnd(&s);
        }
    }
};

struct Inflater {
    z_stream s{};
    bool open = false;
    ~Inflater() {
        if (open) {
            inflateEnd(&s);
        }
    }
};

struct GzCloser {
    void operator()(gzFile_s* f) const { gzclose(f); }
};
using GzHandle = std::unique_ptr<gzFile_s, GzCloser>;

// gzip MTIME is 32-bit Unix time; 0 stands for "no time".
uLong HeaderTime(int64_t seconds) {
    if (seconds < 0 || seconds > std::numeric_limits<uint32_t>::max()) {
        return 0;
    }
    return static_cast<uLong>(seconds);
}

// Starts a gzip deflate stream (level 9, 32 KiB window, memory level 8) with our header.
// The name must outlive the first deflate call, which writes the header.
uint32_t StartGzip(Deflater& d, gz_header& header, const std::string& name, int64_t time) {
    if (deflateInit2(&d.s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return kArcPackInitFailed;
    }
    d.open = true;
    header = gz_header{};
    header.text = 1;
    header.time = HeaderTime(time);
    header.os = 0;
    header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name.c_str()));
    if (deflateSetHeader(&d.s, &header) != Z_OK) {
        return kGzipHeaderNotSet;
    }
    return 0;
}

// zlib's stream messages begin with the name of what it reads, "<fd:13>: " for a
// descriptor; the record names the file itself.
std::string WithoutStreamName(std::string message) {
    if (message.rfind("<fd:", 0) == 0) {
        const size_t end = message.find(">: ");
        if (end != std::string::npos) {
            message.erase(0, end + 3);
        }
    }
    return message;
}

using Sink = std::function<bool(const uint8_t*, size_t)>;

// Reads exactly `size` bytes of the source in 512 KiB chunks and hands the stream to sink.
uint32_t DeflateFile(int sourceFd, uint64_t size, Deflater& d, const Sink& sink) {
    HeapBlock in;
    HeapBlock out;
    if (!in.Allocate(kChunk) || !out.Allocate(kChunk)) {
        return kArcNoMemory;
    }
    uint64_t left = size;
    while (true) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        size_t got = 0;
        if (want > 0 &&
            (NoteArchiveSystemError(platform::ReadAll(sourceFd, in.Data(), want, &got)) != 0 ||
             got != want)) {
            return kArcUnarchivedReadFailed;
        }
        left -= want;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        d.s.next_in = in.Data();
        d.s.avail_in = static_cast<uInt>(want);
        int rc = Z_OK;
        do {
            d.s.next_out = out.Data();
            d.s.avail_out = static_cast<uInt>(kChunk);
            rc = deflate(&d.s, flush);
            // Z_BUF_ERROR only says no progress was possible; it is not a failure.
            if (rc == Z_STREAM_ERROR) {
                return kArcPackFailed;
            }
            const size_t produced = kChunk - d.s.avail_out;
            if (produced > 0 && !sink(out.Data(), produced)) {
                return kArcArchivedWriteFailed;
            }
        } while (d.s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (flush == Z_FINISH) {
            return 0;
        }
    }
}

// Opens the source and checks its size and time; the codes are the source-side ones.
uint32_t OpenSource(const fs::path& source, UniqueFd& fd, struct stat& st) {
    if (NoteArchiveSystemError(platform::OpenRegularFile(source, false, fd)) != 0) {
        return kArcUnarchivedOpenFailed;
    }
    if (fstat(fd.Get(), &st) != 0) {
        NoteArchiveErrno(errno);
        return kArcUnarchivedSizeFailed;
    }
    return 0;
}

uint32_t GzipSourceInto(const fs::path& source, std::string_view headerName, const Sink& sink,
                        const std::function<uint32_t()>& beforeData) {
    UniqueFd in;
    struct stat st {};
    if (const uint32_t rc = OpenSource(source, in, st); rc != 0) {
        return rc;
    }
    if (const uint32_t rc = beforeData(); rc != 0) {
        return rc;
    }
    if (st.st_size == 0) {
        return kArcUnarchivedEmpty;
    }
    Deflater d;
    gz_header header;
    const std::string name(headerName);
    if (const uint32_t rc = StartGzip(d, header, name, st.st_mtim.tv_sec); rc != 0) {
        return rc;
    }
    return DeflateFile(in.Get(), static_cast<uint64_t>(st.st_size), d, sink);
}

}  // namespace

uint32_t GzipFile(const fs::path& source, const fs::path& gzipPath, std::string_view headerName,
                  std::string& error) {
    ClearArchiveSystemError();
    platform::OutputFile out;
    uint32_t rc = GzipSourceInto(
        source, headerName,
        [&](const uint8_t* p, size_t n) { return NoteArchiveSystemError(out.Write(p, n)) == 0; },
        [&]() {
            return NoteArchiveSystemError(out.Create(gzipPath)) == 0 ? 0u
                                                                     : kArcArchivedCreateFailed;
        });
    if (rc == 0) {
        if (const uint32_t c = NoteArchiveSystemError(out.Commit()); c != 0) {
            rc = CommitFailure(c, kArcArchivedCreateFailed, kArcArchivedWriteFailed);
        }
    }
    if (rc != 0) {
        out.Discard();
        SetErrorIfEmpty(error, rc);
    }
    return rc;
}

uint32_t GzipFileToDescriptor(const fs::path& source, int gzipFd, std::string_view headerName,
                              std::string& error) {
    ClearArchiveSystemError();
    const uint32_t rc = GzipSourceInto(
        source, headerName,
        [&](const uint8_t* p, size_t n) {
            return NoteArchiveSystemError(platform::WriteAll(gzipFd, p, n)) == 0;
        },
        [] { return 0u; });
    if (rc != 0) {
        SetErrorIfEmpty(error, rc);
    }
    return rc;
}

uint32_t GunzipFile(const fs::path& gzipPath, const fs::path& outputPath, std::string& error) {
    const auto fail = [&](uint32_t code) {
        SetErrorIfEmpty(error, code);
        return code;
    };
    ClearArchiveSystemError();
    HeapBlock buffer;
    if (!buffer.Allocate(kChunk)) {
        return fail(kArcNoMemory);
    }
    UniqueFd fd;
    if (NoteArchiveSystemError(platform::OpenRegularFile(gzipPath, false, fd)) != 0) {
        return fail(kArcArchivedOpenFailed);
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        NoteArchiveErrno(errno);
        return fail(kArcArchivedSizeFailed);
    }
    if (st.st_size == 0) {
        return fail(kArcArchivedEmpty);
    }
    GzHandle gz(gzdopen(fd.Get(), "rb"));
    if (!gz) {
        return fail(kArcArchivedOpenFailed);
    }
    (void)fd.Release();  // gzclose closes it now
    gzbuffer(gz.get(), kChunk);
    // zlib would copy data without a gzip header through unchanged: that is not an archive,
    // and calling it unpacked would pass damaged or foreign data on as a success.
    if (gzdirect(gz.get()) != 0) {
        return fail(kGzipHeaderNotRead);
    }
    platform::OutputFile out;
    if (NoteArchiveSystemError(out.Create(outputPath)) != 0) {
        return fail(kArcUnarchivedCreateFailed);
    }
    // zlib's own number and message describe a damaged stream best; a truncated stream is
    // only visible through gzerror after the last read, so that is checked too.
    const auto zlibFailure = [&](int errnum, const char* message) {
        error = WithoutStreamName(message != nullptr ? message : "");
        if (error.empty()) {
            error = ArchiveErrorText(kArcUnpackFailed);
        }
        return static_cast<uint32_t>(errnum);
    };
    while (true) {
        const int n = gzread(gz.get(), buffer.Data(), static_cast<unsigned>(kChunk));
        if (n < 0) {
            const int readErrno = errno;
            int errnum = 0;
            const char* message = gzerror(gz.get(), &errnum);
            if (errnum == Z_ERRNO) {
                // Not the data: the read of the file failed.
                NoteArchiveErrno(readErrno);
            }
            return zlibFailure(errnum, message);
        }
        if (n == 0) {
            break;
        }
        if (NoteArchiveSystemError(out.Write(buffer.Data(), static_cast<size_t>(n))) != 0) {
            return fail(kArcUnarchivedWriteFailed);
        }
    }
    int errnum = Z_OK;
    const char* message = gzerror(gz.get(), &errnum);
    if (errnum != Z_OK) {
        return zlibFailure(errnum, message);
    }
    if (const int rc = gzclose(gz.release()); rc != Z_OK) {
        return zlibFailure(rc, zError(rc));
    }
    if (const uint32_t c = NoteArchiveSystemError(out.Commit()); c != 0) {
        return fail(CommitFailure(c, kArcUnarchivedCreateFailed, kArcUnarchivedWriteFailed));
    }
    return 0;
}

uint32_t GzipBuffer(const MemoryBlock& input, HeapBlock& output, std::string_view name,
                    std::string& error) {
    ClearArchiveSystemError();
    const auto fail = [&](uint32_t code) {
        SetErrorIfEmpty(error, code);
        return code;
    };
    const auto now = std::chrono::system_clock::to_time_t(platform::CurrentClock().Now());
    Deflater d;
    gz_header header;
    const std::string headerName(name);
    if (const uint32_t rc = StartGzip(d, header, headerName, now); rc != 0) {
        return fail(rc);
    }
    if (input.length == 0) {
        return fail(kArcArchivedEmpty);
    }
    // deflateBound counts the header with its name, so one call finishes the stream.
    const size_t bound = deflateBound(&d.s, input.length);
    HeapBlock result;
    if (bound > kMaxBlock || !result.Allocate(bound)) {
        return fail(kArcNoMemory);
    }
    d.s.next_in = input.data;
    d.s.avail_in = input.length;
    d.s.next_out = result.Data();
    d.s.avail_out = static_cast<uInt>(bound);
    if (deflate(&d.s, Z_FINISH) != Z_STREAM_END) {
        return fail(kArcPackFailed);
    }
    if (!result.Resize(d.s.total_out)) {
        return fail(kArcNoMemory);
    }
    output = std::move(result);
    return 0;
}

uint32_t GunzipBuffer(const MemoryBlock& input, HeapBlock& output, std::string& error) {
    ClearArchiveSystemError();
    const auto fail = [&](uint32_t code, const char* zlibMessage) {
        error = zlibMessage != nullptr ? zlibMessage : "";
        if (error.empty()) {
            error = ArchiveErrorText(code);
        }
        return code;
    };
    Inflater inf;
    if (inflateInit2(&inf.s, 31) != Z_OK) {
        return fail(kArcUnpackInitFailed, inf.s.msg);
    }
    inf.open = true;
    gz_header header{};
    if (inflateGetHeader(&inf.s, &header) != Z_OK) {
        return fail(kGzipHeaderNotRead, inf.s.msg);
    }
    if (input.length == 0) {
        return fail(kArcArchivedEmpty, nullptr);
    }
    HeapBlock result;
    size_t capacity = std::min<size_t>(kMaxBlock, std::max<size_t>(kChunk, input.length * 4ull));
    if (!result.Allocate(capacity)) {
        return fail(kArcNoMemory, nullptr);
    }
    inf.s.next_in = input.data;
    inf.s.avail_in = input.length;
    while (true) {
        if (inf.s.total_out == capacity) {
            if (capacity == kMaxBlock) {
                return fail(kArcNoMemory, nullptr);
            }
            capacity = std::min<size_t>(kMaxBlock, capacity * 2);
            if (!result.Resize(capacity)) {
                return fail(kArcNoMemory, nullptr);
            }
        }
        inf.s.next_out = result.Data() + inf.s.total_out;
        inf.s.avail_out = static_cast<uInt>(capacity - inf.s.total_out);
        const int rc = inflate(&inf.s, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            break;
        }
        if (rc == Z_MEM_ERROR) {
            return fail(kArcNoMemory, nullptr);
        }
        if (rc == Z_BUF_ERROR && inf.s.avail_in == 0) {
            // The input ended inside the stream: a truncated block must not pass as whole.
            return fail(kArcNoEndOfData, nullptr);
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return fail(kArcUnpackFailed, inf.s.msg);
        }
        if (rc == Z_OK && inf.s.avail_in == 0 && inf.s.avail_out > 0) {
            return fail(kArcNoEndOfData, nullptr);
        }
    }
    if (!result.Resize(inf.s.total_out)) {
        return fail(kArcNoMemory, nullptr);
    }
    output = std::move(result);
    return 0;
}

}  // namespace daskel::handler
