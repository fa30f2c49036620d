#include "align/search.h"

#include <cmath>
#include <cstdio>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define ALIGNEX_HAVE_SSE 1
#endif

namespace {

// Offsets near 0 and around 1020..1219 first: common codec delays, found early, make the
// early exit cut most of the other offsets short.
const int32_t RANGE_FIRST[SEARCH_RANGES] = {0, 1020, 20, -551, 1220, -4410};
const int32_t RANGE_END[SEARCH_RANGES] = {20, 1220, 1020, 0, 8820, -551};
constexpr double NO_MATCH_ERROR = 9.99e36;
constexpr int32_t BLOCK = 16;

double energy(const float* v, int32_t first, int32_t end) {
    double e = 0.0;
    for (int32_t i = first; i < end; ++i) {
        double s = v[i];
        e += s * s;
    }
    return e;
}

int32_t rate_mismatch(const wav_common* original, const wav_common* compare) {
    std::printf("ERROR: Original sample rate(%d)!=Sample rate(%d Hz)\r\n", original->sample_rate, compare->sample_rate);
    return 1;
}

}  // namespace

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
    __m128 total = _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1));
    return _mm_cvtss_f32(total);
}
#else
float block_sum_four_lane(const float* x, const float* y, float g32) { return block_sum_four_lane_portable(x, y, g32); }
#endif

int32_t wav_gainoffset_search(const wav_common* original, wav_common* compare) {
    const float* x = original->samples;
    const float* y = compare->samples;
    const int32_t n = original->frames_used - 13230;
    const int32_t array_bound = original->frames_used - MARGIN;
    const bool rates_differ = original->sample_rate != compare->sample_rate;

    if (n <= MARGIN) {
        if (rates_differ) {
            return rate_mismatch(original, compare);
        }
        std::printf("ERROR: Original wav file is silent. %d %f \r\n", n, 0.0);
        return 3;
    }
    const double eo = energy(x, MARGIN, n);
    if (rates_differ) {
        return rate_mismatch(original, compare);
    }
    if (std::isnan(eo)) {
        std::printf("ERROR: Original wav file is collapsed. %d %f \r\n", n, eo);
        return 2;
    }
    if (eo <= 0) {
        std::printf("ERROR: Original wav file is silent. %d %f \r\n", n, eo);
        return 3;
    }

    const bool four_lane = compare->use_sse != 0;
    double best_error = NO_MATCH_ERROR;
    double best_gain = 0.0;
    int32_t best_offset = 0;
    int32_t tried = 0;

    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t first = 0;
        int32_t end = 0;
        if (search_range(j, &first, &end) != 0) {
            std::printf("ERROR: strange j range. j=%d \r\n", j);
            return 4;
        }
        // Ranges do not follow on from each other, so each starts from a full sum.
        double ec = energy(y, MARGIN + first, n + first);
        for (int32_t o = first; o < end; ++o) {
            ++tried;
            if (std::isnan(ec)) {
                std::printf("ERROR: Compare wav file is collapsed. %f \r\n", ec);
                return 5;
            }
            if (ec <= 0) {
                std::printf("ERROR: Compare wav file is silent. %f \r\n", ec);
                return 6;
            }
            const double g = std::sqrt(eo / ec);
            const float g32 = static_cast<float>(g);

            double err = 0.0;
            bool abandoned = false;
            int32_t i = MARGIN;
            for (; i + BLOCK <= n; i += BLOCK) {
                if (four_lane) {
                    err += static_cast<double>(block_sum_four_lane(x + i, y + (i + o), g32));
                } else {
                    for (int32_t t = i; t < i + BLOCK; ++t) {
                        double d = g * static_cast<double>(y[t + o]) - static_cast<double>(x[t]);
                        err += d * d;
                    }
                }
                if (err > best_error) {
                    abandoned = true;
                    break;
                }
            }
            if (!abandoned) {
                for (; i < n; ++i) {
                    if (err > best_error) {
                        abandoned = true;
                        break;
                    }
                    if (i + o < 0 || i + o >= array_bound || i >= array_bound || i < 0) {
                        std::printf("ERROR: out of bound. offset=%d i=%d array_bound=%d \r\n", o, i, array_bound);
                        return 7;
                    }
                    double d = g * static_cast<double>(y[i + o]) - static_cast<double>(x[i]);
                    err += d * d;
                }
            }
            // Strictly less: on a tie the offset met earlier in the schedule stays.
            if (!abandoned && err < best_error) {
                best_error = err;
                best_gain = g;
                best_offset = o;
            }
            double enter = y[n + o];
            double leave = y[MARGIN + o];
            ec = ec + (enter * enter - leave * leave);
        }
    }

    compare->gain = best_gain;
    compare->offset = best_offset;
    compare->score = std::sqrt(best_error / eo);
    if (tried != SEARCH_OFFSETS) std::printf("ERROR: Only %d offsets checked. \r\n", tried);
    return 0;
}
