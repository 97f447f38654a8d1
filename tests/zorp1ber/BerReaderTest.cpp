#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BerReader.h"

namespace zorp1 {
namespace {

using Bytes = std::vector<uint8_t>;

// Drains the string that starts `encoding`, reading `chunk` bytes at a time.
bool ReadString(const Bytes& encoding, size_t chunk, Bytes& out, BerFault* fault = nullptr) {
    MemorySource source(encoding.data(), encoding.size());
    BerReader reader(source);
    BerHeader h;
    bool ok = reader.ReadHeader(h);
    if (ok) {
        BerOctetStream stream(reader, h);
        Bytes buf(chunk);
        for (;;) {
            size_t got = 0;
            ok = stream.Read(buf.data(), buf.size(), &got);
            if (!ok || got == 0) {
                break;
            }
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        }
    }
    if (fault != nullptr) {
        *fault = reader.Fault();
    }
    return ok;
}

struct StringCase {
    const char* name;
    Bytes encoding;
    Bytes content;
};

TEST(BerOctetStreamTest, DeliversTheContentOfEveryForm) {
    const std::vector<StringCase> cases = {
        {"primitive", {0x04, 0x03, 'a', 'b', 'c'}, {'a', 'b', 'c'}},
        {"implicit primitive", {0x80, 0x02, 'x', 'y'}, {'x', 'y'}},
        {"empty primitive", {0x04, 0x00}, {}},
        {"constructed definite",
         {0x24, 0x09, 0x04, 0x02, 'a', 'b', 0x04, 0x00, 0x04, 0x01, 'c'},
         {'a', 'b', 'c'}},
        {"constructed indefinite",
         {0xA0, 0x80, 0x04, 0x01, 'a', 0x04, 0x02, 'b', 'c', 0x00, 0x00},
         {'a', 'b', 'c'}},
        {"nested indefinite in definite",
         {0x24, 0x0B, 0x24, 0x80, 0x04, 0x01, 'a', 0x00, 0x00, 0x04, 0x02, 'b', 'c'},
         {'a', 'b', 'c'}},
        {"empty constructed indefinite", {0x24, 0x80, 0x00, 0x00}, {}},
        {"long form length", {0x04, 0x81, 0x03, 'a', 'b', 'c'}, {'a', 'b', 'c'}},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
            Bytes out;
            EXPECT_TRUE(ReadString(c.encoding, chunk, out)) << c.name << " chunk " << chunk;
            EXPECT_EQ(out, c.content) << c.name << " chunk " << chunk;
        }
    }
}

TEST(BerOctetStreamTest, LargeIndefiniteStringInManySegments) {
    Bytes encoding = {0xA0, 0x80};
    Bytes content;
    for (int i = 0; i < 300; ++i) {
        Bytes segment(1000 + i, static_cast<uint8_t>(i));
        AppendDerHeader(encoding, 0x04, segment.size());
        encoding.insert(encoding.end(), segment.begin(), segment.end());
        content.insert(content.end(), segment.begin(), segment.end());
    }
    encoding.push_back(0);
    encoding.push_back(0);
    Bytes out;
    ASSERT_TRUE(ReadString(encoding, 65536, out));
    EXPECT_EQ(out, content);
}

TEST(BerOctetStreamTest, RefusesDamagedStrings) {
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"truncated primitive", {0x04, 0x05, 'a', 'b'}},
        {"missing end-of-contents", {0x24, 0x80, 0x04, 0x01, 'a'}},
        {"segment overruns parent", {0x24, 0x03, 0x04, 0x02, 'a', 'b'}},
        {"foreign element inside", {0x24, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}},
        {"indefinite primitive", {0x04, 0x80, 'a', 0x00, 0x00}},
        {"length of nine octets", {0x04, 0x89, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"end-of-contents with a length", {0x24, 0x80, 0x00, 0x01, 0x00}},
        {"nested too deeply", {0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80,
                               0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x04, 0x00}},
    };
    for (const auto& [name, encoding] : cases) {
        Bytes out;
        BerFault fault = BerFault::None;
        EXPECT_FALSE(ReadString(encoding, 16, out, &fault)) << name;
        EXPECT_NE(fault, BerFault::None) << name;
    }
}

TEST(BerReaderTest, ReadsHeadersOfEveryShape) {
    // [APPLICATION 200] constructed, indefinite; then a long-form definite length.
    const Bytes data = {0x7F, 0x81, 0x48, 0x80, 0x02, 0x82, 0x01, 0x00};
    MemorySource source(data.data(), data.size());
    BerReader reader(source);
    BerHeader h;
    ASSERT_TRUE(reader.ReadHeader(h));
    EXPECT_EQ(h.tagClass, BerClass::Application);
    EXPECT_TRUE(h.constructed);
    EXPECT_EQ(h.tag, 200u);
    EXPECT_TRUE(h.indefinite);
    EXPECT_EQ(h.rawSize, 4u);
    ASSERT_TRUE(reader.ReadHeader(h));
    EXPECT_TRUE(h.Is(BerClass::Universal, false, 2));
    EXPECT_EQ(h.length, 256u);
    EXPECT_EQ(reader.Offset(), 8u);
}

TEST(BerReaderTest, ReadElementKeepsTheEncodingAndHonoursItsLimit) {
    const Bytes element = {0x31, 0x80, 0x30, 0x03, 0x02, 0x01, 0x07, 0x04, 0x01, 0x09, 0x00, 0x00};
    MemorySource source(element.data(), element.size());
    BerReader reader(source);
    BerHeader h;
    ASSERT_TRUE(reader.ReadHeader(h));
    Bytes out;
    ASSERT_TRUE(reader.ReadElement(h, out, 64));
    EXPECT_EQ(out, element);
    EXPECT_TRUE(reader.AtEnd());

    MemorySource again(element.data(), element.size());
    BerReader small(again);
    ASSERT_TRUE(small.ReadHeader(h));
    Bytes cut;
    EXPECT_FALSE(small.ReadElement(h, cut, 6));
    EXPECT_EQ(small.Fault(), BerFault::TooLarge);
}

TEST(BerReaderTest, DerHeaderLengths) {
    const std::vector<std::pair<uint64_t, Bytes>> cases = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {uint64_t{1} << 32, {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& [length, expected] : cases) {
        Bytes out;
        AppendDerHeader(out, 0x04, length);
        EXPECT_EQ(out, expected) << length;
    }
}

}  // namespace
}  // namespace zorp1
