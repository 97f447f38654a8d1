/*
 * Converts one file to Base64 text or back in bounded memory, block by block. Encoding reads whole
 * blocks and writes each one's text at once, carrying only the line position over. Decoding pulls
 * characters through a block reader and collects the bytes in a buffered sink, which must be
 * flushed at the end because nothing else writes its remainder. Both directions return 0, a
 * positive system code or, when decoding, a negative format code. The two entry points differ only
 * in who creates and commits the output.
 */
#include "handler/common/codecs/Base64File.h"

#include <array>
#include <cerrno>
#include <string_view>

#include "handler/common/types/MemoryBlock.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace {

constexpr size_t kBlock = 30000;
constexpr int kLineLength = 76;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit number, with -1 for bytes outside the alphabet. The entries
// must stay signed, since the decoder recognises a bad character by a negative value.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
        t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
}
constexpr auto kDecode = MakeDecodeTable();

// Bytes of the input one at a time, read in blocks.
class BlockReader {
  public:
    explicit BlockReader(int fd) : fd_(fd) {}
    bool Ok() const { return error_ == 0; }
    uint32_t Error() const { return error_; }
    uint64_t Offset() const { return offset_; }
    // -1 at the end of the input or after a read failure.
    int Peek() {
        // A failed read and the end of the input both give -1, so callers must ask Ok() to tell
        // them apart.
        if (pos_ == size_ && !Fill()) {
            return -1;
        }
        return block_[pos_];
    }
    int Next() {
        const int c = Peek();
        if (c >= 0) {
            ++pos_;
            ++offset_;
        }
        return c;
    }
    // The bytes of the current block not read yet, for a caller that takes many at once.
    const uint8_t* Data() const { return block_.data() + pos_; }
    size_t Left() const { return size_ - pos_; }
    // Precondition: n is at most Left(), because nothing here refills the block or checks the
    // bound.
    void Skip(size_t n) {
        pos_ += n;
        offset_ += n;
    }

  private:
    // Called when the block is used up. On failure the positions stay equal, so the reader still
    // has nothing to hand out.
    bool Fill() {
        size_t got = 0;
        if (const uint32_t rc = platform::ReadAll(fd_, block_.data(), block_.size(), &got);
            rc != 0) {
            error_ = rc;
            return false;
        }
        pos_ = 0;
        size_ = got;
        return got > 0;
    }

    int fd_;
    std::array<uint8_t, kBlock> block_{};
    size_t pos_ = 0;
    size_t size_ = 0;
    // Counts bytes consumed, not bytes read ahead, so it gives the input position of the next
    // character.
    uint64_t offset_ = 0;
    uint32_t error_ = 0;
};

