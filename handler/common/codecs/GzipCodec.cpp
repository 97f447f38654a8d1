#include "handler/common/codecs/GzipCodec.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/CodecOutput.h"
#include "handler/common/codecs/ZipEntryName.h"
#include "platform/Clock.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"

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

// gzip MTIME is 32-bit Unix time; 0 stands for "no time".
uLong HeaderTime(int64_t seconds) {
    if (seconds < 0 || seconds > std::numeric_limits<uint32_t>::max()) {
        return 0;
    }
    return static_cast<uLong>(seconds);
}

// Starts a gzip deflate stream (level 9, 32 KiB window, memory level 8) with our header.
// The name must outlive the first deflate call, which writes the header. A name that may not
// be stored (as a ZIP entry's name may not) is refused: nothing is packed under it.
uint32_t StartGzip(Deflater& d, gz_header& header, const std::string& name, int64_t time) {
    if (!CheckStorableName(name)) {
        return kArcArchivedWriteFailed;
    }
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

// A gzip file read as gunzip reads it: member after member to the end of the data. The data
// begin with a member; after a member comes another (its magic bytes begin it) or zero bytes
// to the end (padding). Anything else after a member is damage: the file fails, whatever
// came before, rather than pass as whole with less than its content. Refusals are noted
// (ArchiveErrors.h) with the member's number and offset.
class GzipMembers {
  public:
    enum class Status {
        Ok,
        MemberDamaged,  // zlib refused a member (the first one too when it is no gzip data)
        Truncated,      // the data end inside a member
        NotAMember,     // bytes after a member that begin none
        NoMemory,
        SinkFailed,
    };

    ~GzipMembers() {
        if (open_) {
            inflateEnd(&z_);
        }
    }

    // Inflates the next piece of the data into sink, through a buffer of kChunk bytes.
    Status Feed(const uint8_t* data, size_t size, const Sink& sink) {
        if (!open_) {
            if (const Status st = StartMember(); st != Status::Ok) {
                return st;
            }
        }
        while (size > 0) {
            switch (state_) {
                case State::InMember: {
                    if (const Status st = Inflate(data, size, sink); st != Status::Ok) {
                        return st;
                    }
                    const size_t used = size - z_.avail_in;
                    data += used;
                    size -= used;
                    break;
                }
                case State::Between:
                    if (data[0] == 0 && !magic_) {
                        state_ = State::Padding;
                        padding_ = offset_;
                    } else if (data[0] == kMagic[0] && !magic_) {
                        magic_ = true;  // the second byte decides; it may be in the next piece
                        ++data;
                        --size;
                    } else if (data[0] == kMagic[1] && magic_) {
                        if (const Status st = StartMember(); st != Status::Ok) {
                            return st;
                        }
                        if (const Status st = Inflate(kMagic, 1, sink); st != Status::Ok) {
                            return st;
                        }
                    } else {
                        return Refuse(ArchiveRefusal::NotAMember, offset_);
                    }
                    break;
                case State::Padding:
                    for (size_t i = 0; i < size; ++i) {
                        if (data[i] != 0) {
                            return Refuse(ArchiveRefusal::NotAMember, padding_);
                        }
                    }
                    offset_ += size;
                    size = 0;
                    break;
            }
        }
        return Status::Ok;
    }

    // The data have ended: whole when they ended after a member (or its padding).
    Status Finish() {
        if (!open_ || state_ == State::InMember) {
            return Refuse(ArchiveRefusal::MemberTruncated, start_);
        }
        if (magic_) {
            return Refuse(ArchiveRefusal::NotAMember, offset_);
        }
        return Status::Ok;
    }

    // zlib's code and message of a damaged member.
    int ZlibCode() const { return zlibCode_; }
    const std::string& ZlibMessage() const { return zlibMessage_; }

  private:
    enum class State { InMember, Between, Padding };
    static constexpr uint8_t kMagic[2] = {0x1F, 0x8B};

    Status StartMember() {
        const int rc = open_ ? inflateReset(&z_) : inflateInit2(&z_, 31);
        if (rc != Z_OK || (out_.Size() != kChunk && !out_.Allocate(kChunk))) {
            return Status::NoMemory;
        }
        open_ = true;
        state_ = State::InMember;
        start_ = offset_;
        magic_ = false;
        return Status::Ok;
    }

    // Gives the bytes to the member's stream until they are used up or the member ends
    // (z_.avail_in then counts the bytes that follow it).
    Status Inflate(const uint8_t* data, size_t size, const Sink& sink) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(size);
        int rc = Z_OK;
        do {
            z_.next_out = out_.Data();
            z_.avail_out = static_cast<uInt>(kChunk);
            rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_MEM_ERROR) {
                return Status::NoMemory;
            }
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                zlibCode_ = rc;
                zlibMessage_ = z_.msg != nullptr ? z_.msg : "";
                NoteArchiveRefusal(
                    {ArchiveRefusal::MemberDamaged, {}, members_ + 1, start_, zlibMessage_, {}});
                return Status::MemberDamaged;
            }
            const size_t produced = kChunk - z_.avail_out;
            if (produced > 0 && !sink(out_.Data(), produced)) {
                return Status::SinkFailed;
            }
        } while (rc != Z_STREAM_END && (z_.avail_in > 0 || z_.avail_out == 0));
        offset_ += size - z_.avail_in;
        if (rc == Z_STREAM_END) {
            ++members_;
            state_ = State::Between;
        }
        return Status::Ok;
    }

    Status Refuse(ArchiveRefusal why, uint64_t at) {
        if (why == ArchiveRefusal::NotAMember) {
            NoteArchiveRefusal({why, {}, at, 0, {}, {}});
            return Status::NotAMember;
        }
        NoteArchiveRefusal({why, {}, members_ + 1, at, {}, {}});
        return Status::Truncated;
    }

    z_stream z_{};
    bool open_ = false;
    HeapBlock out_;
    State state_ = State::InMember;
    bool magic_ = false;    // the first magic byte of another member has been seen
    uint64_t members_ = 0;  // members ended
    uint64_t offset_ = 0;   // bytes of the data used
    uint64_t start_ = 0;    // where the current member began
    uint64_t padding_ = 0;  // where the zero bytes after the last member began
    int zlibCode_ = Z_OK;
    std::string zlibMessage_;
};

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

