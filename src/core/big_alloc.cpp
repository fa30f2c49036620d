#include "core/big_alloc.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

void* calloc_large(size_t count, size_t size) {
    void* p = std::calloc(count, size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only the whole large pages inside the block; the advice is a hint and may be refused.
    constexpr uintptr_t LARGE_PAGE = 2u << 20;
    if (p != nullptr && count != 0 && size <= SIZE_MAX / count) {
        const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + count * size) & ~(LARGE_PAGE - 1);
        if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
#endif
    return p;
}
