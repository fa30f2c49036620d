#include "align/error_bound.h"

#include <cmath>

#include "align/correlation.h"

namespace {


// Why error_lower_bound never exceeds the error the search computes.
//
// Only a stretch of the window's blocks counts. The running error is an in-order sum of
// terms >= 0 and rounding is monotone, so the in-order sum of the stretch's block terms
// started from 0 is never above it (by induction: the same term added to a value that is
// smaller or equal gives a result that is smaller or equal, and every other term only
// adds); the tail's squares only add too. So a lower bound of that stretch sum bounds the
// running error. Over the stretch's blocks (Nb of them, t = first .. first + 16 Nb - 1) let
// gamma be the gain the blocks multiply by (g rounded to single precision on the
// four-lane path, g itself on the scalar path), d_t = gamma y[t+o] - x[t] in exact real
// arithmetic, and X = sum x^2, Y = sum y[t+o]^2, C = sum x[t] y[t+o], so that the exact
// sum of d_t^2 is E = gamma^2 Y - 2 gamma C + X >= 0.
//
// One value, four-lane path (u = 2^-24, every operation rounds to nearest):
//   p = fl(gamma y) = gamma y (1 + e1), s = fl(p - x) = (d + gamma y e1)(1 + e2),
//   q = fl(s^2) = s^2 (1 + e3), |ek| <= u. With |gamma y e1| <= u |gamma y| and
//   2 |d| |gamma y| <= d^2 + gamma^2 y^2:
//   q >= (1 - u)^3 ((1 - u) d^2 - u gamma^2 y^2).
//   Nothing sets flush-to-zero, so a result below 2^-126 is rounded with an absolute
//   error of up to 2^-150 instead; that costs at most a few times 2^-150 per value
//   (this is real: at an amplitude of 1e-28 every block sum underflows to 0).
// The block sum adds 16 such q >= 0 through at most five roundings, so it is at least
// (1 - u)^5 times their exact sum; the double sum of Nb block sums from 0 is at least
// (1 - 2^-53)^Nb times their exact sum. Together:
//   computed >= E - m (E + gamma^2 Y) - A, m = 10 u + Nb 2^-53 < 1e-6, A = Nb 2^-140.
// The scalar path is the same with u = 2^-53 and at most 16 Nb + 4 roundings per term
// (m < 3e-7 for any window that 32-bit frame counts allow), and A far below 2^-1000.
//
// The FFT correlation (double precision, segments of 2^16 points, spectra summed before
// one inverse) has an error in each C of at most k eps log2(N) |x| |y_span| with k a
// small constant (FFTW's transforms are accurate to within a few eps log2 N relative to
// the 2-norm), which 2 gamma |x| |y| <= X + gamma^2 Yspan turns into a multiple of
// (X + gamma^2 Yspan), where Yspan is the energy of every compare value the correlation
// reads (each value enters at most two segments). The running sums of Y and X err by
// less than 1e-11 relative to Yspan and X, and forming E from them by a few eps of
// (gamma^2 Yspan + X). All of these are below 1e-9 of (E + gamma^2 Yspan + X).
//
// So the computed error >= E~ - M (|E~| + gamma^2 Yspan + X) - A for the computed E~,
// with M = 1e-4: over a hundred times what the proof needs. A value that is not finite
// in the arrays makes the bound NaN, so the comparison with the best fails and the
// offset is summed as usual. An offset that ties with the winner has a bound below its
// error and is never skipped, so the schedule still decides ties.
constexpr double BOUND_MARGIN = 1e-4;
constexpr double FOUR_LANE_ABSOLUTE = 0x1p-140;
constexpr double SCALAR_ABSOLUTE = 0x1p-1000;

}  // namespace

int32_t error_bound_compute(correlation_plans* plans, const search_window* w, int32_t first, int32_t end,
                            error_bound* b) {
    b->blocks = (end - first) / SEARCH_BLOCK;
    const int32_t len = b->blocks * SEARCH_BLOCK;
    if (len <= 0) return 1;
    const float* x = w->x + first;
    // Lag k pairs x[first + t] with y[first + t + k - 4410]: k = offset + 4410.
    const float* y = w->y + (first + FIRST_SEARCH_OFFSET);
    if (correlate_lags(plans, x, len, y, SEARCH_OFFSETS, correlation_fft_size(len, SEARCH_OFFSETS), b->corr) != 0) {
        return 1;
    }

    double xe = 0.0;
    for (int32_t t = 0; t < len; ++t) xe += static_cast<double>(x[t]) * x[t];
    b->x_energy = xe;
    double ye = 0.0;
    for (int32_t t = 0; t < len; ++t) ye += static_cast<double>(y[t]) * y[t];
    double span = ye;
    for (int32_t t = len; t < len + SEARCH_OFFSETS - 1; ++t) span += static_cast<double>(y[t]) * y[t];
    b->y_span = span;
    for (int32_t k = 0; k < SEARCH_OFFSETS; ++k) {
        b->energy[k] = ye;
        if (k + 1 < SEARCH_OFFSETS) {
            double enter = y[len + k];
            double leave = y[k];
            ye += enter * enter - leave * leave;
        }
    }
    return 0;
}

double error_lower_bound(const error_bound* b, int32_t o, double g, bool four_lane) {
    const int32_t k = o - FIRST_SEARCH_OFFSET;
    const double gamma = four_lane ? static_cast<double>(static_cast<float>(g)) : g;
    const double g2 = gamma * gamma;
    const double e = g2 * b->energy[k] - 2.0 * gamma * b->corr[k] + b->x_energy;
    const double absolute = four_lane ? FOUR_LANE_ABSOLUTE * b->blocks : SCALAR_ABSOLUTE;
    return e - BOUND_MARGIN * (std::fabs(e) + g2 * b->y_span + b->x_energy) - absolute;
}
