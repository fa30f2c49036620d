#ifndef ALIGNEX_CORE_BLOCK_CALL_H
#define ALIGNEX_CORE_BLOCK_CALL_H

// Marks a function that runs one block of a long loop and is called once per block. It
// stays a call of its own: a WebAssembly engine runs a function first in a quick
// translation and moves to its optimised code only at a later call, so a loop over a
// whole song inside one call would run slowly from start to end. A call per block costs
// nothing measurable on the other systems.
#if defined(__GNUC__)
#define ALIGNEX_BLOCK_CALL __attribute__((noinline))
#else
#define ALIGNEX_BLOCK_CALL
#endif

// Frames per block of such a loop.
constexpr int ALIGNEX_LOOP_BLOCK = 1 << 16;

// The end of the block that starts at `first`, in a loop that ends at `end`.
inline int loop_block_end(int first, int end) {
    return end - first < ALIGNEX_LOOP_BLOCK ? end : first + ALIGNEX_LOOP_BLOCK;
}

#endif
