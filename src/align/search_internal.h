#ifndef ALIGNEX_ALIGN_SEARCH_INTERNAL_H
#define ALIGNEX_ALIGN_SEARCH_INTERNAL_H

#include <cstdint>

#include "align/search.h"

// Pieces both search walkers share, so that their messages and arithmetic are one.

// search_range, printing the report of a range counter outside the schedule (status 4).
int32_t schedule_range(report_sink* report, int32_t j, int32_t* first, int32_t* end);

// Sum of v[i]^2 for i = first .. end - 1, in increasing order.
double window_energy(const float* v, int32_t first, int32_t end);

// The checks of the original's window in their fixed order: the sampling rates, then
// its energy (null for an empty window). Prints and returns 1..3, or 0.
int32_t check_original(const wav_common* original, const wav_common* compare, const double* eo);

// The check of the running compare energy at every offset: 5 (not a number), 6 (zero or
// less) after printing, or 0.
int32_t check_compare_energy(report_sink* report, double ec);

// The running compare energy after offset o: the entering square minus the leaving one,
// formed first, then added.
double slide_energy(const search_window* w, int32_t o, double ec);

void store_result(wav_common* compare, double best_error, double best_gain, int32_t best_offset, double eo,
                  int32_t tried);

#endif
