// The fast search against the plain schedule, bit for bit: status, printed text, offset,
// gain and score, on both paths and with each shortcut forced on or off.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "align/candidates.h"
#include "align/error_bound.h"
#include "align/search.h"
#include "align/search_reference.h"
#include "core/wav_common.h"
#include "stage_contexts.h"
#include "wavin/sample_decoder.h"

namespace {

uint32_t next_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

// Uniform in -1 .. 1.
double uniform(uint32_t* state) { return next_random(state) / 8388608.0 - 1.0; }

// Two analysis arrays of the length the decoder allocates, for a window of `window` samples.
struct pair_arrays {
    int32_t frames_used;
    int32_t n;
    std::vector<float> x;
    std::vector<float> y;

    explicit pair_arrays(int32_t window)
        : frames_used(MINIMAL_WAV_LENGTH + window),
          n(frames_used - 13230),
          x(static_cast<size_t>(frames_used - MARGIN + 1), 0.0f),
          y(static_cast<size_t>(frames_used - MARGIN + 1), 0.0f) {}

    size_t stored() const { return x.size() - 1; }
};

// Low-passed noise: neighbouring offsets are alike, as with music, so the search has
// near-misses around the true offset and not one sharp peak.
void fill_music(std::vector<float>* v, size_t count, uint32_t seed, double level) {
    uint32_t s = seed;
    double state = 0.0;
    for (size_t k = 0; k < count; ++k) {
        state = 0.85 * state + uniform(&s);
        (*v)[k] = static_cast<float>(level * state);
    }
}

// The original's window, scaled and with noise added, at compare offset o.
void plant(pair_arrays* p, int32_t o, double scale, double noise, uint32_t seed) {
    uint32_t s = seed;
    for (int32_t i = MARGIN; i < p->n; ++i) p->y[i + o] = static_cast<float>(scale * p->x[i] + noise * uniform(&s));
}

// The original's and the compare file's records over the two arrays, as a search reads them.
void point_records(const pair_arrays& p, wav_common* orig, wav_common* comp) {
    init_wav_common(orig);
    init_wav_common(comp);
    orig->samples = const_cast<float*>(p.x.data());
    comp->samples = const_cast<float*>(p.y.data());
    orig->frames_used = comp->frames_used = p.frames_used;
}

struct outcome {
    int32_t status;
    std::string out;
    double gain;
    double score;
    int32_t offset;
};

outcome run(const pair_arrays& p, int32_t use_sse, const search_shortcuts* cut) {
    wav_common orig;
    wav_common comp;
    point_records(p, &orig, &comp);
    orig.sample_rate = comp.sample_rate = 44100;
    comp.use_sse = use_sse;
    comp.gain = 7.5;
    comp.offset = 1234;
    comp.score = 3.25;
    testing::internal::CaptureStdout();
    outcome r;
    search_run search;
    r.status =
        cut ? wav_gainoffset_search_with(&search.ctx, &orig, &comp, cut) : wav_gainoffset_search_plain(&orig, &comp);
    r.out = testing::internal::GetCapturedStdout();
    r.gain = comp.gain;
    r.score = comp.score;
    r.offset = comp.offset;
    return r;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each shortcut alone and all of them, with small stretch steps so that short windows use them.
const search_shortcuts SHORTCUTS[] = {
    DEFAULT_SHORTCUTS,
    {MAX_CANDIDATES, 0, 0},   // seed only
    {MAX_CANDIDATES, 64, 0},  // seed and stretch
    {MAX_CANDIDATES, 0, 2},   // seed and bound
    {MAX_CANDIDATES, 16, 2},
    {0, 64, 2},  // no seed: nothing else may apply
    {1, 64, 2},
};

// Runs the plain schedule once and the fast search with every shortcut set on both paths.
void expect_same_as_plain(const pair_arrays& p, const std::string& what) {
    for (int32_t use_sse : {0, 1}) {
        const outcome want = run(p, use_sse, nullptr);
        for (const search_shortcuts& cut : SHORTCUTS) {
            const outcome got = run(p, use_sse, &cut);
            const std::string where = what + (use_sse ? " four-lane" : " scalar") + " shortcuts " +
                                      std::to_string(cut.candidates) + "/" + std::to_string(cut.stretch_chunk) + "/" +
                                      std::to_string(cut.bound);
            EXPECT_EQ(got.status, want.status) << where;
            EXPECT_EQ(got.out, want.out) << where;
            EXPECT_EQ(got.offset, want.offset) << where;
            EXPECT_TRUE(same_bits(got.gain, want.gain)) << where << ": " << got.gain << " vs " << want.gain;
            EXPECT_TRUE(same_bits(got.score, want.score)) << where << ": " << got.score << " vs " << want.score;
        }
    }
}

struct pair_case {
    const char* name;
    int32_t window;
    std::function<void(pair_arrays*)> make;
};

void background(pair_arrays* p, uint32_t seed) {
    fill_music(&p->x, p->stored(), seed, 0.3);
    fill_music(&p->y, p->stored(), seed + 1, 0.3);
}

std::vector<pair_case> pair_cases() {
    std::vector<pair_case> cases;
    // A copy at the first and last offset of every range.
    for (int32_t o : {0, 19, 1020, 1219, 20, 1019, -551, -1, 1220, 8819, -4410, -552}) {
        cases.push_back({"copy", 1500, [o](pair_arrays* p) {
                             background(p, 10);
                             plant(p, o, 0.8, 0.0, 1);
                         }});
    }
    for (int32_t o : {7, 1100, -3000}) {
        cases.push_back({"noisy level-changed copy", 4000, [o](pair_arrays* p) {
                             background(p, 20);
                             plant(p, o, 1.25, 0.03, 2);
                         }});
        // The first half of the window is 60 dB down: partial sums stay small for long.
        cases.push_back({"quiet start", 4000, [o](pair_arrays* p) {
                             background(p, 30);
                             for (int32_t i = MARGIN; i < MARGIN + (p->n - MARGIN) / 2; ++i) p->x[i] *= 1e-3f;
                             plant(p, o, 0.5, 0.003, 3);
                         }});
    }
    cases.push_back({"no match", 3000, [](pair_arrays* p) { background(p, 40); }});
    cases.push_back({"inverted copy", 3000, [](pair_arrays* p) {
                         background(p, 50);
                         plant(p, 300, -1.0, 0.0, 4);
                     }});
    // Tiny values: four-lane squares underflow to zero, so every block sum is 0.
    cases.push_back({"no match at 1e-28", 3000, [](pair_arrays* p) {
                         background(p, 60);
                         for (float& v : p->x) v *= 1e-28f;
                         for (float& v : p->y) v *= 1e-28f;
                     }});
    cases.push_back({"nan in compare window", 2000, [](pair_arrays* p) {
                         background(p, 70);
                         plant(p, 50, 1.0, 0.01, 5);
                         p->y[static_cast<size_t>(p->n + 3000)] = std::numeric_limits<float>::quiet_NaN();
                     }});
    cases.push_back({"infinity entering the compare window", 2000, [](pair_arrays* p) {
                         background(p, 80);
                         plant(p, -2000, 1.0, 0.01, 6);
                         p->y[static_cast<size_t>(p->n + 500)] = std::numeric_limits<float>::infinity();
                     }});
    // Matches first, then the running energy reaches zero on an all-zero stretch.
    cases.push_back({"compare silent later", 1000, [](pair_arrays* p) {
                         background(p, 90);
                         plant(p, 10, 1.0, 0.01, 7);
                         for (size_t k = static_cast<size_t>(MARGIN + 1300); k < p->stored(); ++k) p->y[k] = 0.0f;
                     }});
    cases.push_back({"original window silent", 1000, [](pair_arrays* p) {
                         background(p, 95);
                         for (int32_t i = MARGIN; i < p->n; ++i) p->x[i] = 0.0f;
                     }});
    return cases;
}

TEST(SeededSearch, MatchesThePlainScheduleOnGeneratedPairs) {
    for (const pair_case& c : pair_cases()) {
        pair_arrays p(c.window);
        c.make(&p);
        expect_same_as_plain(p, c.name);
    }
}

// Small integer samples make every energy and error exact, so offsets that see the same
// values tie bit for bit. The compare region repeats with a period, so each listed offset
// sees the original's window exactly (error 0 with no noise) or the same noisy copy.
TEST(SeededSearch, EqualErrorsAtSeveralOffsetsGoToTheEarliestInTheSchedule) {
    struct tie_case {
        int32_t first;
        int32_t period;
        int32_t copies;
        bool noisy;
    };
    // 1100 (range 1) before 500 and 800 (range 2); -300 (range 3) before 2000 and 4000
    // (range 4); 8000 before -4000 (range 5).
    const tie_case ties[] = {{500, 300, 3, false}, {500, 300, 3, true}, {-300, 2300, 3, true}, {-4000, 12000, 2, true}};
    for (const tie_case& t : ties) {
        const int32_t window = 200;
        pair_arrays p(window);
        uint32_t s = static_cast<uint32_t>(t.period + t.first);
        for (size_t k = 0; k < p.stored(); ++k) {
            p.x[k] = static_cast<float>(1 + next_random(&s) % 40);
            p.y[k] = -static_cast<float>(1 + next_random(&s) % 40);
        }
        std::vector<float> base(static_cast<size_t>(t.period));
        for (int32_t k = 0; k < t.period; ++k) {
            const int32_t wobble = t.noisy ? static_cast<int32_t>(next_random(&s) % 3) - 1 : 0;
            base[k] = k < window ? p.x[MARGIN + k] + static_cast<float>(wobble)
                                 : static_cast<float>(1 + next_random(&s) % 40);
        }
        const int32_t span = t.period * (t.copies - 1) + window;
        for (int32_t k = 0; k < span; ++k) p.y[MARGIN + t.first + k] = base[k % t.period];
        expect_same_as_plain(p, "tie from " + std::to_string(t.first) + " every " + std::to_string(t.period));
    }
}

// The analysis signals of the self-test, decoded as a run decodes them, with both filters:
// with the flat one the matches are poor on purpose.
TEST(SeededSearch, MatchesThePlainScheduleOnTheSelfTestSignals) {
    for (int32_t filter : {0, 1}) {
        wav_common rec[3];
        for (int32_t k = 0; k < 3; ++k) {
            init_wav_common(&rec[k]);
            rec[k].index = k == 2 ? 4 : k;  // the original, a small delay, a large negative one
            rec[k].is_test = 1;
            rec[k].is_float = 1;
            rec[k].filter = filter;
            rec[k].data_frames = rec[k].frames_used = rec[k].sample_rate = 44100;
            decode_run decoding;
            ASSERT_EQ(fetch_filtered_samples(&decoding.ctx, &rec[k]), 0);
        }
        for (int32_t k = 1; k < 3; ++k) {
            pair_arrays p(44100 - MINIMAL_WAV_LENGTH);
            std::memcpy(p.x.data(), rec[0].samples, p.x.size() * sizeof(float));
            std::memcpy(p.y.data(), rec[k].samples, p.y.size() * sizeof(float));
            expect_same_as_plain(
                p, "self-test record " + std::to_string(rec[k].index) + " filter " + std::to_string(filter));
        }
        for (wav_common& r : rec) std::free(r.samples);
    }
}

// Small pairs of every kind, including windows of a few samples and blocks without a tail.
TEST(SeededSearch, RandomSmallPairsMatchThePlainSchedule) {
    uint32_t s = 2024;
    for (int32_t round = 0; round < 300; ++round) {
        const int32_t window = 1 + static_cast<int32_t>(next_random(&s) % 700);
        pair_arrays p(window);
        fill_music(&p.x, p.stored(), next_random(&s), 0.3);
        fill_music(&p.y, p.stored(), next_random(&s), 0.3);
        const int32_t o = FIRST_SEARCH_OFFSET + static_cast<int32_t>(next_random(&s) % SEARCH_OFFSETS);
        const double noise[] = {0.0, 1e-3, 0.05, -1.0};  // -1: no copy at all
        const double level = noise[next_random(&s) % 4];
        if (level >= 0) plant(&p, o, 0.25 + (next_random(&s) % 100) / 25.0, level, next_random(&s));
        const int32_t use_sse = static_cast<int32_t>(next_random(&s) % 2);
        const search_shortcuts cut = {static_cast<int32_t>(next_random(&s) % (MAX_CANDIDATES + 1)),
                                      16 * static_cast<int32_t>(next_random(&s) % 5),
                                      static_cast<int32_t>(next_random(&s) % 3)};
        const outcome want = run(p, use_sse, nullptr);
        const outcome got = run(p, use_sse, &cut);
        const std::string where = "round " + std::to_string(round);
        ASSERT_EQ(got.status, want.status) << where;
        ASSERT_EQ(got.out, want.out) << where;
        ASSERT_EQ(got.offset, want.offset) << where;
        ASSERT_TRUE(same_bits(got.gain, want.gain)) << where;
        ASSERT_TRUE(same_bits(got.score, want.score)) << where;
    }
}

// The in-order sum of the block terms of x[first .. end - 1] at offset o, from 0: what
// the bound over that stretch claims to stay below.
double stretch_sum(const search_window* w, int32_t first, int32_t end, int32_t o, double g) {
    const float g32 = static_cast<float>(g);
    double acc = 0.0;
    for (int32_t i = first; i < end; i += SEARCH_BLOCK) acc = add_block_terms(w, i, o, g, g32, acc);
    return acc;
}

// A gain for offset o that single precision cannot hold, so that the four-lane path's
// rounding of the gain shows; near 1 for a pair of equal level.
double inexact_gain(int32_t o) { return std::sqrt(0.8 + 0.05 * (o % 9)) * (1.0 + 1.0 / 3.0 * 0x1p-30); }

// The bound over a stretch stays at or below the in-order sum over that stretch (and so
// below the full error) at every offset, on both paths: where the values are ordinary,
// where the four-lane squares are subnormal or underflow to 0, and where they overflow
// single precision in some blocks or in all. And it is close to that sum, or it would
// skip nothing: within 1% wherever the sum is a positive number, and where every
// four-lane square underflows to 0, within one smallest normal float per block of 0.
TEST(ErrorBound, NeverAboveTheStretchSumOfAnyOffset) {
    struct bound_case {
        const char* name;
        float scale;
        bool copy;
        int32_t overflow;  // four-lane stretch sums that overflow: 0 none, 1 some, 2 all
    };
    const bound_case cases[] = {{"copy", 1.0f, true, 0},
                                {"no match", 1.0f, false, 0},
                                {"subnormal squares", 1e-20f, false, 0},
                                {"underflow", 1e-28f, false, 0},
                                {"double sums beyond single precision", 1e18f, false, 0},
                                {"some blocks overflow", 6e18f, true, 1},
                                {"every block overflows", 1e20f, false, 2}};
    for (const bound_case& c : cases) {
        pair_arrays p(1100);
        background(&p, 123);
        if (c.copy) plant(&p, -700, 0.9, 0.02, 9);
        for (float& v : p.x) v *= c.scale;
        for (float& v : p.y) v *= c.scale;
        wav_common orig;
        wav_common comp;
        point_records(p, &orig, &comp);
        // All of the window's blocks, and a stretch in the middle of it.
        const int32_t spans[2][2] = {{MARGIN, MARGIN + 1088}, {MARGIN + 160, MARGIN + 640}};
        for (int32_t use_sse : {0, 1}) {
            for (const auto& span : spans) {
                SCOPED_TRACE(std::string(c.name) + (use_sse ? " four-lane" : " scalar") + " from " +
                             std::to_string(span[0]));
                comp.use_sse = use_sse;
                const search_window w = make_search_window(&orig, &comp);
                search_run search;
                static error_bound b;
                ASSERT_EQ(error_bound_compute(&search.ctx.plans, &w, span[0], span[1], &b), 0);
                const double per_block = std::ldexp(1.0, -126) * ((span[1] - span[0]) / SEARCH_BLOCK);
                int32_t zero = 0;
                int32_t overflowed = 0;
                for (int32_t o = FIRST_SEARCH_OFFSET; o < FIRST_SEARCH_OFFSET + SEARCH_OFFSETS; ++o) {
                    const double g = inexact_gain(o);
                    ASSERT_NE(static_cast<double>(static_cast<float>(g)), g);
                    double err = 0.0;
                    ASSERT_EQ(offset_error(&w, o, g, INFINITY, &err), OFFSET_COMPLETE);
                    const double part = stretch_sum(&w, span[0], span[1], o, g);
                    const double lb = error_lower_bound(&b, o, g, use_sse != 0);
                    ASSERT_LE(part, err) << "offset " << o;
                    ASSERT_TRUE(std::isfinite(lb)) << "offset " << o;
                    ASSERT_LE(lb, part) << "offset " << o;
                    if (part == 0) {
                        ++zero;
                        ASSERT_GE(lb, -per_block) << "offset " << o;
                    } else if (part == INFINITY) {
                        ++overflowed;
                    } else {
                        ASSERT_GE(lb, 0.99 * part) << "offset " << o;
                    }
                }
                // Each case reaches what it is there for.
                const bool underflows = use_sse && c.scale < 1e-25f;
                EXPECT_EQ(zero, underflows ? SEARCH_OFFSETS : 0);
                const int32_t overflow = use_sse ? c.overflow : 0;
                if (overflow == 1) {
                    EXPECT_GT(overflowed, 0);
                    EXPECT_LT(overflowed, SEARCH_OFFSETS);
                } else {
                    EXPECT_EQ(overflowed, overflow == 2 ? SEARCH_OFFSETS : 0);
                }
            }
        }
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Work: the results above cannot show a shortcut that stopped working, the counts can.

constexpr int32_t THIRTY_SECONDS = 30 * 44100 - MINIMAL_WAV_LENGTH;

struct work_case {
    const char* name;
    std::function<void(pair_arrays*)> make;
};

std::vector<work_case> work_cases() {
    return {
        {"copy",
         [](pair_arrays* p) {
             background(p, 200);
             plant(p, -2000, 0.8, 0.0, 1);
         }},
        // The first 15 seconds fade in; the copy has noise 26 dB below its level.
        {"noisy fade-in",
         [](pair_arrays* p) {
             background(p, 210);
             const int32_t fade = 15 * 44100;
             for (int32_t k = 0; k < fade; ++k) p->x[static_cast<size_t>(k)] *= static_cast<float>(k) / fade;
             plant(p, 3187, 0.9, 0.0, 2);
             double power = 0.0;
             for (int32_t i = MARGIN; i < p->n; ++i) power += static_cast<double>(p->y[i + 3187]) * p->y[i + 3187];
             const double level = std::sqrt(3.0 * power / (p->n - MARGIN)) * std::pow(10.0, -26.0 / 20.0);
             uint32_t s = 3;
             for (int32_t i = MARGIN; i < p->n; ++i) p->y[i + 3187] += static_cast<float>(level * uniform(&s));
         }},
        {"no match", [](pair_arrays* p) { background(p, 220); }},
    };
}

// Few offsets are summed in full, and the shortcut meant for the case does the rest: on
// a copy and a fade-in the bound over the loud stretch, and without the bound the stretch
// alone; where nothing matches, the bound over the whole window. Measured: one offset
// summed in full (the seed) in every one of these runs, of 13230.
TEST(SeededSearchWork, FewOffsetsAreSummedInFullAndEachShortcutDoesItsPart) {
    constexpr int32_t FEW = 64;
    enum skipper { BOUND, STRETCH };
    struct expectation {
        search_shortcuts cut;
        bool stretch;
        bool bound;
        skipper skips;  // what takes nearly every offset
    };
    const search_shortcuts no_bound = {MAX_CANDIDATES, DEFAULT_SHORTCUTS.stretch_chunk, 0};
    const std::vector<expectation> by_case[] = {
        {{DEFAULT_SHORTCUTS, true, true, BOUND}, {no_bound, true, false, STRETCH}},
        {{DEFAULT_SHORTCUTS, true, true, BOUND}, {no_bound, true, false, STRETCH}},
        {{DEFAULT_SHORTCUTS, false, true, BOUND}},
    };
    constexpr int32_t NO_COPY = 99999;
    const int32_t planted[] = {-2000, 3187, NO_COPY};
    const std::vector<work_case> cases = work_cases();
    for (size_t c = 0; c < cases.size(); ++c) {
        pair_arrays p(THIRTY_SECONDS);
        cases[c].make(&p);
        for (int32_t use_sse : {0, 1}) {
            for (const expectation& e : by_case[c]) {
                const std::string where = std::string(cases[c].name) + (use_sse ? " four-lane" : " scalar") +
                                          (e.cut.bound == 0 ? " without the bound" : "");
                SCOPED_TRACE(where);
                wav_common orig;
                wav_common comp;
                point_records(p, &orig, &comp);
                orig.sample_rate = comp.sample_rate = 44100;
                comp.use_sse = use_sse;
                search_work work;
                search_run search;
                ASSERT_EQ(wav_gainoffset_search_with(&search.ctx, &orig, &comp, &e.cut, &work), 0);
                if (planted[c] != NO_COPY) {
                    EXPECT_EQ(comp.offset, planted[c]);
                }
                EXPECT_EQ(work.full_sums + work.cut_on_stretch + work.cut_in_window + work.bound_skipped,
                          SEARCH_OFFSETS);
                EXPECT_TRUE(work.seeded);
                EXPECT_GE(work.candidates, 1);
                EXPECT_GE(work.full_sums, 1);
                EXPECT_LE(work.full_sums, FEW);
                EXPECT_EQ(work.stretch_used, e.stretch);
                EXPECT_EQ(work.bound_used, e.bound);
                EXPECT_GE(e.skips == BOUND ? work.bound_skipped : work.cut_on_stretch, SEARCH_OFFSETS - FEW);
                if (!e.bound) {
                    EXPECT_EQ(work.bound_skipped, 0);
                }
                if (!e.stretch) {
                    EXPECT_EQ(work.cut_on_stretch, 0);
                }
            }
        }
    }
}

}  // namespace
