// A block of bytes as it passes to and from the crypto library's memory functions, the
// whole-file helpers and the memory compression helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace daskel::handler {

// Borrowed view: 32-bit length, then a 64-bit-aligned pointer.
struct MemoryBlock {
    uint32_t length = 0;
    uint8_t* data = nullptr;
};
static_assert(sizeof(MemoryBlock) == 16 && offsetof(MemoryBlock, data) == 8);

// A block the operation owns, on the C heap so that it can grow with realloc.
class HeapBlock {
  public:
    HeapBlock() = default;

    // False when the memory cannot be had; the old contents are then kept.
    bool Allocate(size_t size);
    // Grows (or shrinks) keeping the first bytes; false when the memory cannot be had.
    bool Resize(size_t size);
    // Counts only the first `size` bytes from now on, keeping the memory (and whatever
    // follows them, such as a terminating zero).
    void Shorten(size_t size) { size_ = size < size_ ? size : size_; }
    void Reset();

    uint8_t* Data() const { return data_.get(); }
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    // The length must fit 32 bits; callers bound their blocks before.
    MemoryBlock View() const { return {static_cast<uint32_t>(size_), data_.get()}; }

  private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> data_;
    size_t size_ = 0;
};

}  // namespace daskel::handler
