/*
 * Tries each scheduled offset in turn for the gain and offset at which `compare` fits the original
 * best, and supplies the arithmetic and checks that the faster search shares. At each offset the
 * running compare energy gives a gain, offset_error sums the squared differences, and the least
 * error wins. Order and precision of the additions matter, since both searches must agree on
 * result and messages. A failed check returns before store_result, leaving `compare` without a new
 * result.
 */
#include "align/search.h"

#include <cassert>
#include <cmath>
#include <cstdio>

#include "align/search_internal.h"
#include "align/search_reference.h"
#include "core/value_text.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define ALIGNEX_HAVE_SSE 1
#endif

namespace {

// Offsets near 0 and around 1020..1219 first: common codec delays, found early, make the
// early exit cut most of the other offsets short.
const int32_t RANGE_FIRST[SEARCH_RANGES] = {0, 1020, 20, -551, 1220, -4410};
// Ends are excluded. The ranges hold 20 + 200 + 1000 + 551 + 7600 + 3859 = 13230 offsets, so -4410
// to 8819 are each visited once, as the count tested in store_result expects.
const int32_t RANGE_END[SEARCH_RANGES] = {20, 1220, 1020, 0, 8820, -551};

}  // namespace

int32_t schedule_range(report_sink* report, int32_t j, int32_t* first, int32_t* end) {
    if (search_range(j, first, end) == 0) return 0;
    report_printf(report, "ERROR: strange j range. j=%d \r\n", j);
    return 4;
}

// Samples are widened to double before squaring. Adding them in another order could change the
// last bits of the gains.
double window_energy(const float* v, int32_t first, int32_t end) {
    double e = 0.0;
    for (int32_t i = first; i < end; ++i) {
        double s = v[i];
        e += s * s;
    }
    return e;
}

int32_t check_original(const wav_common* original, const wav_common* compare, const double* eo) {
    const int32_t n = original->frames_used - 13230;
    if (original->sample_rate != compare->sample_rate) {
        report_printf(original->report, "ERROR: Original sample rate(%d)!=Sample rate(%d Hz)\r\n",
                      original->sample_rate, compare->sample_rate);
        return 1;
    }
    if (eo == nullptr) {
        report_printf(original->report, "ERROR: Original wav file is silent. %d %s \r\n", n, fixed_text(0.0).text);
        return 3;
    }
    // Needs its own test: NaN <= 0 is false, so a NaN energy would otherwise pass as valid.
    if (std::isnan(*eo)) {
        report_printf(original->report, "ERROR: Original wav file is collapsed. %d %s \r\n", n, fixed_text(*eo).text);
        return 2;
    }
    if (*eo <= 0) {
        report_printf(original->report, "ERROR: Original wav file is silent. %d %s \r\n", n, fixed_text(*eo).text);
        return 3;
    }
    return 0;
}

int32_t check_compare_energy(report_sink* report, double ec) {
    if (std::isnan(ec)) {
        report_printf(report, "ERROR: Compare wav file is collapsed. %s \r\n", fixed_text(ec).text);
        return 5;
    }
    // Adding and subtracting squares can round the running energy to zero or below, where sqrt(eo
    // / ec) would be infinite or NaN.
    if (ec <= 0) {
        report_printf(report, "ERROR: Compare wav file is silent. %s \r\n", fixed_text(ec).text);
        return 6;
    }
    return 0;
}

// Offset o covers y[4410 + o .. n - 1 + o]; the next window lies one sample later. At the last
// offset, 8819, the entering index is frames_used - 4411, still below array_bound.
double slide_energy(const search_window* w, int32_t o, double ec) {
    double enter = w->y[w->n + o];
    double leave = w->y[MARGIN + o];
    return ec + (enter * enter - leave * leave);
}

void store_result(wav_common* compare, double best_error, double best_gain, int32_t best_offset, double eo,
                  int32_t tried) {
    compare->gain = best_gain;
    compare->offset = best_offset;
    // Needs eo > 0, which check_original has established. An error of a quarter of eo gives a
    // score of 0.5.
    compare->score = std::sqrt(best_error / eo);
    if (tried != SEARCH_OFFSETS) report_printf(compare->report, "ERROR: Only %d offsets checked. \r\n", tried);
}

int32_t search_range(int32_t j, int32_t* first, int32_t* end) {
    if (j < 0 || j >= SEARCH_RANGES) return 4;
    *first = RANGE_FIRST[j];
    *end = RANGE_END[j];
    return 0;
}

