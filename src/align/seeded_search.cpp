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
#include "core/block_call.h"

namespace {

constexpr int32_t MIN_STRETCH_CHUNKS = 4;
// A wrong offset's stretch sum is about twice the original's energy there; asking for
// that energy to reach twice the best error leaves room for partly similar offsets.
constexpr double STRETCH_TARGET = 2.0;
constexpr int32_t DEFAULT_CHUNK = 1024;
// An error of this fraction of the original's energy or more is no real match.
constexpr double POOR_MATCH = 0.5;
// Cost of a scalar-path sample in four-lane samples, and the stretch work (in four-lane
// samples per offset) from which the FFT bound is worth computing.
constexpr double SCALAR_SAMPLE_COST = 8.0;
constexpr double BOUND_MIN_WORK = 4096.0;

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

// The sums of window_energies so far: Eo, then the compare energy of each range.
struct energy_sums {
    double e, a0, a1, a2, a3, a4, a5;
};

// Adds samples [from, to) to the sums; y[j] points at the compare samples of range j.
ALIGNEX_BLOCK_CALL void add_energies(const float* x, const float* const* y, int32_t from, int32_t to,
                                     energy_sums* sums) {
    const float* y0 = y[0];
    const float* y1 = y[1];
    const float* y2 = y[2];
    const float* y3 = y[3];
    const float* y4 = y[4];
    const float* y5 = y[5];
    double e = sums->e, a0 = sums->a0, a1 = sums->a1, a2 = sums->a2, a3 = sums->a3, a4 = sums->a4, a5 = sums->a5;
    for (int32_t i = from; i < to; ++i) {
        double s = x[i];
        double v0 = y0[i], v1 = y1[i], v2 = y2[i], v3 = y3[i], v4 = y4[i], v5 = y5[i];
        e += s * s;
        a0 += v0 * v0;
        a1 += v1 * v1;
        a2 += v2 * v2;
        a3 += v3 * v3;
        a4 += v4 * v4;
        a5 += v5 * v5;
    }
    *sums = {e, a0, a1, a2, a3, a4, a5};
}

// Eo and the compare energy at the first offset of each range, in one pass; each sum
// keeps its own increasing index order.
void window_energies(const search_window* w, double* eo, double* starts) {
    const float* y[SEARCH_RANGES];
    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t first = 0;
        int32_t end = 0;
        search_range(j, &first, &end);
        y[j] = w->y + first;
    }
    energy_sums sums = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int32_t i = MARGIN; i < w->n; i += ALIGNEX_LOOP_BLOCK) {
        add_energies(w->x, y, i, loop_block_end(i, w->n), &sums);
    }
    *eo = sums.e;
    starts[0] = sums.a0;
    starts[1] = sums.a1;
    starts[2] = sums.a2;
    starts[3] = sums.a3;
    starts[4] = sums.a4;
    starts[5] = sums.a5;
}

// The gain of every offset, from the running compare energy as the schedule carries it,
// with the schedule's energy checks at every offset in order.
int32_t schedule_gains(report_sink* report, const search_window* w, double eo, const double* starts, double* gains,
                       int32_t* tried) {
    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t first = 0;
        int32_t end = 0;
        if (schedule_range(report, j, &first, &end) != 0) return 4;
        double ec = starts[j];
        for (int32_t o = first; o < end; ++o) {
            ++*tried;
            int32_t status = check_compare_energy(report, ec);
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

// The energy of each of `count` chunks of `chunk` samples from x on.
ALIGNEX_BLOCK_CALL void energies_of_chunks(const float* x, int32_t chunk, int32_t count, double* energy) {
    for (int32_t c = 0; c < count; ++c, x += chunk) {
        double part[4] = {0.0, 0.0, 0.0, 0.0};
        for (int32_t t = 0; t < chunk; t += 4) {
            for (int32_t k = 0; k < 4; ++k) part[k] += static_cast<double>(x[t + k]) * x[t + k];
        }
        energy[c] = (part[0] + part[1]) + (part[2] + part[3]);
    }
}

// The original's energy per chunk of the window, for choosing where to look; any
// summation order will do. Returns the number of chunks, 0 when there is no memory.
int32_t chunk_energies(const search_window* w, int32_t chunk, double** energy) {
    const int32_t chunks = (w->n - MARGIN) / chunk;
    *energy = chunks > 0 ? static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(chunks))) : nullptr;
    if (*energy == nullptr) return 0;
    const int32_t per_call = chunk < ALIGNEX_LOOP_BLOCK ? ALIGNEX_LOOP_BLOCK / chunk : 1;
    for (int32_t c = 0; c < chunks; c += per_call) {
        energies_of_chunks(w->x + MARGIN + c * chunk, chunk, chunks - c < per_call ? chunks - c : per_call,
                           *energy + c);
    }
    return chunks;
}

