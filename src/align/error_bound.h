#ifndef ALIGNEX_ALIGN_ERROR_BOUND_H
#define ALIGNEX_ALIGN_ERROR_BOUND_H

#include <cstdint>

#include "align/correlation.h"
#include "align/search.h"

// What a lower bound of every offset's computed error needs, from one FFT correlation
// over a stretch of whole blocks of the window: the correlation and the compare energy
// of the stretch at each offset, the original's energy over it, and the energy of all
// compare values the correlation reads.
struct error_bound {
    double corr[SEARCH_OFFSETS];    // indexed by offset + 4410
    double energy[SEARCH_OFFSETS];  // indexed by offset + 4410
    double x_energy;
    double y_span;
    int32_t blocks;
};

// Fills `b` for the blocks of x[first .. end - 1] (first at a block of the window, end - first
// a multiple of 16, both within it), with the transforms' plans kept in `plans`. Returns 0,
// or 1 when the work memory cannot be had.
int32_t error_bound_compute(correlation_plans* plans, const search_window* w, int32_t first, int32_t end,
                            error_bound* b);

// A number that the running error of offset o at gain g (on the window's path) can never
// be below; NaN when the arrays hold values that are not finite.
double error_lower_bound(const error_bound* b, int32_t o, double g, bool four_lane);

#endif
