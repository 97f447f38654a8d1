// Buffers for the duration of one call, taken from blocks that each thread keeps for its next
// calls. Freeing a call's buffers at the top of a thread's heap makes the allocator give the
// memory back to the system, and the next call faults it in again: with one call per small
// file that cost more than the file's own cryptography.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorp1 {

class ScratchBuffer {
  public:
    // At least `size` bytes, not cleared: a block this thread gave back, or a new one.
    explicit ScratchBuffer(size_t size);
    ~ScratchBuffer();
    ScratchBuffer(ScratchBuffer&& other) noexcept = default;
    ScratchBuffer& operator=(ScratchBuffer&&) = delete;
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    uint8_t* data() const { return block_.get(); }
    size_t size() const { return size_; }
    uint8_t& operator[](size_t i) const { return block_[i]; }

  private:
    std::unique_ptr<uint8_t[]> block_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace zorp1
