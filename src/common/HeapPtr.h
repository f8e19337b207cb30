// The owner of blocks from the runtime heap, the kind handed to the host.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

// Blocks from the runtime heap (malloc/calloc), released with free.
struct HeapBlockFree {
    void operator()(void* block) const { std::free(block); }
};
template <typename T>
using HeapPtr = std::unique_ptr<T, HeapBlockFree>;

// A copy of the bytes in a fresh runtime-heap block; null when none can be had.
template <typename T>
HeapPtr<T> heapCopy(const T* bytes, size_t count)
{
    HeapPtr<T> copy(static_cast<T*>(std::malloc(count * sizeof(T))));
    if (copy != nullptr && count > 0) {
        std::memcpy(copy.get(), bytes, count * sizeof(T));
    }
    return copy;
}
