// The search that gives the plain schedule's result with far less work.
//
// Every block term and every square is >= 0 and rounding is monotone, so a partial sum
// never exceeds the full sum of the same terms in the same order. An offset is taken only
// when its full error is below the best so far, so the plain schedule's result is the
// first offset, in schedule order, of least full error. This search finds that offset:
// it starts from the exact error of a good candidate (the seed) instead of 9.99e36, and
// it skips an offset only when a partial sum, or a proven lower bound, already exceeds
// the best error; the error it accepts is always the full in-order sum.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "align/candidates.h"
#include "align/error_bound.h"
#include "align/search.h"
#include "align/search_internal.h"

namespace {

constexpr int32_t MIN_STRETCH_CHUNKS = 4;
// A wrong offset's stretch sum is about twice the original's energy there; asking for
// that energy to reach twice the best error leaves room for partly similar offsets.
constexpr double STRETCH_TARGET = 2.0;
// Windows shorter than this are searched without the FFT bound: the schedule is cheap.
constexpr int32_t BOUND_MIN_WINDOW = 1 << 16;
// Rough costs, in units of one sample of one offset on the four-lane path: a scalar-path
// sample, and one window sample of the bound's FFT correlation.
constexpr double SCALAR_SAMPLE_COST = 8.0;
constexpr double BOUND_SAMPLE_COST = 24.0;

int32_t schedule_position(int32_t o) {
    int32_t pos = 0;
    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t first = 0;
        int32_t end = 0;
        search_range(j, &first, &end);
        if (o >= first && o < end) return pos + (o - first);
        pos += end - first;
    }
    return pos;
}

// Eo and the compare energy at the first offset of each range, in one pass; each sum
// keeps its own increasing index order.
void window_energies(const search_window* w, double* eo, double* starts) {
    int32_t first[SEARCH_RANGES];
    double acc[SEARCH_RANGES];
    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t end = 0;
        search_range(j, &first[j], &end);
        acc[j] = 0.0;
    }
    double e = 0.0;
    for (int32_t i = MARGIN; i < w->n; ++i) {
        double s = w->x[i];
        e += s * s;
        for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
            double v = w->y[i + first[j]];
            acc[j] += v * v;
        }
    }
    *eo = e;
    for (int32_t j = 0; j < SEARCH_RANGES; ++j) starts[j] = acc[j];
}

// The gain of every offset, from the running compare energy as the schedule carries it,
// with the schedule's energy checks at every offset in order.
int32_t schedule_gains(const search_window* w, double eo, const double* starts, double* gains, int32_t* tried) {
    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t first = 0;
        int32_t end = 0;
        if (search_range(j, &first, &end) != 0) {
            std::printf("ERROR: strange j range. j=%d \r\n", j);
            return 4;
        }
        double ec = starts[j];
        for (int32_t o = first; o < end; ++o) {
            ++*tried;
            int32_t status = check_compare_energy(ec);
            if (status != 0) return status;
            gains[o - FIRST_SEARCH_OFFSET] = std::sqrt(eo / ec);
            ec = slide_energy(w, o, ec);
        }
    }
    return 0;
}

struct best_match {
    double error;
    double gain;
    int32_t offset;
    int32_t position;  // in the schedule; -1 while nothing has been found
};

// Takes candidate o when it would win in schedule order: a smaller error, or an equal one
// earlier in the schedule.
void try_candidate(const search_window* w, const double* gains, int32_t o, best_match* best) {
    const int32_t pos = schedule_position(o);
    if (pos == best->position) return;
    const double g = gains[o - FIRST_SEARCH_OFFSET];
    double err = 0.0;
    if (offset_error(w, o, g, best->error, &err) != OFFSET_COMPLETE) return;
    if (err < best->error || (err == best->error && pos < best->position)) *best = {err, g, o, pos};
}

// Shortest run of whole chunks of the window, at least MIN_STRETCH_CHUNKS long, whose
// energy in the original reaches `target`. Returns false when none does.
bool choose_stretch(const search_window* w, int32_t chunk, double target, int32_t* first, int32_t* end) {
    if (chunk <= 0 || chunk % SEARCH_BLOCK != 0) return false;
    const int32_t chunks = (w->n - MARGIN) / chunk;
    if (chunks < MIN_STRETCH_CHUNKS || !(target < INFINITY)) return false;
    double* energy = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(chunks)));
    if (energy == nullptr) return false;
    for (int32_t c = 0; c < chunks; ++c) {
        // Only a choice of where to look: any summation order will do.
        const float* x = w->x + MARGIN + c * chunk;
        double part[4] = {0.0, 0.0, 0.0, 0.0};
        for (int32_t t = 0; t < chunk; t += 4) {
            for (int32_t k = 0; k < 4; ++k) part[k] += static_cast<double>(x[t + k]) * x[t + k];
        }
        energy[c] = (part[0] + part[1]) + (part[2] + part[3]);
    }
    int32_t best_len = chunks + 1;
    int32_t best_left = 0;
    double best_run = 0.0;
    double run = 0.0;
    int32_t left = 0;
    for (int32_t right = 0; right < chunks; ++right) {
        run += energy[right];
        while (right - left + 1 > MIN_STRETCH_CHUNKS && run - energy[left] >= target) run -= energy[left++];
        const int32_t len = right - left + 1;
        // Of the shortest, the loudest: it cuts wrong offsets shortest.
        if (len >= MIN_STRETCH_CHUNKS && run >= target && (len < best_len || (len == best_len && run > best_run))) {
            best_len = len;
            best_left = left;
            best_run = run;
        }
    }
    std::free(energy);
    if (best_len > chunks) return false;
    *first = MARGIN + best_left * chunk;
    *end = *first + best_len * chunk;
    return true;
}

