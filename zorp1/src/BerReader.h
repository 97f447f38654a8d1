// A streaming reader of BER (and DER) encodings. OpenSSL decodes a CMS message only as a
// whole; this reader walks the outer structure in place, so that the bulk of a message (its
// encrypted content) can be consumed in chunks while only the small parts are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ScratchBuffer.h"

namespace zorp1 {

// Where the reader takes its bytes from.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes; 0 at the end; -1 with errno set on failure.
    virtual ptrdiff_t Read(uint8_t* data, size_t size) = 0;
};

// A file descriptor read from its current position; the descriptor stays the caller's.
class FdSource : public ByteSource {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    ptrdiff_t Read(uint8_t* data, size_t size) override;

  private:
    int fd_;
};

// Bytes in memory that the caller keeps alive.
class MemorySource : public ByteSource {
  public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    ptrdiff_t Read(uint8_t* data, size_t size) override;

  private:
    const uint8_t* data_;
    size_t left_;
};

enum class BerClass : uint8_t { Universal = 0, Application = 1, Context = 2, Private = 3 };

// The identifier and length octets of one element.
struct BerHeader {
    BerClass tagClass = BerClass::Universal;
    bool constructed = false;
    uint32_t tag = 0;
    bool indefinite = false;
    uint64_t length = 0;  // contents octets when definite
    uint8_t raw[16] = {};
    size_t rawSize = 0;

    bool Is(BerClass c, bool cons, uint32_t t) const {
        return tagClass == c && constructed == cons && tag == t;
    }
    bool IsEndOfContents() const {
        return tagClass == BerClass::Universal && !constructed && tag == 0 && !indefinite &&
               length == 0;
    }
};

enum class BerFault { None, Truncated, Malformed, TooLarge, Io };

class BerReader {
  public:
    static constexpr size_t kBufferSize = 64 * 1024;
    // Nesting allowed inside one element, as deep as any real CMS message goes.
    static constexpr int kMaxDepth = 32;

    explicit BerReader(ByteSource& source);
    BerReader(const BerReader&) = delete;
    BerReader& operator=(const BerReader&) = delete;

    // Offset of the next unread byte from the start of the source.
    uint64_t Offset() const { return offset_; }

    bool ReadHeader(BerHeader& header);
    // Appends the whole element whose header was just read (header included), refusing more
    // than `limit` bytes in `out` altogether.
    bool ReadElement(const BerHeader& header, std::vector<uint8_t>& out, size_t limit);
    // Skips the contents of the element whose header was just read.
    bool SkipElement(const BerHeader& header);
    // Exactly `size` bytes.
    bool ReadExactly(uint8_t* data, size_t size);
    // Up to `size` bytes (at least one unless the source has ended).
    bool ReadSome(uint8_t* data, size_t size, size_t* got);
    // True when the source has no byte left.
    bool AtEnd();
    // The bytes read ahead from the source and not taken yet: right after AtEnd() at the
    // start, the first bytes of the data.
    std::string_view Ahead() const {
        return {reinterpret_cast<const char*>(buffer_.data()) + pos_, end_ - pos_};
    }

    BerFault Fault() const { return fault_; }
    // What went wrong and where, for the error stack.
    const std::string& FaultText() const { return faultText_; }
    int FaultErrno() const { return faultErrno_; }

    // Records a fault found by a caller that interprets the structure.
    bool Fail(BerFault fault, const std::string& what);

  private:
    bool Fill();
    bool NextByte(uint8_t& byte);
    bool ReadContents(const BerHeader& header, std::vector<uint8_t>* out, size_t limit, int depth);

    ByteSource& source_;
    ScratchBuffer buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    uint64_t offset_ = 0;
    BerFault fault_ = BerFault::None;
    std::string faultText_;
    int faultErrno_ = 0;
};

// The contents of an OCTET STRING, primitive or constructed (definite or indefinite, nested
// as BER allows), delivered in chunks as they come.
class BerOctetStream {
  public:
    // `header` was just read from `reader`: the string's own header (any tag).
    BerOctetStream(BerReader& reader, const BerHeader& header);

    // Up to `size` bytes; *got is 0 once the string has ended.
    bool Read(uint8_t* data, size_t size, size_t* got);
    // Total contents bytes delivered so far.
    uint64_t Delivered() const { return delivered_; }

  private:
    struct Frame {
        bool indefinite;
        uint64_t end;  // reader offset where a definite frame ends
    };
    bool NextSegment();

    BerReader& reader_;
    std::vector<Frame> frames_;
    uint64_t segmentLeft_ = 0;
    bool done_ = false;
    uint64_t delivered_ = 0;
};

// Base of the readers of a message's outer structure: walks its nested elements over one
// BerReader and keeps a child from running past the end of its parent.
class BerStructureReader {
  protected:
    explicit BerStructureReader(ByteSource& source) : reader_(source) {}

    // Enters the constructed element whose header was just read.
    bool Open(const BerHeader& header);
    // The next element of the innermost frame, or *ended when the frame is complete (its
    // end-of-contents octets then consumed and the frame closed).
    bool Next(BerHeader& header, bool* ended);
    bool Expect(BerHeader& header, BerClass tagClass, bool constructed, uint32_t tag,
                const char* what);
    // Leaves the innermost frame, which must hold nothing more.
    bool Close(const char* what);

    BerReader reader_;

  private:
    struct Frame {
        bool indefinite;
        uint64_t end;
    };
    std::vector<Frame> frames_;
};

// DER identifier and length octets for `tag` (a single identifier octet) and `length`.
void AppendDerHeader(std::vector<uint8_t>& out, uint8_t tag, uint64_t length);

}  // namespace zorp1
