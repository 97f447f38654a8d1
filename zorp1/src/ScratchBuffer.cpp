#include "ScratchBuffer.h"

#include <vector>

namespace zorp1 {

namespace {

// A few blocks of up to a megabyte are kept: what the calls for one file hold at once.
constexpr size_t kKeptBlocks = 4;
constexpr size_t kLargestKept = 1 << 20;

struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
};

std::vector<Block>& Spares() {
    thread_local std::vector<Block> spares = [] {
        std::vector<Block> blocks;
        blocks.reserve(kKeptBlocks);
        return blocks;
    }();
    return spares;
}

}  // namespace

ScratchBuffer::ScratchBuffer(size_t size) : size_(size) {
    std::vector<Block>& spares = Spares();
    // The smallest block that fits; of equal ones the last given back, still in the cache.
    auto best = spares.end();
    for (auto it = spares.begin(); it != spares.end(); ++it) {
        if (it->capacity >= size && (best == spares.end() || it->capacity <= best->capacity)) {
            best = it;
        }
    }
    if (best != spares.end()) {
        block_ = std::move(best->bytes);
        capacity_ = best->capacity;
        spares.erase(best);
        return;
    }
    block_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    capacity_ = size;
}

ScratchBuffer::~ScratchBuffer() {
    if (!block_ || capacity_ > kLargestKept) {
        return;
    }
    std::vector<Block>& spares = Spares();
    if (spares.size() < kKeptBlocks) {
        spares.push_back({std::move(block_), capacity_});
    }
}

}  // namespace zorp1