namespace {

uint32_t GzipInto(const fs::path& source, CodecOutput& output, std::string_view headerName,
                  std::string& error) {
    ClearArchiveSystemError();
    platform::OutputFile& out = output.File();
    uint32_t rc = GzipSourceInto(
        source, headerName,
        [&](const uint8_t* p, size_t n) { return NoteArchiveSystemError(out.Write(p, n)) == 0; },
        [&]() {
            return NoteArchiveSystemError(output.Open()) == 0 ? 0u : kArcArchivedCreateFailed;
        });
    if (rc == 0) {
        if (const uint32_t c = NoteArchiveSystemError(output.Finish()); c != 0) {
            rc = CommitFailure(c, kArcArchivedCreateFailed, kArcArchivedWriteFailed);
        }
    }
    if (rc != 0) {
        SetErrorIfEmpty(error, rc);
    }
    return rc;
}

}  // namespace

uint32_t GzipFile(const fs::path& source, const fs::path& gzipPath, std::string_view headerName,
                  std::string& error) {
    CodecOutput output(gzipPath);
    return GzipInto(source, output, headerName, error);
}

uint32_t GzipFile(const fs::path& source, platform::OutputFile& gzip, std::string_view headerName,
                  std::string& error) {
    CodecOutput output(gzip);
    return GzipInto(source, output, headerName, error);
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

namespace {

uint32_t GunzipInto(const fs::path& gzipPath, CodecOutput& output, std::string& error) {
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
    size_t got = 0;
    if (NoteArchiveSystemError(platform::ReadAll(fd.Get(), buffer.Data(), kChunk, &got)) != 0) {
        return fail(kArcArchivedOpenFailed);
    }
    // Data without a gzip header is no archive: it is never copied through as if unpacked.
    if (got < 2 || buffer.Data()[0] != 0x1F || buffer.Data()[1] != 0x8B) {
        NoteArchiveRefusal(ArchiveRefusal::NotGzip);
        return fail(kGzipHeaderNotRead);
    }
    if (NoteArchiveSystemError(output.Open()) != 0) {
        return fail(kArcUnarchivedCreateFailed);
    }
    platform::OutputFile& out = output.File();
    const Sink write = [&](const uint8_t* p, size_t n) {
        return NoteArchiveSystemError(out.Write(p, n)) == 0;
    };
    // zlib's own number and message describe a damaged member best; the reader's refusal
    // says which member, or where the bytes that are no member begin.
    GzipMembers members;
    const auto membersFailure = [&](GzipMembers::Status status) {
        switch (status) {
            case GzipMembers::Status::MemberDamaged:
                error = WithoutStreamName(members.ZlibMessage());
                if (error.empty()) {
                    error = ArchiveErrorText(kArcUnpackFailed);
                }
                return static_cast<uint32_t>(members.ZlibCode());
            case GzipMembers::Status::Truncated:
                error = "unexpected end of file";
                return static_cast<uint32_t>(Z_BUF_ERROR);
            case GzipMembers::Status::NotAMember:
                error = ArchiveErrorText(kArcUnpackFailed);
                return kArcUnpackFailed;
            case GzipMembers::Status::NoMemory:
                return fail(kArcNoMemory);
            default:
                return fail(kArcUnarchivedWriteFailed);
        }
    };
    while (got > 0) {
        if (const auto status = members.Feed(buffer.Data(), got, write);
            status != GzipMembers::Status::Ok) {
            return membersFailure(status);
        }
        if (NoteArchiveSystemError(platform::ReadAll(fd.Get(), buffer.Data(), kChunk, &got)) != 0) {
            // Not the data: the read of the file failed.
            error = ArchiveErrorText(kArcUnpackFailed);
            return static_cast<uint32_t>(Z_ERRNO);
        }
    }
    if (const auto status = members.Finish(); status != GzipMembers::Status::Ok) {
        return membersFailure(status);
    }
    if (const uint32_t c = NoteArchiveSystemError(output.Finish()); c != 0) {
        return fail(CommitFailure(c, kArcUnarchivedCreateFailed, kArcUnarchivedWriteFailed));
    }
    return 0;
}

}  // namespace

uint32_t GunzipFile(const fs::path& gzipPath, const fs::path& outputPath, std::string& error) {
    CodecOutput output(outputPath);
    return GunzipInto(gzipPath, output, error);
}

uint32_t GunzipFile(const fs::path& gzipPath, platform::OutputFile& output, std::string& error) {
    CodecOutput given(output);
    return GunzipInto(gzipPath, given, error);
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
    const auto fail = [&](uint32_t code, const std::string& zlibMessage) {
        error = zlibMessage.empty() ? ArchiveErrorText(code) : zlibMessage;
        return code;
    };
    if (input.length == 0) {
        return fail(kArcArchivedEmpty, {});
    }
    HeapBlock result;
    size_t capacity = std::min<size_t>(kMaxBlock, std::max<size_t>(kChunk, input.length * 4ull));
    if (!result.Allocate(capacity)) {
        return fail(kArcNoMemory, {});
    }
    size_t length = 0;
    // More than a block can describe, or than memory holds, is no memory.
    const Sink append = [&](const uint8_t* p, size_t n) {
        if (n > capacity - length) {
            if (n > kMaxBlock - length) {
                return false;
            }
            capacity = std::min<size_t>(kMaxBlock, std::max(capacity * 2, length + n));
            if (!result.Resize(capacity)) {
                return false;
            }
        }
        std::memcpy(result.Data() + length, p, n);
        length += n;
        return true;
    };
    GzipMembers members;
    GzipMembers::Status status = members.Feed(input.data, input.length, append);
    if (status == GzipMembers::Status::Ok) {
        status = members.Finish();
    }
    switch (status) {
        case GzipMembers::Status::Ok:
            break;
        case GzipMembers::Status::MemberDamaged:
            return fail(kArcUnpackFailed, members.ZlibMessage());
        case GzipMembers::Status::Truncated:
            // The input ended inside a member: a truncated block must not pass as whole.
            return fail(kArcNoEndOfData, {});
        case GzipMembers::Status::NotAMember:
            return fail(kArcUnpackFailed, {});
        default:
            return fail(kArcNoMemory, {});
    }
    if (!result.Resize(length)) {
        return fail(kArcNoMemory, {});
    }
    output = std::move(result);
    return 0;
}

}  // namespace daskel::handler