float block_sum_four_lane_portable(const float* x, const float* y, float g32) {
    float lane[4];
    for (int k = 0; k < 4; ++k) {
        float d = y[k] * g32 - x[k];
        lane[k] = d * d;
    }
    for (int q = 1; q < 4; ++q) {
        for (int k = 0; k < 4; ++k) {
            float d = y[4 * q + k] * g32 - x[4 * q + k];
            lane[k] = lane[k] + d * d;
        }
    }
    // Single-precision addition is not associative, so this pairing must match the SSE version's.
    return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

#ifdef ALIGNEX_HAVE_SSE
namespace {
inline __m128 lane_square(const float* x, const float* y, __m128 g4) {
    __m128 d = _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(y), g4), _mm_loadu_ps(x));
    return _mm_mul_ps(d, d);
}
}  // namespace

float block_sum_four_lane(const float* x, const float* y, float g32) {
    __m128 g4 = _mm_set1_ps(g32);
    __m128 acc = lane_square(x, y, g4);
    acc = _mm_add_ps(acc, lane_square(x + 4, y + 4, g4));
    acc = _mm_add_ps(acc, lane_square(x + 8, y + 8, g4));
    acc = _mm_add_ps(acc, lane_square(x + 12, y + 12, g4));
    __m128 pairs = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));  // lane0+lane2, lane1+lane3
    // Selector 1 brings lane1+lane3 to the lowest place, the only one _mm_add_ss adds.
    __m128 total = _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1));
    return _mm_cvtss_f32(total);
}
#else
float block_sum_four_lane(const float* x, const float* y, float g32) { return block_sum_four_lane_portable(x, y, g32); }
#endif

// Borrows both sample arrays, which must outlive the window. The flag of `compare` alone chooses
// the arithmetic path.
search_window make_search_window(const wav_common* original, const wav_common* compare) {
    return {original->samples, compare->samples, original->frames_used - 13230, original->frames_used - MARGIN,
            compare->use_sse != 0};
}

int32_t offset_error(const search_window* w, int32_t o, double g, double best, double* err) {
    const float g32 = static_cast<float>(g);
    const int32_t n = w->n;
    // Every index read lies within the stored values for every offset of the schedule
    // (4410 + o >= 0 and n - 1 + o <= frames_used - 4412): no index needs a test of its
    // own, and so no search can end early on one, whichever offsets it sums.
    assert(o >= FIRST_SEARCH_OFFSET && o < FIRST_SEARCH_OFFSET + SEARCH_OFFSETS);
    assert(n - 1 + o < w->array_bound && MARGIN + o >= 0);
    double e = 0.0;
    int32_t i = MARGIN;
    // With n = 4450, blocks start at 4410 and 4426; samples 4442 to 4449 go to the loop below,
    // which works in double on both paths.
    for (; i + SEARCH_BLOCK <= n; i += SEARCH_BLOCK) {
        e = add_block_terms(w, i, o, g, g32, e);
        if (e > best) return OFFSET_ABANDONED;
    }
    for (; i < n; ++i) {
        if (e > best) return OFFSET_ABANDONED;
        double d = g * static_cast<double>(w->y[i + o]) - static_cast<double>(w->x[i]);
        e += d * d;
    }
    *err = e;
    // The last tail sample is added without a test, so a complete sum can still exceed `best`, or
    // be NaN; the caller must compare again.
    return OFFSET_COMPLETE;
}

int32_t wav_gainoffset_search_plain(const wav_common* original, wav_common* compare) {
    const search_window w = make_search_window(original, compare);
    // With a null energy check_original returns 1 or 3, so an empty window never counts as
    // success.
    if (w.n <= MARGIN) return check_original(original, compare, nullptr);
    const double eo = window_energy(w.x, MARGIN, w.n);
    int32_t status = check_original(original, compare, &eo);
    if (status != 0) return status;

    double best_error = NO_MATCH_ERROR;
    double best_gain = 0.0;
    int32_t best_offset = 0;
    int32_t tried = 0;

    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t first = 0;
        int32_t end = 0;
        if (schedule_range(compare->report, j, &first, &end) != 0) return 4;
        // Ranges do not follow on from each other, so each starts from a full sum.
        double ec = window_energy(w.y, MARGIN + first, w.n + first);
        for (int32_t o = first; o < end; ++o) {
            ++tried;
            status = check_compare_energy(compare->report, ec);
            if (status != 0) return status;
            // Scales the compare window to the original's energy: eo = 4 and ec = 1 give a gain of
            // 2.
            const double g = std::sqrt(eo / ec);
            double err = 0.0;
            int32_t r = offset_error(&w, o, g, best_error, &err);
            // Strictly less: on a tie the offset met earlier in the schedule stays.
            if (r == OFFSET_COMPLETE && err < best_error) {
                best_error = err;
                best_gain = g;
                best_offset = o;
            }
            // Must run after abandoned offsets too, or later gains would come from the wrong
            // window's energy.
            ec = slide_energy(&w, o, ec);
        }
    }
    store_result(compare, best_error, best_gain, best_offset, eo, tried);
    return 0;
}
