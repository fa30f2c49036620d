#ifndef ALIGNEX_ALIGN_CANDIDATES_H
#define ALIGNEX_ALIGN_CANDIDATES_H

#include <cstdint>

#include "align/correlation.h"
#include "align/search.h"

constexpr int32_t MAX_CANDIDATES = 4;
// Length of the section of the original that the candidates are judged on.
constexpr int32_t CANDIDATE_SECTION = 1 << 16;

// Offsets (-4410 .. 8819) of up to `max` highest peaks of the normalised cross-correlation
// between the loudest section of the original's window and the compare array, best
// first. `chunk_energy` holds the original's energy per `chunk` samples of the window
// (`chunks` of them), which picks the section. Returns how many were found: 0 when there
// is no usable section or no memory. The transforms' plans are kept in `plans`.
int32_t find_candidates(correlation_plans* plans, const search_window* w, const double* chunk_energy, int32_t chunks,
                        int32_t chunk, int32_t* offsets, int32_t max);

#endif
