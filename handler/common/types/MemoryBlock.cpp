/*
 * Allocates, grows and frees an owned block on the C heap, changing pointer and size only after
 * the heap call has succeeded.
 */
#include "handler/common/types/MemoryBlock.h"

namespace daskel::handler {

bool HeapBlock::Allocate(size_t size) {
    auto* p = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (p == nullptr) {
        return false;
    }
    data_.reset(p);
    size_ = size;
    return true;
}

bool HeapBlock::Resize(size_t size) {
    // A size of zero becomes one byte, because realloc to zero may free the block and return null.
    auto* p = static_cast<uint8_t*>(std::realloc(data_.get(), size == 0 ? 1 : size));
    if (p == nullptr) {
        return false;
    }
    (void)data_.release();
    data_.reset(p);
    size_ = size;
    return true;
}

void HeapBlock::Reset() {
    data_.reset();
    size_ = 0;
}

}  // namespace daskel::handler
