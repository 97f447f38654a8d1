#include "monitor/core/LineReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace daskel::monitor {

namespace {

ssize_t ReadSome(int fd, char* into, size_t length, uint64_t offset) {
    for (;;) {
        const ssize_t got = pread(fd, into, length, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

}  // namespace

bool LineReader::ReadAt(int fd, uint64_t offset, uint64_t length, std::string& into) {
    into.resize(static_cast<size_t>(length));
    for (size_t done = 0; done < into.size();) {
        const ssize_t got = ReadSome(fd, into.data() + done, into.size() - done, offset + done);
        if (got <= 0) {
            return false;  // a failure, or the file was cut meanwhile
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

namespace {

// The bytes of lines handed over, in file order from the place's offset on: the first of
// them join the head while it is short, the last become the tail.
void Passed(LineReader::Place& place, const char* bytes, size_t length) {
    if (place.head.size() < LineReader::kHeadBytes) {
        place.head.append(bytes, std::min(length, LineReader::kHeadBytes - place.head.size()));
    }
    if (length >= LineReader::kTailBytes) {
        place.tail.assign(bytes + length - LineReader::kTailBytes, LineReader::kTailBytes);
        return;
    }
    place.tail.append(bytes, length);
    if (place.tail.size() > LineReader::kTailBytes) {
        place.tail.erase(0, place.tail.size() - LineReader::kTailBytes);
    }
}

}  // namespace

LineReader::Result LineReader::Read(int fd, Place& place, Sink& sink) {
    if (!buffer_) {
        buffer_ = std::make_unique_for_overwrite<char[]>(kShortLine + kChunk);
    }
    char* const data = buffer_.get();
    uint64_t start = place.offset;  // where the line not yet handed over begins
    bool longLine = place.searched > place.offset;
    uint64_t next = longLine ? place.searched : place.offset;  // the next byte to read
    size_t kept = 0;  // a short line's bytes read so far, at the buffer's start
    auto moveTo = [&place](uint64_t offset, uint64_t searched) {
        place.offset = offset;
        place.searched = searched;
    };
    for (;;) {
        const ssize_t got = ReadSome(fd, data + kept, kChunk, next);
        if (got <= 0) {
            // A short line not yet ended is read again next time; a long one is not.
            moveTo(start, longLine ? next : start);
            return got == 0 ? Result::End : Result::Failed;
        }
        const char* const end = data + kept + got;
        const char* lineStart = data;
        const char* from = data + kept;
        if (longLine) {
            const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end - from));
            if (lf == nullptr) {
                next += static_cast<uint64_t>(got);
                continue;
            }
            const uint64_t lineEnd = next + static_cast<uint64_t>(lf - from);
            uint64_t length = lineEnd - start;
            char before = lf > data ? lf[-1] : 0;
            if (lf == data && ReadSome(fd, &before, 1, lineEnd - 1) != 1) {
                moveTo(start, next);
                return Result::Failed;
            }
            if (before == '\r') {
                --length;
            }
            std::string line;
            if (!ReadAt(fd, start, length, line)) {
                moveTo(start, start);
                return Result::Failed;
            }
            Passed(place, line.data(), line.size());
            static constexpr char kCrLf[] = "\r\n";
            Passed(place, before == '\r' ? kCrLf : kCrLf + 1, before == '\r' ? 2 : 1);
            moveTo(lineEnd + 1, lineEnd + 1);
            if (!sink.LongLine(std::move(line), start)) {
                return Result::Stopped;
            }
            start = lineEnd + 1;
            longLine = false;
            lineStart = from = lf + 1;
        }
        const char* const passedFrom = lineStart;  // the bytes before it are in the place
        for (;;) {
            const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end - from));
            if (lf == nullptr) {
                break;
            }
            std::string_view line(lineStart, static_cast<size_t>(lf - lineStart));
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            const uint64_t offset = start;
            start += static_cast<uint64_t>(lf - lineStart) + 1;
            if (!sink.Line(line, offset)) {
                Passed(place, passedFrom, static_cast<size_t>(lf + 1 - passedFrom));
                moveTo(start, start);
                return Result::Stopped;
            }
            lineStart = from = lf + 1;
        }
        Passed(place, passedFrom, static_cast<size_t>(lineStart - passedFrom));
        // What follows the last line end begins a line not yet complete.
        const auto rest = static_cast<size_t>(end - lineStart);
        next = start + rest;
        if (rest > kShortLine) {
            longLine = true;
            kept = 0;
        } else {
            std::memmove(data, lineStart, rest);
            kept = rest;
        }
    }
}

}  // namespace daskel::monitor