// Takes an int so that the -1 of Peek() fails the test and ends the run.
bool IsArmourRunChar(int c) {
    return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// After the dashes and blanks of an armour line: the keyword, the run of blanks, digits and
// capitals, and the closing dashes.
bool ReadArmourLine(BlockReader& in, std::string_view keyword) {
    while (in.Peek() == '-') {
        in.Next();
    }
    while (in.Peek() == ' ') {
        in.Next();
    }
    for (const char k : keyword) {
        // At the end of the input Next() gives -1, which matches no keyword character, so a cut
        // line fails here too.
        if (in.Next() != k) {
            return false;
        }
    }
    while (IsArmourRunChar(in.Peek())) {
        in.Next();
    }
    while (in.Peek() == '-') {
        in.Next();
    }
    return true;
}

// Gathers decoded bytes so that the output is written about a block at a time. There is no flush
// on destruction: after a decoding error the bytes still held are dropped.
class Sink {
  public:
    // The size is checked after each append and the pieces are at most 3 bytes, so the buffer
    // peaks at 29,999 + 3 = 30,002 bytes and stays within the reserve.
    explicit Sink(platform::OutputFile& out) : out_(out) { buffer_.reserve(kBlock + 8); }
    uint32_t Put(char c) {
        buffer_ += c;
        return buffer_.size() >= kBlock ? Flush() : 0;
    }
    uint32_t Put(const char* bytes, size_t n) {
        buffer_.append(bytes, n);
        return buffer_.size() >= kBlock ? Flush() : 0;
    }
    uint32_t Flush() {
        const uint32_t rc = buffer_.empty() ? 0 : out_.Write(buffer_.data(), buffer_.size());
        buffer_.clear();
        return rc;
    }

  private:
    platform::OutputFile& out_;
    std::string buffer_;
};

int32_t Encode(int fd, platform::OutputFile& out) {
    HeapBlock in;
    HeapBlock text;
    // Four characters per three bytes, and a line feed per 57 bytes.
    constexpr size_t kTextBlock = kBlock / 3 * 4 + kBlock / 57 + 8;
    if (!in.Allocate(kBlock) || !text.Allocate(kTextBlock)) {
        return 8;
    }
    // Lives across blocks because lines do not end with them: a full block gives 40,000
    // characters, which is 526 lines of 76 and 24 characters of the next.
    int column = 0;
    while (true) {
        size_t got = 0;
        if (const uint32_t rc = platform::ReadAll(fd, in.Data(), kBlock, &got); rc != 0) {
            return static_cast<int32_t>(rc);
        }
        const uint8_t* p = in.Data();
        char* t = reinterpret_cast<char*>(text.Data());
        const size_t whole = got - got % 3;
        for (size_t i = 0; i < whole; i += 3) {
            // Three bytes form one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E,
            // giving 19, 22, 5, 46 and so "TWFu".
            const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
            t[0] = kAlphabet[v >> 18];
            t[1] = kAlphabet[(v >> 12) & 63];
            t[2] = kAlphabet[(v >> 6) & 63];
            t[3] = kAlphabet[v & 63];
            t += 4;
            column += 4;
            if (column == kLineLength) {
                column = 0;
                *t++ = '\n';
            }
        }
        if (whole < got) {
            // The last group of the file: "=" completes it.
            const size_t n = got - whole;
            // Absent bytes count as zero bits: a lone "M" gives 19 and 16, hence "TQ==", while
            // "Ma" gives "TWE=".
            const uint32_t v = (p[whole] << 16) | (n > 1 ? p[whole + 1] << 8 : 0);
            *t++ = kAlphabet[v >> 18];
            *t++ = kAlphabet[(v >> 12) & 63];
            *t++ = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
            *t++ = '=';
            column += 4;
            if (column == kLineLength) {
                column = 0;
                *t++ = '\n';
            }
        }
        const size_t length = static_cast<size_t>(t - reinterpret_cast<char*>(text.Data()));
        if (const uint32_t rc = out.Write(text.Data(), length); rc != 0) {
            return static_cast<int32_t>(rc);
        }
        // An input that is empty or an exact multiple of the block ends with a pass that reads 0
        // bytes and adds no text.
        if (got < kBlock) {
            return 0;  // a block is a multiple of 3, so only the last one has a short group
        }
    }
}

// Sets *groupAt only together with kB64IncompleteGroup; any other result leaves it untouched.
int32_t Decode(int fd, platform::OutputFile& out, uint64_t* groupAt) {
    BlockReader in(fd);
    Sink sink(out);
    int controls = 0;
    int pads = 0;
    uint32_t bits = 0;
    int bitCount = 0;
    // Characters of the group of four under way ('=' counted), and where it began.
    int inGroup = 0;
    uint64_t groupStart = 0;
    const auto counted = [&](uint64_t offset) {
        if (inGroup == 0) {
            groupStart = offset;
        }
        inGroup = (inGroup + 1) % 4;
    };

    if (in.Peek() == '-') {
        if (!ReadArmourLine(in, "BEGIN")) {
            return in.Ok() ? kB64BadArmour : static_cast<int32_t>(in.Error());
        }
        // Skips blanks and control bytes up to the first data character. The test for -1 is
        // needed, as the end of input is also below '!'.
        while (in.Peek() >= 0 && in.Peek() < '!') {
            in.Next();
        }
    }
    while (true) {
        // Whole groups of four alphabet characters, the common case, taken at once.
        if (pads == 0 && bitCount == 0 && in.Left() >= 4) {
            const uint8_t* p = in.Data();
            const size_t left = in.Left();
            size_t used = 0;
            char bytes[3];
            while (left - used >= 4) {
                const int a = kDecode[p[used]];
                const int b = kDecode[p[used + 1]];
                const int c = kDecode[p[used + 2]];
                const int d = kDecode[p[used + 3]];
                // One negative value makes the whole OR negative, so a single test covers four
                // characters. The group is then left unread for the step-by-step path below, which
                // also handles groups split between two blocks.
                if ((a | b | c | d) < 0) {
                    break;
                }
                const uint32_t v = (static_cast<uint32_t>(a) << 18) |
                                   (static_cast<uint32_t>(b) << 12) |
                                   (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
                bytes[0] = static_cast<char>(v >> 16);
                bytes[1] = static_cast<char>((v >> 8) & 0xFF);
                bytes[2] = static_cast<char>(v & 0xFF);
                if (const uint32_t rc = sink.Put(bytes, 3); rc != 0) {
                    return static_cast<int32_t>(rc);
                }
                used += 4;
            }
            if (used > 0) {
                in.Skip(used);
                controls = 0;
                continue;
            }
        }
        const uint64_t offset = in.Offset();
        const int c = in.Next();
        if (c < 0) {
            break;
        }
        if (c < 0x20) {
            // CR LF between lines counts as two, so it passes; the fourth control byte in a row
            // fails.
            if (++controls > 3) {
                return kB64ControlRun;
            }
            continue;
        }
        controls = 0;
        if (c == '-') {
            if (!ReadArmourLine(in, "END")) {
                return in.Ok() ? kB64BadArmour : static_cast<int32_t>(in.Error());
            }
            // Only the first block's worth of bytes from the line's first dash is looked at.
            while (in.Offset() < offset + kBlock) {
                const int t = in.Next();
                if (t < 0) {
                    break;
                }
                if (t >= '!') {
                    return kB64TextAfterEnd;
                }
            }
            break;
        }
        if (c == '=') {
            if (++pads > 2) {
                return kB64ThirdPad;
            }
            // Pads fill places in the group but add no bits: "TQ==" counts to four and closes the
            // group, while "TQ=" leaves it open.
            counted(offset);
            continue;
        }
        const int v = kDecode[static_cast<uint8_t>(c)];
        if (v < 0) {
            return kB64IllegalSymbol;
        }
        if (pads > 0) {
            return kB64DataAfterPad;
        }
        counted(offset);
        // Older bits may shift out at the top; only the lowest bitCount are still needed. For
        // "TQ==", 19 then 16 make 12 bits: the upper 8 are 0x4D, and the 4 left over are never
        // written.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            if (const uint32_t rc = sink.Put(static_cast<char>((bits >> bitCount) & 0xFF));
                rc != 0) {
                return static_cast<int32_t>(rc);
            }
        }
    }
    // The loop also ends on a failed read, which must be reported before the group check or it
    // would pass for a cut text.
    if (!in.Ok()) {
        return static_cast<int32_t>(in.Error());
    }
    // A group that '=' does not complete lacks characters: a cut text, or one character
    // that no byte comes from.
    if (inGroup != 0) {
        if (groupAt != nullptr) {
            *groupAt = groupStart;
        }
        return kB64IncompleteGroup;
    }
    return static_cast<int32_t>(sink.Flush());
}

}  // namespace

