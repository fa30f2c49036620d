/*
 * Shortlists offsets by normalised cross-correlation. A loud section of the original is chosen
 * from the chunk energies, correlate_lags gives its raw products with the compare array, and
 * running energies turn these into scores. A small sorted insertion then keeps the best local
 * peaks. Failed memory or a failed correlation returns 0, just as when no peak is found.
 */
#include "align/candidates.h"

#include <cmath>
#include <cstdlib>

#include "align/correlation.h"

namespace {

// Start (stored index) of the loudest run of `len` samples, judged on whole chunks; only a
// rough choice, so any start in the window is correct.
int32_t loudest_start(const double* energy, int32_t chunks, int32_t chunk, int32_t len) {
    const int32_t span = len / chunk;
    if (span <= 0 || chunks <= span) return MARGIN;
    double run = 0.0;
    for (int32_t c = 0; c < span; ++c) run += energy[c];
    double best = run;
    int32_t best_chunk = 0;
    for (int32_t c = span; c < chunks; ++c) {
        run += energy[c] - energy[c - span];
        // Strictly greater, so the earliest of equally loud runs wins.
        if (run > best) {
            best = run;
            best_chunk = c - span + 1;
        }
    }
    return MARGIN + best_chunk * chunk;
}

}  // namespace

int32_t find_candidates(correlation_plans* plans, const search_window* w, const double* chunk_energy, int32_t chunks,
                        int32_t chunk, int32_t* offsets, int32_t max) {
    const int32_t window = w->n - MARGIN;
    if (window <= 0 || max <= 0) return 0;
    const int32_t len = window < CANDIDATE_SECTION ? window : CANDIDATE_SECTION;
    int32_t start = chunk > 0 ? loudest_start(chunk_energy, chunks, chunk, len) : MARGIN;
    // The run was judged on whole chunks, so a len that is no multiple of chunk can reach past the
    // window. Since len <= n - MARGIN, the new start is still at least MARGIN.
    if (start + len > w->n) start = w->n - len;
    // Lag k pairs x[start + t] with y[start + t + k - 4410]: k = 0 .. 13229 is the offset range.
    const float* ys = w->y + (start + FIRST_SEARCH_OFFSET);
    double* corr = static_cast<double*>(std::malloc(sizeof(double) * SEARCH_OFFSETS));
    double* prefix = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(len + SEARCH_OFFSETS)));
    if (corr == nullptr || prefix == nullptr ||
        correlate_lags(plans, w->x + start, len, ys, SEARCH_OFFSETS, correlation_fft_size(len, SEARCH_OFFSETS), corr) !=
            0) {
        std::free(corr);
        std::free(prefix);
        return 0;
    }
    double ex = 0.0;
    for (int32_t t = 0; t < len; ++t) ex += static_cast<double>(w->x[start + t]) * w->x[start + t];
    prefix[0] = 0.0;
    for (int32_t t = 0; t < len + SEARCH_OFFSETS - 1; ++t)
        prefix[t + 1] = prefix[t] + static_cast<double>(ys[t]) * ys[t];

    // Normalise in place, then keep the highest local maxima.
    for (int32_t k = 0; k < SEARCH_OFFSETS; ++k) {
        // Energy of ys[k] .. ys[k + len - 1], the samples that face the section at lag k.
        double ey = prefix[k + len] - prefix[k];
        double d = std::sqrt(ex * ey);
        // -2 lies below any real score (-1 .. 1) and marks lags without usable energy, which the
        // peak scan skips.
        corr[k] = d > 0 && std::isfinite(d) ? corr[k] / d : -2.0;
    }
    double score[MAX_CANDIDATES];
    int32_t found = 0;
    if (max > MAX_CANDIDATES) max = MAX_CANDIDATES;
    for (int32_t k = 0; k < SEARCH_OFFSETS; ++k) {
        double v = corr[k];
        if (!(v > -2.0)) continue;
        // Only a strictly higher neighbour rejects, so neighbours of equal height can both enter.
        if ((k > 0 && corr[k - 1] > v) || (k + 1 < SEARCH_OFFSETS && corr[k + 1] > v)) continue;
        // Once full, a peak must beat the last score, which then drops out: 0.6 into 0.9, 0.7,
        // 0.5, 0.3 gives 0.9, 0.7, 0.6, 0.5.
        int32_t at = found < max ? found++ : max;
        if (at == max && !(v > score[max - 1])) continue;
        if (at == max) at = max - 1;
        while (at > 0 && score[at - 1] < v) {
            score[at] = score[at - 1];
            offsets[at] = offsets[at - 1];
            --at;
        }
        score[at] = v;
        offsets[at] = k + FIRST_SEARCH_OFFSET;
    }
    std::free(corr);
    std::free(prefix);
    return found;
}
