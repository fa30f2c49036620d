/*
 * Cross-correlates two float arrays through FFTW. correlate_lags gets a forward and an inverse
 * plan for its transform size from the caller's record, runs the forward plan on zero-padded
 * segments of x and the matching stretches of y, adds up the products of their spectra and
 * transforms back once. Plans stay in the record until it is released or their slot is reused, and
 * the planner's lock is held while they are made or destroyed, not while they run.
 */
#include "align/correlation.h"

#include <fftw3.h>

#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <mutex>
#endif

namespace {

// FFTW's planner is the one state that runs in several threads share: plans are made,
// destroyed and forgotten under one lock; executing a plan on arrays of its own is safe.
#ifdef _WIN32
SRWLOCK planner_lock = SRWLOCK_INIT;
struct planner_guard {
    planner_guard() { AcquireSRWLockExclusive(&planner_lock); }
    ~planner_guard() { ReleaseSRWLockExclusive(&planner_lock); }
};
#else
std::mutex planner_lock;
// Holds the lock for its scope. The lock is not recursive, so a function that has a guard must not
// call another that takes one.
struct planner_guard {
    std::lock_guard<std::mutex> held{planner_lock};
};
#endif

// Slots fill in order; when all hold other sizes, the last one is replaced. Returns the
// slot, or -1 when a plan cannot be made.
int32_t plans_for(correlation_plans* plans, int32_t size, double* real, fftw_complex* spectrum) {
    int32_t slot = CORRELATION_PLAN_SLOTS - 1;
    for (int32_t k = 0; k < CORRELATION_PLAN_SLOTS; ++k) {
        if (plans->size[k] == size) return k;
        if (plans->size[k] == 0) {
            slot = k;
            break;
        }
    }
    // The lookup above runs without the lock, so two threads must not share one record.
    const planner_guard guard;
    if (plans->size[slot] != 0) {
        fftw_destroy_plan(plans->forward[slot]);
        fftw_destroy_plan(plans->inverse[slot]);
        // Marked empty before planning, so that a failure below leaves no size that points to
        // destroyed plans.
        plans->size[slot] = 0;
    }
    // Plans depend only on the size (and the buffers' alignment, which fftw_malloc fixes).
    plans->forward[slot] = fftw_plan_dft_r2c_1d(size, real, spectrum, FFTW_ESTIMATE);
    plans->inverse[slot] = fftw_plan_dft_c2r_1d(size, spectrum, real, FFTW_ESTIMATE);
    if (plans->forward[slot] == nullptr || plans->inverse[slot] == nullptr) {
        if (plans->forward[slot] != nullptr) fftw_destroy_plan(plans->forward[slot]);
        if (plans->inverse[slot] != nullptr) fftw_destroy_plan(plans->inverse[slot]);
        plans->forward[slot] = nullptr;
        plans->inverse[slot] = nullptr;
        return -1;
    }
    plans->size[slot] = size;
    return slot;
}

}  // namespace

void correlation_plans_release(correlation_plans* plans) {
    const planner_guard guard;
    for (int32_t k = 0; k < CORRELATION_PLAN_SLOTS; ++k) {
        if (plans->size[k] != 0) {
            fftw_destroy_plan(plans->forward[k]);
            fftw_destroy_plan(plans->inverse[k]);
        }
        plans->size[k] = 0;
        plans->forward[k] = nullptr;
        plans->inverse[k] = nullptr;
    }
}

void correlation_forget_planner() {
    const planner_guard guard;
    fftw_cleanup();
}

int32_t correlation_fft_size(int32_t xlen, int32_t lags) {
    // 1000 values over 13230 lags need 14230 points, so 16384; 65536 values stop at the cap and
    // are correlated in segments.
    int32_t size = 1024;
    while (size < CORRELATION_FFT_SIZE && size < xlen + lags) size *= 2;
    return size;
}

int32_t correlate_lags(correlation_plans* plans, const float* x, int32_t xlen, const float* y, int32_t lags,
                       int32_t fft_size, double* out) {
    const int32_t bins = fft_size / 2 + 1;
    // Longest piece of x whose lags don't wrap around: it reads segment + lags - 1 = fft_size
    // values of y. With 65536 points and 13230 lags that is 52307, so 65536 values take two
    // rounds, of 52307 and 13229.
    const int32_t segment = fft_size - lags + 1;
    if (segment <= 0 || xlen <= 0) return 1;
    double* real = static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<size_t>(fft_size)));
    fftw_complex* xs = fftw_alloc_complex(static_cast<size_t>(bins));
    fftw_complex* ys = fftw_alloc_complex(static_cast<size_t>(bins));
    fftw_complex* sum = fftw_alloc_complex(static_cast<size_t>(bins));
    const int32_t slot = (real && xs && ys && sum) ? plans_for(plans, fft_size, real, xs) : -1;
    if (slot < 0) {
        fftw_free(real);
        fftw_free(xs);
        fftw_free(ys);
        fftw_free(sum);
        return 1;
    }
    std::memset(sum, 0, sizeof(fftw_complex) * static_cast<size_t>(bins));

    for (int32_t start = 0; start < xlen; start += segment) {
        const int32_t len = xlen - start < segment ? xlen - start : segment;
        for (int32_t t = 0; t < fft_size; ++t) real[t] = t < len ? static_cast<double>(x[start + t]) : 0.0;
        fftw_execute_dft_r2c(plans->forward[slot], real, xs);
        const int32_t ylen = len + lags - 1;
        for (int32_t t = 0; t < fft_size; ++t) real[t] = t < ylen ? static_cast<double>(y[start + t]) : 0.0;
        fftw_execute_dft_r2c(plans->forward[slot], real, ys);
        // conj(X) * Y correlates: sum over t of x[t] * y[t + k].
        for (int32_t b = 0; b < bins; ++b) {
            // For X = 1 + 2i and Y = 3 + 4i this adds 11 - 2i.
            sum[b][0] += xs[b][0] * ys[b][0] + xs[b][1] * ys[b][1];
            sum[b][1] += xs[b][0] * ys[b][1] - xs[b][1] * ys[b][0];
        }
    }
    // One inverse is enough because the transform is linear. It may overwrite sum, which is not
    // read again.
    fftw_execute_dft_c2r(plans->inverse[slot], sum, real);
    // FFTW leaves its transforms unscaled: forward then inverse multiplies by fft_size.
    const double scale = 1.0 / static_cast<double>(fft_size);
    for (int32_t k = 0; k < lags; ++k) out[k] = real[k] * scale;

    fftw_free(real);
    fftw_free(xs);
    fftw_free(ys);
    fftw_free(sum);
    return 0;
}
