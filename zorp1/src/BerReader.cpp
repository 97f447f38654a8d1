#include "BerReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorp1 {

namespace {

// Lengths beyond this cannot describe a file and would overflow offsets.
constexpr uint64_t kMaxLength = uint64_t{1} << 62;
// Constructed strings nest rarely; OpenSSL itself stops at 5 levels.
constexpr size_t kMaxStringDepth = 8;

std::string At(uint64_t offset) {
    return " at offset " + std::to_string(offset);
}

}  // namespace

ptrdiff_t FdSource::Read(uint8_t* data, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, data, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

ptrdiff_t MemorySource::Read(uint8_t* data, size_t size) {
    size_t n = std::min(size, left_);
    if (n > 0) {
        std::memcpy(data, data_, n);
        data_ += n;
        left_ -= n;
    }
    return static_cast<ptrdiff_t>(n);
}

BerReader::BerReader(ByteSource& source) : source_(source), buffer_(kBufferSize) {}

bool BerReader::Fail(BerFault fault, const std::string& what) {
    if (fault_ == BerFault::None) {
        fault_ = fault;
        faultText_ = what;
    }
    return false;
}

bool BerReader::Fill() {
    if (fault_ != BerFault::None) {
        return false;
    }
    if (pos_ < end_) {
        return true;
    }
    if (eof_) {
        return false;
    }
    ptrdiff_t n = source_.Read(buffer_.data(), buffer_.size());
    if (n < 0) {
        faultErrno_ = errno;
        return Fail(BerFault::Io,
                    std::string("read failed") + At(offset_) + ": " + std::strerror(faultErrno_));
    }
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    if (n == 0) {
        eof_ = true;
        return false;
    }
    return true;
}

bool BerReader::AtEnd() {
    return !Fill() && fault_ == BerFault::None;
}

bool BerReader::NextByte(uint8_t& byte) {
    if (!Fill()) {
        return Fail(BerFault::Truncated, "data ends" + At(offset_));
    }
    byte = buffer_[pos_++];
    ++offset_;
    return true;
}

bool BerReader::ReadSome(uint8_t* data, size_t size, size_t* got) {
    *got = 0;
    if (size == 0) {
        return true;
    }
    if (!Fill()) {
        return fault_ == BerFault::None;
    }
    size_t n = std::min(size, end_ - pos_);
    std::memcpy(data, buffer_.data() + pos_, n);
    pos_ += n;
    offset_ += n;
    *got = n;
    return true;
}

bool BerReader::ReadExactly(uint8_t* data, size_t size) {
    while (size > 0) {
        size_t got = 0;
        if (!ReadSome(data, size, &got)) {
            return false;
        }
        if (got == 0) {
            return Fail(BerFault::Truncated, "data ends" + At(offset_));
        }
        data += got;
        size -= got;
    }
    return true;
}

bool BerReader::ReadHeader(BerHeader& h) {
    h = BerHeader{};
    const uint64_t start = offset_;
    auto take = [&](uint8_t& b) {
        if (!NextByte(b)) {
            return false;
        }
        if (h.rawSize == sizeof(h.raw)) {
            return Fail(BerFault::Malformed, "overlong identifier or length" + At(start));
        }
        h.raw[h.rawSize++] = b;
        return true;
    };

    uint8_t b = 0;
    if (!take(b)) {
        return false;
    }
    h.tagClass = static_cast<BerClass>(b >> 6);
    h.constructed = (b & 0x20) != 0;
    h.tag = b & 0x1F;
    if (h.tag == 0x1F) {
        h.tag = 0;
        for (int i = 0;; ++i) {
            if (!take(b)) {
                return false;
            }
            if (i == 4 || (i == 0 && b == 0x80)) {
                return Fail(BerFault::Malformed, "invalid tag number" + At(start));
            }
            h.tag = (h.tag << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) {
                break;
            }
        }
    }

    if (!take(b)) {
        return false;
    }
    if (b < 0x80) {
        h.length = b;
    } else if (b == 0x80) {
        if (!h.constructed) {
            return Fail(BerFault::Malformed,
                        "indefinite length on a primitive element" + At(start));
        }
        h.indefinite = true;
    } else {
        int count = b & 0x7F;
        if (count > 8 || b == 0xFF) {
            return Fail(BerFault::Malformed, "invalid length" + At(start));
        }
        for (int i = 0; i < count; ++i) {
            if (!take(b)) {
                return false;
            }
            h.length = (h.length << 8) | b;
        }
        if (h.length > kMaxLength) {
            return Fail(BerFault::Malformed, "length too large" + At(start));
        }
    }
    if (h.IsEndOfContents() && h.raw[1] != 0) {
        return Fail(BerFault::Malformed, "invalid end-of-contents" + At(start));
    }
    return true;
}

bool BerReader::ReadContents(const BerHeader& h, std::vector<uint8_t>* out, size_t limit,
                             int depth) {
    if (depth > kMaxDepth) {
        return Fail(BerFault::Malformed, "elements nested too deeply" + At(offset_));
    }
    if (!h.indefinite) {
        if (out != nullptr) {
            if (h.length > limit - out->size()) {
                return Fail(BerFault::TooLarge, "element too large" + At(offset_));
            }
            size_t old = out->size();
            out->resize(old + h.length);
            return ReadExactly(out->data() + old, h.length);
        }
        uint8_t scratch[4096];
        for (uint64_t left = h.length; left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof(scratch)));
            if (!ReadExactly(scratch, n)) {
                return false;
            }
            left -= n;
        }
        return true;
    }
    for (;;) {
        BerHeader child;
        if (!ReadHeader(child)) {
            return false;
        }
        if (out != nullptr) {
            if (child.rawSize > limit - out->size()) {
                return Fail(BerFault::TooLarge, "element too large" + At(offset_));
            }
            out->insert(out->end(), child.raw, child.raw + child.rawSize);
        }
        if (child.IsEndOfContents()) {
            return true;
        }
        if (!ReadContents(child, out, limit, depth + 1)) {
            return false;
        }
    }
}

