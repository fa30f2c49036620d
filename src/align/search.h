#ifndef ALIGNEX_ALIGN_SEARCH_H
#define ALIGNEX_ALIGN_SEARCH_H

#include <cstdint>

#include "align/correlation.h"
#include "core/wav_common.h"

constexpr int32_t SEARCH_RANGES = 6;
constexpr int32_t SEARCH_OFFSETS = 3 * MARGIN;
constexpr int32_t FIRST_SEARCH_OFFSET = -MARGIN;
constexpr int32_t SEARCH_BLOCK = 16;
// Best error before any offset has been tried: a larger error never wins.
constexpr double NO_MATCH_ERROR = 9.99e36;

// First offset and end (excluded) of range j of the schedule; 4 for a j outside 0..5.
int32_t search_range(int32_t j, int32_t* first, int32_t* end);

// Sum of (g32 * y[t] - x[t])^2 over 16 samples, formed as four single-precision lanes
// added group by group and then (lane0 + lane2) + (lane1 + lane3).
float block_sum_four_lane(const float* x, const float* y, float g32);
// The same operations in the same order in plain single-precision arithmetic.
float block_sum_four_lane_portable(const float* x, const float* y, float g32);

// The two analysis arrays of one search and the comparison window x[4410 .. n - 1].
struct search_window {
    const float* x;
    const float* y;
    int32_t n;
    int32_t array_bound;
    bool four_lane;
};

search_window make_search_window(const wav_common* original, const wav_common* compare);

// Block term t of the window at offset o, as the running error adds it: the four-lane
// block sum, or on the scalar path the 16 squares added to `acc` one by one.
inline double add_block_terms(const search_window* w, int32_t i, int32_t o, double g, float g32, double acc) {
    if (w->four_lane) return acc + static_cast<double>(block_sum_four_lane(w->x + i, w->y + (i + o), g32));
    const float* x = w->x + i;
    const float* y = w->y + (i + o);
    for (int32_t t = 0; t < SEARCH_BLOCK; ++t) {
        double d = g * static_cast<double>(y[t]) - static_cast<double>(x[t]);
        acc += d * d;
    }
    return acc;
}

enum offset_error_result : int32_t { OFFSET_COMPLETE = 0, OFFSET_ABANDONED = 1 };

// Running error of offset o (one of the schedule's) at gain g over the whole window,
// abandoned as soon as it exceeds `best` (after a block, before a tail sample).
// OFFSET_COMPLETE leaves the full sum in *err.
int32_t offset_error(const search_window* w, int32_t o, double g, double best, double* err);

struct error_bound;

// What the search keeps for a whole run: the transforms' plans and the bound's arrays,
// made at their first use. A zero-filled record holds nothing yet.
struct search_context {
    correlation_plans plans;
    error_bound* bound;
};

void search_context_init(search_context* sc);
// Frees and destroys all it holds; the record is then as search_context_init left it.
void search_context_release(search_context* sc);

// Finds the offset and gain at which `compare` matches `original` best and writes
// offset, gain and score into `compare`. Returns 0, or 1..7 after printing why.
// Starts from the exact error of a good candidate and skips offsets that provably
// cannot win; result and messages are those of the plain schedule.
int32_t wav_gainoffset_search(search_context* sc, const wav_common* original, wav_common* compare);

// The shortcuts the fast search may take; every choice gives the same result, only the
// work differs, so tests can force each one on small windows.
struct search_shortcuts {
    int32_t candidates;     // how many correlation peaks are tried as the seed (0: none)
    int32_t stretch_chunk;  // samples per step of the loud stretch (a multiple of 16; 0: none)
    int32_t bound;          // FFT lower bound: 0 never, 1 when cheaper, 2 whenever possible
};
extern const search_shortcuts DEFAULT_SHORTCUTS;

// What one fast search did, so that a test notices a shortcut that stopped working (the
// result would not show it). Each offset of the schedule is counted once: summed in full
// (the seed, summed before the walk, included), cut short on the loud stretch, cut short
// by the running error over the window, or skipped by the bound without reading the arrays.
struct search_work {
    int32_t full_sums;
    int32_t cut_on_stretch;
    int32_t cut_in_window;
    int32_t bound_skipped;
    int32_t candidates;  // offsets summed as a possible seed: correlation peaks, the least bound's
    bool seeded;
    bool stretch_used;
    bool bound_used;
};

// `work`, when not null, receives the counts of a search that got as far as the walk
// through the schedule; a search that fails before it leaves them 0.
int32_t wav_gainoffset_search_with(search_context* sc, const wav_common* original, wav_common* compare,
                                   const search_shortcuts* cut, search_work* work = nullptr);

#endif
