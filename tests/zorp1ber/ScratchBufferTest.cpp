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

TEST(ScratchBufferTest, AKeptBlockGoesOnlyToItsOwnThreadAndOnlyWhereItIsLargeEnough) {
    const uint8_t* small = nullptr;
    {
        ScratchBuffer kept(4096);
        small = kept.data();
    }
    ScratchBuffer larger(8192);
    EXPECT_NE(larger.data(), small);
    std::memset(larger.data(), 0, larger.size());

    const uint8_t* elsewhere = nullptr;
    std::thread([&] {
        ScratchBuffer other(4096);
        elsewhere = other.data();
    }).join();
    ScratchBuffer again(4096);
    EXPECT_EQ(again.data(), small);
    EXPECT_NE(elsewhere, small);
}

}  // namespace
}  // namespace zorp1