// Shortest run of whole chunks, at least MIN_STRETCH_CHUNKS long, whose energy in the
// original reaches `target`; of the shortest, the loudest, which cuts wrong offsets
// shortest. Returns false when none does.
bool choose_stretch(const double* energy, int32_t chunks, int32_t chunk, double target, int32_t* first, int32_t* end) {
    if (chunks < MIN_STRETCH_CHUNKS || !(target < INFINITY)) return false;
    int32_t best_len = chunks + 1;
    int32_t best_left = 0;
    double best_run = 0.0;
    double run = 0.0;
    int32_t left = 0;
    for (int32_t right = 0; right < chunks; ++right) {
        run += energy[right];
        while (right - left + 1 > MIN_STRETCH_CHUNKS && run - energy[left] >= target) run -= energy[left++];
        const int32_t len = right - left + 1;
        if (len >= MIN_STRETCH_CHUNKS && run >= target && (len < best_len || (len == best_len && run > best_run))) {
            best_len = len;
            best_left = left;
            best_run = run;
        }
    }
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

// Where the walk may cut an offset short: the loud stretch x[first .. end - 1], when one was chosen.
struct loud_stretch {
    bool used;
    int32_t first;
    int32_t end;
};

// The seed: the error of the best of the correlation peaks of the window's loudest section.
void seed_from_candidates(correlation_plans* plans, const search_window* w, const double* gains, double eo,
                          const double* energy, int32_t chunks, int32_t chunk, int32_t max, best_match* best,
                          search_work* done) {
    int32_t candidates[MAX_CANDIDATES];
    const int32_t found = find_candidates(plans, w, energy, chunks, chunk, candidates, max);
    // Peaks after the first are tried while the match is good: then they cost little, and
    // one of them may be the better match. Where nothing matches, each would cost a whole
    // pass, and the bound's own candidate below does better.
    for (int32_t c = 0; c < found && (c == 0 || best->error < POOR_MATCH * eo); ++c) {
        try_candidate(w, gains, candidates[c], best);
        ++done->candidates;
    }
}

// The bound's arrays, made at the search's first need of them; null when there is no memory.
error_bound* bound_arrays(search_context* sc) {
    if (sc->bound == nullptr) sc->bound = static_cast<error_bound*>(std::calloc(1, sizeof(error_bound)));
    return sc->bound;
}

// A lower bound of every offset's error over the stretch, or over all of the window's
// blocks when no stretch is loud enough, from one FFT correlation. It costs about as
// much as summing the stretch at a few offsets, so it pays unless the stretch is short
// (`mode` 1; 2 computes it whenever it can be had). Returns the bound, or null when it
// was not computed; the offset of least bound has then been tried as a candidate too.
const error_bound* bound_offsets(search_context* sc, const search_window* w, const double* gains, int32_t mode,
                                 const loud_stretch& stretch, best_match* best, search_work* done) {
    const int32_t first = stretch.used ? stretch.first : MARGIN;
    const int32_t end = stretch.used ? stretch.end : MARGIN + (w->n - MARGIN) / SEARCH_BLOCK * SEARCH_BLOCK;
    const double work = (w->four_lane ? 1.0 : SCALAR_SAMPLE_COST) * (end - first);
    if (!(mode == 2 || work >= BOUND_MIN_WORK)) return nullptr;
    error_bound* bound = bound_arrays(sc);
    if (bound == nullptr || error_bound_compute(&sc->plans, w, first, end, bound) != 0) return nullptr;
    // The offset of least bound is a candidate too: where nothing matches, it is usually
    // the winner.
    int32_t least = 0;
    double least_bound = INFINITY;
    for (int32_t k = 0; k < SEARCH_OFFSETS; ++k) {
        double lb = error_lower_bound(bound, k + FIRST_SEARCH_OFFSET, gains[k], w->four_lane);
        if (lb < least_bound) {
            least_bound = lb;
            least = k + FIRST_SEARCH_OFFSET;
        }
    }
    if (least_bound < INFINITY) {
        try_candidate(w, gains, least, best);
        ++done->candidates;
    }
    return bound;
}

// The walk in schedule order, past every offset that the bound or the stretch shows to
// lose. While the seed is the best, an offset before it in the schedule takes its place
// on an equal error, as it would have in the plain order.
void walk_schedule(const search_window* w, const double* gains, const error_bound* bound, const loud_stretch& stretch,
                   best_match* best, search_work* done) {
    const int32_t seed_position = best->position;
    bool seed_is_best = seed_position >= 0;
    done->seeded = seed_is_best;
    done->stretch_used = stretch.used;
    done->bound_used = bound != nullptr;
    if (seed_is_best) ++done->full_sums;
    int32_t position = 0;
    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t first = 0;
        int32_t end = 0;
        search_range(j, &first, &end);
        for (int32_t o = first; o < end; ++o, ++position) {
            if (position == seed_position) continue;
            const double g = gains[o - FIRST_SEARCH_OFFSET];
            if (bound != nullptr && error_lower_bound(bound, o, g, w->four_lane) > best->error) {
                ++done->bound_skipped;
                continue;
            }
            if (stretch.used && stretch_exceeds(w, stretch.first, stretch.end, o, g, best->error)) {
                ++done->cut_on_stretch;
                continue;
            }
            double err = 0.0;
            if (offset_error(w, o, g, best->error, &err) != OFFSET_COMPLETE) {
                ++done->cut_in_window;
                continue;
            }
            ++done->full_sums;
            const bool takes = seed_is_best && position < seed_position ? err <= best->error : err < best->error;
            if (takes) {
                *best = {err, g, o, position};
                seed_is_best = false;
            }
        }
    }
}

}  // namespace