// True when the in-order sum of the block terms of x[first .. end - 1] at offset o
// already exceeds `best`: the full sum, which adds more terms >= 0, does too.
bool stretch_exceeds(const search_window* w, int32_t first, int32_t end, int32_t o, double g, double best) {
    const float g32 = static_cast<float>(g);
    double acc = 0.0;
    for (int32_t i = first; i < end; i += SEARCH_BLOCK) {
        acc = add_block_terms(w, i, o, g, g32, acc);
        if (acc > best) return true;
    }
    return false;
}

}  // namespace

const search_shortcuts DEFAULT_SHORTCUTS = {MAX_CANDIDATES, 1024, 1};

int32_t wav_gainoffset_search(const wav_common* original, wav_common* compare) {
    return wav_gainoffset_search_with(original, compare, &DEFAULT_SHORTCUTS);
}

int32_t wav_gainoffset_search_with(const wav_common* original, wav_common* compare, const search_shortcuts* cut) {
    const search_window w = make_search_window(original, compare);
    if (w.n <= MARGIN) return check_original(original, compare, nullptr);
    double eo = 0.0;
    double starts[SEARCH_RANGES];
    window_energies(&w, &eo, starts);
    int32_t status = check_original(original, compare, &eo);
    if (status != 0) return status;

    // The energy checks and gains do not depend on any error, so running them first keeps
    // every message at the offset where the plain schedule prints it.
    double gains[SEARCH_OFFSETS];
    int32_t tried = 0;
    status = schedule_gains(&w, eo, starts, gains, &tried);
    if (status != 0) return status;

    best_match best = {NO_MATCH_ERROR, 0.0, 0, -1};
    int32_t candidates[MAX_CANDIDATES];
    const int32_t found = find_candidates(&w, candidates, cut->candidates);
    for (int32_t c = 0; c < found; ++c) try_candidate(&w, gains, candidates[c], &best);

    const int32_t window = w.n - MARGIN;
    int32_t stretch_first = 0;
    int32_t stretch_end = 0;
    bool stretch = best.position >= 0 &&
                   choose_stretch(&w, cut->stretch_chunk, STRETCH_TARGET * best.error, &stretch_first, &stretch_end);

    // When the stretch would be long (a poor match, or none), a lower bound of every
    // offset's error from one correlation of the whole window is cheaper.
    static error_bound bound;
    bool bounded = false;
    if (best.position >= 0 && (cut->bound == 2 || (cut->bound == 1 && window >= BOUND_MIN_WINDOW))) {
        const double path_cost = w.four_lane ? 1.0 : SCALAR_SAMPLE_COST;
        const double stretch_cost =
            stretch ? path_cost * SEARCH_OFFSETS * static_cast<double>(stretch_end - stretch_first) : INFINITY;
        const bool cheaper = stretch_cost > BOUND_SAMPLE_COST * window;
        if ((cut->bound == 2 || cheaper) && error_bound_compute(&w, &bound) == 0) {
            bounded = true;
            int32_t least = 0;
            double least_bound = INFINITY;
            for (int32_t k = 0; k < SEARCH_OFFSETS; ++k) {
                const int32_t o = k + FIRST_SEARCH_OFFSET;
                double lb = error_lower_bound(&bound, o, gains[k], w.four_lane);
                if (lb < least_bound) {
                    least_bound = lb;
                    least = o;
                }
            }
            if (least_bound < INFINITY) try_candidate(&w, gains, least, &best);
            stretch = choose_stretch(&w, cut->stretch_chunk, STRETCH_TARGET * best.error, &stretch_first, &stretch_end);
        }
    }

    // The walk in schedule order. While the seed is the best, an offset before it in the
    // schedule takes its place on an equal error, as it would have in the plain order.
    const int32_t seed_position = best.position;
    bool seed_is_best = seed_position >= 0;
    int32_t position = 0;
    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t first = 0;
        int32_t end = 0;
        search_range(j, &first, &end);
        for (int32_t o = first; o < end; ++o, ++position) {
            if (position == seed_position) continue;
            const double g = gains[o - FIRST_SEARCH_OFFSET];
            if (bounded && error_lower_bound(&bound, o, g, w.four_lane) > best.error) continue;
            if (stretch && stretch_exceeds(&w, stretch_first, stretch_end, o, g, best.error)) continue;
            double err = 0.0;
            int32_t r = offset_error(&w, o, g, best.error, &err);
            if (r == OFFSET_OUT_OF_BOUND) return 7;
            if (r != OFFSET_COMPLETE) continue;
            const bool takes = seed_is_best && position < seed_position ? err <= best.error : err < best.error;
            if (takes) {
                best = {err, g, o, position};
                seed_is_best = false;
            }
        }
    }
    store_result(compare, best.error, best.gain, best.offset, eo, tried);
    return 0;
}
