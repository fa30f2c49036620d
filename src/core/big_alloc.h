#ifndef ALIGNEX_CORE_BIG_ALLOC_H
#define ALIGNEX_CORE_BIG_ALLOC_H

#include <cstddef>

// Zero-filled like calloc, and freed with free. Arrays of whole songs are asked to be
// backed by large pages where the system offers them: thousands of page faults per array
// otherwise cost as much as decoding it.
void* calloc_large(size_t count, size_t size);

#endif
