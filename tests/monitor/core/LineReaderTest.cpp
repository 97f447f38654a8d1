// A growing file's lines, each handed over once and whole, however they were written: a
// line not yet ended waits, CR LF and LF end lines, and a line too long to keep while its end
// is looked for comes by its place, also when its CR and LF fall into different reads. The
// place keeps the file's first bytes and those before it as the lines were read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "monitor/core/LineReader.h"
#include "tests/monitor/MonitorTestSupport.h"

namespace daskel::monitor {
namespace {

// Each line as "<offset> <text>", a long one as "<offset> <length> <first and last byte>".
class Collect : public LineReader::Sink {
  public:
    bool Line(std::string_view line, uint64_t offset) override {
        lines.push_back(Describe(line, offset));
        return true;
    }
    bool LongLine(std::string&& line, uint64_t offset) override {
        ++longLines;
        lines.push_back(Describe(line, offset));
        return true;
    }
    std::vector<std::string> lines;
    int longLines = 0;

  private:
    static std::string Describe(std::string_view line, uint64_t offset) {
        if (line.size() <= 20) {
            return std::to_string(offset) + " " + std::string(line);
        }
        return std::to_string(offset) + " " + std::to_string(line.size()) + " " + line.front() +
               line.back();
    }
};

class LineReaderTest : public testing::MonitorTest {
  protected:
    // Appends each piece and reads after it; the lines of every read, in order.
    std::vector<std::string> ReadAfterEach(const std::vector<std::string>& pieces,
                                           int* longLines = nullptr) {
        const auto path = Logs() / ("file" + std::to_string(++files_) + ".txt");
        testing::AppendFile(path, "");
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        Collect sink;
        LineReader reader;
        LineReader::Place place;
        std::string written;
        for (const auto& piece : pieces) {
            testing::AppendFile(path, piece);
            written += piece;
            EXPECT_EQ(reader.Read(fd, place, sink), LineReader::Result::End);
            // What shows the file again: its first bytes and those before the place.
            const size_t offset = place.offset;
            EXPECT_EQ(place.head, written.substr(0, std::min(offset, LineReader::kHeadBytes)));
            const size_t tail = std::min(offset, LineReader::kTailBytes);
            EXPECT_EQ(place.tail, written.substr(offset - tail, tail));
        }
        close(fd);
        if (longLines != nullptr) {
            *longLines = sink.longLines;
        }
        return sink.lines;
    }

  private:
    int files_ = 0;
};

TEST_F(LineReaderTest, HandsOverEachCompleteLineOnce) {
    EXPECT_EQ(ReadAfterEach({"a\r\nb\n", "", "half", " and rest\r", "\n\r\n", "c"}),
              (std::vector<std::string>{"0 a", "3 b", "5 half and rest", "20 "}));
}

TEST_F(LineReaderTest, ALongLineComesByItsPlaceWhereverItsEndFalls) {
    const size_t longer = LineReader::kShortLine + 10;
    const std::string body = "<" + std::string(longer - 2, 'x') + ">";
    const std::string whole = std::to_string(longer) + " <>";
    // Its CR at the end of one read and its LF in the next; then a line right after.
    int longLines = 0;
    EXPECT_EQ(
        ReadAfterEach({"a\n" + body.substr(0, 100), body.substr(100) + "\r", "\nb\n"}, &longLines),
        (std::vector<std::string>{"0 a", "2 " + whole, std::to_string(longer + 4) + " b"}));
    EXPECT_EQ(longLines, 1);
    // Written in many pieces, and two long lines in a read.
    std::vector<std::string> pieces;
    const std::string twice = body + "\n" + body + "\r\nend\n";
    for (size_t at = 0; at < twice.size(); at += 300000) {
        pieces.push_back(twice.substr(at, 300000));
    }
    EXPECT_EQ(ReadAfterEach(pieces),
              (std::vector<std::string>{"0 " + whole, std::to_string(longer + 1) + " " + whole,
                                        std::to_string(2 * longer + 3) + " end"}));
}

}  // namespace
}  // namespace daskel::monitor
