#ifndef ALIGNEX_ALIGN_CORRELATION_H
#define ALIGNEX_ALIGN_CORRELATION_H

#include <cstdint>

struct fftw_plan_s;

// The transforms' plans, made once for each size a run uses and kept: planning costs as
// much as several transforms. A zero-filled record holds none.
constexpr int32_t CORRELATION_PLAN_SLOTS = 4;
struct correlation_plans {
    int32_t size[CORRELATION_PLAN_SLOTS];
    fftw_plan_s* forward[CORRELATION_PLAN_SLOTS];
    fftw_plan_s* inverse[CORRELATION_PLAN_SLOTS];
};

// Destroys every plan; the record then holds none.
void correlation_plans_release(correlation_plans* plans);

// Returns what FFTW keeps for the whole process beside the plans, its planner and what it
// has learned. Only once no plan is left: a plan that is left is of no use after it.
void correlation_forget_planner();

// Transform size for correlating xlen values over `lags` lags: the smallest power of two
// that holds both, but at most CORRELATION_FFT_SIZE, so that a run plans one size only.
constexpr int32_t CORRELATION_FFT_SIZE = 1 << 16;
int32_t correlation_fft_size(int32_t xlen, int32_t lags);

// out[k] = sum over t < xlen of x[t] * y[t + k], for k = 0 .. lags - 1, in double
// precision by FFT: x is cut into segments that fit a transform of `fft_size` points
// together with the lags, and the segments' spectra are summed before one inverse
// transform. y must hold xlen + lags - 1 values. Returns 0, or 1 when the work memory
// or a plan cannot be had (out is then not written).
int32_t correlate_lags(correlation_plans* plans, const float* x, int32_t xlen, const float* y, int32_t lags,
                       int32_t fft_size, double* out);

#endif
