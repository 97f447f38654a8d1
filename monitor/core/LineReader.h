// The complete lines of a growing file, each read once: a read begins where the last one
// ended, a line whose end is not written yet waits for it, and the bytes already searched
// for that end are not searched again. The cost of a line is linear in its length however
// it was written, and a line too long to be kept while its end is looked for costs no memory
// until it is complete: then it is read in one piece and handed over as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace daskel::monitor {

class LineReader {
  public:
    // Where one file's reading stands.
    struct Place {
        uint64_t offset = 0;    // the first line not handed over begins here
        uint64_t searched = 0;  // bytes up to here hold no line end (a long line's start)
        // The file's first bytes and the bytes right before offset, as they were when the
        // lines handed over were read (kHeadBytes and kTailBytes, fewer only when offset is
        // smaller): the file is the one read only while it still holds them.
        std::string head;
        std::string tail;
    };
    static constexpr size_t kHeadBytes = 1024;
    static constexpr size_t kTailBytes = 64;

    class Sink {
      public:
        virtual ~Sink() = default;
        // A line without its line end (LF, or CR LF), and where it begins. False stops.
        virtual bool Line(std::string_view line, uint64_t offset) = 0;
        // The same for a line whose end was not in sight kShortLine bytes after its start,
        // given to keep.
        virtual bool LongLine(std::string&& line, uint64_t offset) = 0;
    };

    // Up to this much of a line not yet ended is kept between reads; beyond, it is only
    // looked through for its end.
    static constexpr size_t kShortLine = size_t{1} << 20;

    enum class Result { End, Stopped, Failed };
    // Hands every complete line from the place on to the sink and moves the place past it,
    // keeping the bytes that show the file again from the very bytes the lines came from.
    Result Read(int fd, Place& place, Sink& sink);

    // length bytes of the file from offset into `into` (resized); false after a failed read.
    static bool ReadAt(int fd, uint64_t offset, uint64_t length, std::string& into);

  private:
    static constexpr size_t kChunk = size_t{4} << 20;

    // kShortLine + kChunk bytes, made at the first read and kept; never zeroed.
    std::unique_ptr<char[]> buffer_;
};

}  // namespace daskel::monitor