int32_t Base64ConvertFile(const std::filesystem::path& input, const std::filesystem::path& output,
                          bool encode, uint64_t* groupAt) {
    platform::UniqueFd fd;
    if (const uint32_t rc = platform::OpenRegularFile(input, false, fd); rc != 0) {
        return static_cast<int32_t>(rc);
    }
    platform::OutputFile out;
    if (const uint32_t rc = out.Create(output); rc != 0) {
        return static_cast<int32_t>(rc);
    }
    const int32_t rc = encode ? Encode(fd.Get(), out) : Decode(fd.Get(), out, groupAt);
    if (rc != 0) {
        // Returning before Commit() keeps a partial result from appearing under the output path.
        return rc;  // the unfinished output goes with `out`
    }
    return static_cast<int32_t>(out.Commit());
}

int32_t Base64ConvertFile(const std::filesystem::path& input, platform::OutputFile& output,
                          bool encode, uint64_t* groupAt) {
    platform::UniqueFd fd;
    if (const uint32_t rc = platform::OpenRegularFile(input, false, fd); rc != 0) {
        return static_cast<int32_t>(rc);
    }
    // Blocks may already have been written when this fails, so the caller must not publish the
    // output unless the result is 0.
    return encode ? Encode(fd.Get(), output) : Decode(fd.Get(), output, groupAt);
}

std::string Base64ResultText(int32_t result, platform::Edition edition) {
    const bool russian = edition == platform::Edition::Russian;
    if (result == kB64IllegalSymbol) {
        return russian ? "Недопустимый символ в Base64" : "Illegal Base64 symbol";
    }
    // The codes are negative, so the range runs downwards from -3 to -8.
    if (result <= kB64ControlRun && result >= kB64IncompleteGroup) {
        return russian ? "Недопустимый формат Base64" : "Illegal Base64 format";
    }
    return {};
}

}  // namespace daskel::handler
