#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "ScratchBuffer.h"

namespace zorp1 {
namespace {

// The buffers of one call live together: a reader's inside a decryption's, say. Each must be
// its own memory, however the thread's kept blocks are handed out.
TEST(ScratchBufferTest, BuffersAliveTogetherNeverShareMemory) {
    const uint8_t* first = nullptr;
    {
        ScratchBuffer a(64 * 1024);
        first = a.data();
    }
    ScratchBuffer outer(64 * 1024);
    EXPECT_EQ(outer.data(), first) << "a block given back serves the thread's next call";
    ScratchBuffer inner(64 * 1024);
    ScratchBuffer larger(1 << 20);
    ASSERT_NE(inner.data(), outer.data());
    ASSERT_NE(larger.data(), outer.data());
    ASSERT_NE(larger.data(), inner.data());

    std::memset(outer.data(), 1, outer.size());
    std::memset(inner.data(), 2, inner.size());
    std::memset(larger.data(), 3, larger.size());
    EXPECT_EQ(outer[outer.size() - 1], 1);
    EXPECT_EQ(inner[0], 2);
    EXPECT_EQ(larger[larger.size() - 1], 3);
}

TEST(ScratchBufferTest, AKeptBlockGoesOnlyToItsOwnThread) {
    const uint8_t* kept = nullptr;
    {
        ScratchBuffer buffer(4096);
        kept = buffer.data();
    }
    const uint8_t* elsewhere = nullptr;
    std::thread([&] {
        ScratchBuffer other(4096);
        elsewhere = other.data();
    }).join();
    EXPECT_NE(elsewhere, kept);
    ScratchBuffer again(4096);
    EXPECT_EQ(again.data(), kept);
}

// Under the address sanitizer a block smaller than asked for shows as a write past its end.
TEST(ScratchBufferTest, EveryBufferHoldsWhatWasAskedForAfterSmallerOnesWereKept) {
    for (const size_t size : {size_t{16}, size_t{4096}, size_t{64 * 1024}, size_t{(1 << 20) + 1}}) {
        {
            ScratchBuffer smaller(size / 2);
            std::memset(smaller.data(), 5, smaller.size());
        }
        ScratchBuffer buffer(size);
        ASSERT_EQ(buffer.size(), size);
        std::memset(buffer.data(), 7, buffer.size());
        EXPECT_EQ(buffer[size - 1], 7);
    }
}

}  // namespace
}  // namespace zorp1