bool BerReader::ReadElement(const BerHeader& h, std::vector<uint8_t>& out, size_t limit) {
    if (h.rawSize > limit || out.size() > limit - h.rawSize) {
        return Fail(BerFault::TooLarge, "element too large" + At(offset_));
    }
    out.insert(out.end(), h.raw, h.raw + h.rawSize);
    return ReadContents(h, &out, limit, 0);
}

bool BerReader::SkipElement(const BerHeader& h) {
    return ReadContents(h, nullptr, 0, 0);
}

BerOctetStream::BerOctetStream(BerReader& reader, const BerHeader& h) : reader_(reader) {
    if (!h.constructed) {
        segmentLeft_ = h.length;
        done_ = h.length == 0;
        // A primitive string is a single segment inside no frame.
        return;
    }
    frames_.push_back({h.indefinite, reader_.Offset() + h.length});
}

bool BerOctetStream::NextSegment() {
    while (!frames_.empty()) {
        const Frame top = frames_.back();
        if (!top.indefinite && reader_.Offset() == top.end) {
            frames_.pop_back();
            continue;
        }
        BerHeader child;
        if (!reader_.ReadHeader(child)) {
            return false;
        }
        const uint64_t here = reader_.Offset();
        for (const Frame& f : frames_) {
            if (!f.indefinite &&
                (here > f.end || (!child.indefinite && child.length > f.end - here))) {
                return reader_.Fail(BerFault::Malformed,
                                    "string segment overruns its parent at offset " +
                                        std::to_string(here - child.rawSize));
            }
        }
        if (top.indefinite && child.IsEndOfContents()) {
            frames_.pop_back();
            continue;
        }
        if (!child.Is(BerClass::Universal, child.constructed, 4)) {
            return reader_.Fail(BerFault::Malformed,
                                "unexpected element inside a constructed string at offset " +
                                    std::to_string(here - child.rawSize));
        }
        if (!child.constructed) {
            segmentLeft_ = child.length;
            if (segmentLeft_ > 0) {
                return true;
            }
            continue;
        }
        if (frames_.size() >= kMaxStringDepth) {
            return reader_.Fail(BerFault::Malformed, "constructed string nested too deeply");
        }
        frames_.push_back({child.indefinite, here + child.length});
    }
    done_ = true;
    return true;
}

bool BerOctetStream::Read(uint8_t* data, size_t size, size_t* got) {
    *got = 0;
    if (size == 0) {
        return true;
    }
    while (segmentLeft_ == 0) {
        if (done_ || frames_.empty()) {
            done_ = true;
            return true;
        }
        if (!NextSegment()) {
            return false;
        }
        if (done_) {
            return true;
        }
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(segmentLeft_, size));
    size_t n = 0;
    if (!reader_.ReadSome(data, want, &n)) {
        return false;
    }
    if (n == 0) {
        return reader_.Fail(BerFault::Truncated, "data ends inside the content at offset " +
                                                     std::to_string(reader_.Offset()));
    }
    segmentLeft_ -= n;
    delivered_ += n;
    *got = n;
    if (segmentLeft_ == 0 && frames_.empty()) {
        done_ = true;
    }
    return true;
}

void AppendDerHeader(std::vector<uint8_t>& out, uint8_t tag, uint64_t length) {
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    int bytes = 0;
    for (uint64_t v = length; v != 0; v >>= 8) {
        ++bytes;
    }
    out.push_back(static_cast<uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
}

bool BerStructureReader::Open(const BerHeader& h) {
    frames_.push_back({h.indefinite, reader_.Offset() + h.length});
    return true;
}

bool BerStructureReader::Next(BerHeader& h, bool* ended) {
    *ended = false;
    const Frame f = frames_.back();
    if (!f.indefinite) {
        if (reader_.Offset() > f.end) {
            return reader_.Fail(BerFault::Malformed,
                                "element overruns its parent" + At(reader_.Offset()));
        }
        if (reader_.Offset() == f.end) {
            frames_.pop_back();
            *ended = true;
            return true;
        }
    }
    if (!reader_.ReadHeader(h)) {
        return false;
    }
    const uint64_t here = reader_.Offset();
    if (f.indefinite && h.IsEndOfContents()) {
        frames_.pop_back();
        *ended = true;
        return true;
    }
    if (h.IsEndOfContents()) {
        return reader_.Fail(BerFault::Malformed,
                            "unexpected end-of-contents" + At(here - h.rawSize));
    }
    if (!f.indefinite && (here > f.end || (!h.indefinite && h.length > f.end - here))) {
        return reader_.Fail(BerFault::Malformed,
                            "element overruns its parent" + At(here - h.rawSize));
    }
    return true;
}

bool BerStructureReader::Expect(BerHeader& h, BerClass tagClass, bool constructed, uint32_t tag,
                                const char* what) {
    bool ended = false;
    if (!Next(h, &ended)) {
        return false;
    }
    if (ended || !h.Is(tagClass, constructed, tag)) {
        return reader_.Fail(BerFault::Malformed,
                            std::string(what) + " expected" + At(reader_.Offset()));
    }
    return true;
}

bool BerStructureReader::Close(const char* what) {
    BerHeader h;
    bool ended = false;
    if (!Next(h, &ended)) {
        return false;
    }
    if (!ended) {
        return reader_.Fail(BerFault::Malformed, std::string("unexpected element after ") + what +
                                                     At(reader_.Offset() - h.rawSize));
    }
    return true;
}

}  // namespace zorp1
