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
// sum of d_t^2 is E = gamma^2 Y - 2 gamma C + X >= 0. Below, u = 2^-24 and v = 2^-53 are
// the unit roundoffs of single and double precision.
//
// One value, four-lane path. Nothing sets flush-to-zero, so a result in the subnormal
// range is rounded with an absolute error of at most 2^-150 instead of a relative one;
// an overflow gives infinity, which only raises the sum. So:
//   p = fl(gamma y) = gamma y + eta, |eta| <= u |gamma y| + 2^-150;
//   s = fl(p - x) = (d + eta)(1 + e2), |e2| <= u (a subnormal difference is exact);
//   q = fl(s^2) >= (1 - u) s^2 - 2^-150.
// (d + eta)^2 >= d^2 - 2 |d| |eta|, where 2 u |d| |gamma y| <= u (d^2 + gamma^2 y^2) and
// the cross term of a subnormal product, 2 |d| 2^-150, is at most u d^2 + 2^-300 / u =
// u d^2 + 2^-276. Together:
//   q >= (1 - u)^3 ((1 - 2u) d^2 - u gamma^2 y^2) - 2^-149.
// This absolute term is real: at an amplitude of 1e-28 every block sum underflows to 0.
// The block sum adds 16 values q >= 0 through at most five roundings each, and the sum of
// such values is exact when subnormal, so it is at least (1 - u)^5 times their exact sum;
// the double sum of Nb block sums from 0 is at least (1 - v)^Nb times theirs. Together:
//   computed >= E - m (E + gamma^2 Y) - A,  m = 10 u + Nb v,  A = Nb 2^-145.
// The scalar path: the same steps with v for u, and each square passes through at most
// 16 Nb additions: m = (16 Nb + 4) v. Its products and differences stay far above the
// double subnormal range (a gain below 2^-292 would need a compare energy beyond any
// window of floats); even so, an absolute error of 2^-1074 per operation would sum to
// less than 2^-1000 over any window.
//
// The bound is formed from computed X~, Y~(o) and C~(o), which err too:
// - X~ sums len exact squares (a float squared is exact in double): |X~ - X| <=
//   (len - 1) v X. Y~(o) is a sum of len squares carried over up to 13229 slides, each
//   adding a rounded difference of two exact squares: |Y~ - Y| <= (len + 13230) v Yspan,
//   where Yspan is the energy of every compare value the correlation reads.
// - C~ comes from double-precision FFTs. Assumed, not proven here: FFTW's transforms are
//   accurate to within c v log2(N) of the 2-norm of their input, c a small constant
//   (Cooley-Tukey with accurate twiddle factors: J. C. Schatzman, "Accuracy of the
//   discrete Fourier transform and the fast Fourier transform", SIAM J. Sci. Comput. 17(5),
//   1996; FFTW's own measurements: M. Frigo and S. G. Johnson, "The design and
//   implementation of FFTW3", Proc. IEEE 93(2), 2005). One segment's correlation then errs
//   by at most c' v log2(N) |x_s| |y_s| (2-norms), and summing the S segments' spectra
//   before the one inverse adds at most S v sum |x_s| |y_s| (Parseval). By Cauchy-Schwarz
//   sum |x_s| |y_s| <= sqrt(X) sqrt(2 Yspan), since each compare value enters at most two
//   segments. That needs the reads of consecutive segments, which overlap by lags - 1
//   values, to overlap no further than one segment: fft_size - lags + 1 >= lags - 1, or a
//   single segment (the static_assert below; smaller sizes hold the whole stretch). With
//   2 gamma sqrt(X) sqrt(Yspan) <= X + gamma^2 Yspan, 2 gamma |C~ - C| <=
//   sqrt(2) (c' log2(N) + S) v (X + gamma^2 Yspan).
// - Forming E~ from them adds a few v of (X + gamma^2 Yspan).
//
// For the longest window the intake allows (16-bit input of 2^32 - 1 data bytes: about
// 2^30 values, Nb about 2^26, S about 20528), relative to (|E~| + gamma^2 Yspan + X):
// four-lane rounding m <= 6.04e-7; the running sums (len + 13230) v <= 1.20e-7; the FFT
// about 3.5e-12 even with c' = 100; forming E~ below 1e-15. In all 7.3e-7 on the
// four-lane path and 2.4e-7 on the scalar one. The absolute term needs Nb 2^-145 on the
// four-lane path.
//
// So the computed error >= E~ - M (|E~| + gamma^2 Yspan + X) - A with M = 1e-4, which is
// 138 times what the four-lane path needs and 419 times the scalar path's, and with A =
// Nb 2^-140 (32 times what is needed) or 2^-1000. A value that is not finite in the
// arrays makes the bound NaN, so the comparison with the best fails and the offset is
// summed as usual. An offset that ties with the winner has a bound below its error and
// is never skipped, so the schedule still decides ties.
static_assert(CORRELATION_FFT_SIZE - SEARCH_OFFSETS + 1 >= SEARCH_OFFSETS - 1,
              "a compare value must enter at most two segments of the correlation");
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