const search_shortcuts DEFAULT_SHORTCUTS = {MAX_CANDIDATES, DEFAULT_CHUNK, 1};

void search_context_init(search_context* sc) { *sc = search_context{}; }

void search_context_release(search_context* sc) {
    correlation_plans_release(&sc->plans);
    std::free(sc->bound);
    sc->bound = nullptr;
}

int32_t wav_gainoffset_search(search_context* sc, const wav_common* original, wav_common* compare) {
    return wav_gainoffset_search_with(sc, original, compare, &DEFAULT_SHORTCUTS);
}

int32_t wav_gainoffset_search_with(search_context* sc, const wav_common* original, wav_common* compare,
                                   const search_shortcuts* cut, search_work* work) {
    search_work done = {0, 0, 0, 0, 0, false, false, false};
    if (work != nullptr) *work = done;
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
    status = schedule_gains(compare->report, &w, eo, starts, gains, &tried);
    if (status != 0) return status;

    best_match best = {NO_MATCH_ERROR, 0.0, 0, -1};
    const int32_t chunk =
        cut->stretch_chunk > 0 && cut->stretch_chunk % SEARCH_BLOCK == 0 ? cut->stretch_chunk : DEFAULT_CHUNK;
    double* energy = nullptr;
    const int32_t chunks = chunk_energies(&w, chunk, &energy);
    seed_from_candidates(&sc->plans, &w, gains, eo, energy, chunks, chunk, cut->candidates, &best, &done);

    // Without a seed nothing can be skipped: every error is compared with 9.99e36.
    const bool seeded = best.position >= 0;
    const bool use_stretch = seeded && cut->stretch_chunk == chunk;
    loud_stretch stretch = {false, 0, 0};
    stretch.used =
        use_stretch && choose_stretch(energy, chunks, chunk, STRETCH_TARGET * best.error, &stretch.first, &stretch.end);
    const error_bound* bound = nullptr;
    if (seeded && cut->bound != 0) {
        bound = bound_offsets(sc, &w, gains, cut->bound, stretch, &best, &done);
        // The bound's candidate may have lowered the best error, and so the stretch needed.
        if (bound != nullptr) {
            stretch.used = use_stretch && choose_stretch(energy, chunks, chunk, STRETCH_TARGET * best.error,
                                                         &stretch.first, &stretch.end);
        }
    }
    std::free(energy);

    walk_schedule(&w, gains, bound, stretch, &best, &done);
    store_result(compare, best.error, best.gain, best.offset, eo, tried);
    if (work != nullptr) *work = done;
    return 0;
}
