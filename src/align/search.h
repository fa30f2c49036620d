#ifndef ALIGNEX_ALIGN_SEARCH_H
#define ALIGNEX_ALIGN_SEARCH_H

#include <cstdint>

#include "core/wav_common.h"

constexpr int32_t SEARCH_RANGES = 6;
constexpr int32_t SEARCH_OFFSETS = 3 * MARGIN;

// First offset and end (excluded) of range j of the schedule; 4 for a j outside 0..5.
int32_t search_range(int32_t j, int32_t* first, int32_t* end);

// Sum of (g32 * y[t] - x[t])^2 over 16 samples, formed as four single-precision lanes
// added group by group and then (lane0 + lane2) + (lane1 + lane3).
float block_sum_four_lane(const float* x, const float* y, float g32);
// The same operations in the same order in plain single-precision arithmetic.
float block_sum_four_lane_portable(const float* x, const float* y, float g32);

// Finds the offset and gain at which `compare` matches `original` best and writes
// offset, gain and score into `compare`. Returns 0, or 1..7 after printing why.
int32_t wav_gainoffset_search(const wav_common* original, wav_common* compare);

#endif
