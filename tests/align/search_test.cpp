// Offset and gain search on hand-filled analysis arrays.
//
// Most fixtures use small integer sample values: every square and every energy sum is
// then exact in double, a gain of sqrt(Eo / (4 Eo)) is exactly 0.5, and two offsets that
// see the same values have bit-identical errors, so ties and exact scores are real.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "align/search.h"
#include "core/wav_common.h"
#include "stage_contexts.h"

namespace {

constexpr int32_t FIRST_OFFSET = -4410;
constexpr int32_t LAST_OFFSET = 8819;

uint32_t next_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

// An original and a compare record over arrays of the length the decoder allocates.
struct search_pair {
    int32_t frames_used;
    int32_t n;  // window end; the window is stored indices 4410 .. n - 1
    std::vector<float> x;
    std::vector<float> y;
    wav_common orig;
    wav_common comp;

    search_pair(int32_t window, int32_t use_sse) : frames_used(MINIMAL_WAV_LENGTH + window), n(frames_used - 13230) {
        size_t size = static_cast<size_t>(frames_used - MARGIN + 1);
        x.assign(size, 0.0f);
        y.assign(size, 0.0f);
        init_wav_common(&orig);
        init_wav_common(&comp);
        orig.frames_used = frames_used;
        orig.sample_rate = 44100;
        orig.index = 0;
        comp.frames_used = frames_used;
        comp.sample_rate = 44100;
        comp.index = 1;
        comp.use_sse = use_sse;
        // Marks that show whether a failing search wrote its results.
        comp.gain = 7.5;
        comp.offset = 1234;
        comp.score = 3.25;
    }
    search_pair(const search_pair&) = delete;
    search_pair& operator=(const search_pair&) = delete;

    int32_t window() const { return n - MARGIN; }

    // Original window: random integers 1..50. Everything else of both arrays: -1..-50,
    // so an offset that reaches outside the planted copy pairs a negative compare value
    // with a positive original value and cannot have error 0.
    void fill_background(uint32_t seed) {
        uint32_t s = seed;
        for (size_t k = 0; k < x.size() - 1; ++k) {
            x[k] = static_cast<float>(1 + next_random(&s) % 50);
            y[k] = -static_cast<float>(1 + next_random(&s) % 50);
        }
    }

    // The original's window, times `factor`, at compare offset `o`.
    void plant(int32_t o, float factor) {
        for (int32_t i = MARGIN; i < n; ++i) y[i + o] = factor * x[i];
    }

    int32_t status = -1;
    std::string out;
    unsigned char orig_before[sizeof(wav_common)];

    void run() {
        orig.samples = x.data();
        comp.samples = y.data();
        std::memcpy(orig_before, &orig, sizeof orig);
        testing::internal::CaptureStdout();
        search_run search;
        status = wav_gainoffset_search(&search.ctx, &orig, &comp);
        out = testing::internal::GetCapturedStdout();
    }

    void expect_original_unchanged() const { EXPECT_EQ(std::memcmp(orig_before, &orig, sizeof orig), 0); }

    void expect_untouched() const {
        EXPECT_EQ(comp.gain, 7.5);
        EXPECT_EQ(comp.offset, 1234);
        EXPECT_EQ(comp.score, 3.25);
    }
};

const char* path_name(int32_t use_sse) { return use_sse ? "four_lane" : "scalar"; }

// ---------------------------------------------------------------------------------------
// Schedule

TEST(SearchRange, SixRangesInScheduleOrderCoverEveryOffsetOnce) {
    const int32_t expected[6][2] = {{0, 20}, {1020, 1220}, {20, 1020}, {-551, 0}, {1220, 8820}, {-4410, -551}};
    std::vector<int> seen(LAST_OFFSET - FIRST_OFFSET + 1, 0);
    int32_t total = 0;
    for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
        int32_t first = 99999, end = 99999;
        ASSERT_EQ(search_range(j, &first, &end), 0) << j;
        EXPECT_EQ(first, expected[j][0]) << j;
        EXPECT_EQ(end, expected[j][1]) << j;
        for (int32_t o = first; o < end; ++o) {
            ASSERT_GE(o, FIRST_OFFSET);
            ASSERT_LE(o, LAST_OFFSET);
            ++seen[o - FIRST_OFFSET];
            ++total;
        }
    }
    EXPECT_EQ(total, 13230);
    for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], 1) << "offset " << FIRST_OFFSET + int32_t(k);
}

TEST(SearchRange, CounterOutsideTheScheduleIsStatus4) {
    for (int32_t j : {-1, 6, 100}) {
        int32_t first = 0, end = 0;
        EXPECT_EQ(search_range(j, &first, &end), 4) << j;
    }
}

// ---------------------------------------------------------------------------------------
// Checks of the original and of the compare energy

struct failure_case {
    const char* name;
    int32_t window;  // frames_used - 17640; 0 or less: empty window
    void (*prepare)(search_pair*);
    int32_t status;
    std::string message;  // empty: checked by the case itself
};

void other_rate(search_pair* p) { p->comp.sample_rate = 48000; }
void noise_in_both(search_pair* p) { p->fill_background(11); }

const std::string RATE_MESSAGE = "ERROR: Original sample rate(44100)!=Sample rate(48000 Hz)\r\n";
const std::string COMPARE_SILENT = "ERROR: Compare wav file is silent. 0.000000 \r\n";

const failure_case FAILURES[] = {
    {"EmptyWindowEqualRates", 0, noise_in_both, 3, "ERROR: Original wav file is silent. 4410 0.000000 \r\n"},
    {"ShorterThanMinimumEqualRates", -640, noise_in_both, 3, "ERROR: Original wav file is silent. 3770 0.000000 \r\n"},
    {"EmptyWindowOtherRate", 0,
     [](search_pair* p) {
         noise_in_both(p);
         other_rate(p);
     },
     1, RATE_MESSAGE},
    {"OtherRateBeforeSilentOriginal", 40, other_rate, 1, RATE_MESSAGE},
    {"OtherRateBeforeNanOriginal", 40,
     [](search_pair* p) {
         noise_in_both(p);
         p->x[MARGIN + 7] = std::numeric_limits<float>::quiet_NaN();
         other_rate(p);
     },
     1, RATE_MESSAGE},
    {"SilentWindowDespiteSamplesJustOutside", 40,
     [](search_pair* p) {
         noise_in_both(p);
         for (int32_t i = MARGIN; i < p->n; ++i) p->x[i] = 0.0f;
     },
     3, "ERROR: Original wav file is silent. 4450 0.000000 \r\n"},
    {"NanInOriginalWindow", 40,
     [](search_pair* p) {
         noise_in_both(p);
         p->x[p->n - 1] = std::numeric_limits<float>::quiet_NaN();
     },
     2, ""},
    {"CompareSilentAtFirstOffset", 40,
     [](search_pair* p) {
         noise_in_both(p);
         std::fill(p->y.begin(), p->y.end(), 0.0f);
     },
     6, COMPARE_SILENT},
    {"CompareNanAtFirstOffset", 40,
     [](search_pair* p) {
         noise_in_both(p);
         p->y[MARGIN + 3] = std::numeric_limits<float>::quiet_NaN();
     },
     5, ""},
    // Offset 0 matches perfectly; the NaN enters the running energy with the slide
    // after offset 5, so offset 6 fails although a match was already found.
    {"CompareNanEnteringLater", 40,
     [](search_pair* p) {
         noise_in_both(p);
         p->plant(0, 2.0f);
         p->y[p->n + 5] = std::numeric_limits<float>::quiet_NaN();
     },
     5, ""},
    // 1e30 squared swamps the other terms at offset 0 and cancels exactly when it leaves:
    // the running energy of offset 1 is 0, while a fresh sum would be positive.
    {"RunningEnergyCancelsToZero", 40,
     [](search_pair* p) {
         noise_in_both(p);
         p->y[MARGIN] = 1e30f;
     },
     6, COMPARE_SILENT},
    // The compare holds samples only around offset 0; range 1 starts at 1020 on an
    // all-zero window and its fresh energy sum is 0. A running sum carried over from
    // range 0 would still be positive there.
    {"FreshEnergyAtRangeStartIsZero", 40,
     [](search_pair* p) {
         noise_in_both(p);
         std::fill(p->y.begin(), p->y.end(), 0.0f);
         p->plant(0, 2.0f);
     },
     6, COMPARE_SILENT},
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class SearchFailure : public testing::TestWithParam<std::tuple<failure_case, int32_t>> {};

TEST_P(SearchFailure, StatusMessageAndNoResultWritten) {
    const failure_case& c = std::get<0>(GetParam());
    search_pair p(c.window, std::get<1>(GetParam()));
    c.prepare(&p);
    p.run();
    EXPECT_EQ(p.status, c.status);
    if (!c.message.empty()) {
        EXPECT_EQ(p.out, c.message);
    } else if (c.status == 2) {
        // The text of a NaN is the C library's ("nan" or "-nan").
        const std::string head = "ERROR: Original wav file is collapsed. 4450 ";
        ASSERT_EQ(p.out.compare(0, head.size(), head), 0) << p.out;
        std::string value = p.out.substr(head.size());
        EXPECT_TRUE(value == "nan \r\n" || value == "-nan \r\n") << p.out;
    } else {
        const std::string head = "ERROR: Compare wav file is collapsed. ";
        ASSERT_EQ(p.out.compare(0, head.size(), head), 0) << p.out;
        std::string value = p.out.substr(head.size());
        EXPECT_TRUE(value == "nan \r\n" || value == "-nan \r\n") << p.out;
    }
    p.expect_untouched();
    p.expect_original_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchFailure, testing::Combine(testing::ValuesIn(FAILURES), testing::Values(0, 1)),
                         [](const testing::TestParamInfo<SearchFailure::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    path_name(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------------------
// Successful searches

class SearchPath : public testing::TestWithParam<int32_t> {};

INSTANTIATE_TEST_SUITE_P(Paths, SearchPath, testing::Values(0, 1), [](const testing::TestParamInfo<int32_t>& info) {
    return std::string(path_name(info.param));
});

// A unique exact copy at twice the level, at the first and last offset of every range
// and inside long ranges: found exactly, gain 0.5 from the energy ratio, score 0. The
// first offset of a range gets its energy from a fresh sum, the others from the slide.
TEST_P(SearchPath, FindsPlantedCopyAtEveryRangeEdge) {
    for (int32_t o : {0, 19, 1020, 1219, 20, 1019, -551, -1, 1220, 8819, -4410, -552, 7, 600, -300, 5000, -2000}) {
        search_pair p(40, GetParam());
        p.fill_background(100 + static_cast<uint32_t>(o + 5000));
        p.plant(o, 2.0f);
        p.run();
        ASSERT_EQ(p.status, 0) << o;
        EXPECT_EQ(p.out, "") << o;  // no "Only ... offsets checked": all 13230 were tried
        EXPECT_EQ(p.comp.offset, o);
        EXPECT_EQ(p.comp.gain, 0.5) << o;
        EXPECT_EQ(p.comp.score, 0.0) << o;
        p.expect_original_unchanged();
    }
}

// Windows of 1..15 samples are all tail; multiples of 16 have no tail.
TEST_P(SearchPath, WindowLengthsWithAndWithoutTail) {
    for (int32_t w : {1, 2, 7, 15, 16, 17, 32, 47, 48}) {
        for (int32_t o : {1100, -3000}) {
            search_pair p(w, GetParam());
            ASSERT_EQ(p.window(), w);
            p.fill_background(7 * static_cast<uint32_t>(w));
            p.plant(o, 2.0f);
            p.run();
            ASSERT_EQ(p.status, 0) << "window " << w;
            EXPECT_EQ(p.out, "");
            EXPECT_EQ(p.comp.offset, o) << "window " << w;
            EXPECT_EQ(p.comp.gain, 0.5) << "window " << w;
            EXPECT_EQ(p.comp.score, 0.0) << "window " << w;
        }
    }
}

// Two offsets with bit-identical (zero) error: the compare region from offset a to the
// end of the window at offset b repeats with period b - a, so exactly a and b see the
// original's window. The one earlier in the schedule must win, whatever its value.
TEST_P(SearchPath, TieGoesToTheOffsetEarlierInTheSchedule) {
    struct tie {
        int32_t earlier;
        int32_t later;
    };
    const tie ties[] = {
        {19, 1020},     // range 0 before range 1
        {1100, 500},    // range 1 before range 2, although larger
        {1219, -1},     // range 1 before range 3
        {1019, -1},     // range 2 before range 3
        {-551, 1220},   // range 3 before range 4
        {8819, -552},   // range 4 before range 5
        {-551, -4410},  // -551 belongs to range 3, not 5
        {30, 40},       // increasing within a range
        {-4410, -600},
    };
    const int32_t w = 40;
    for (const tie& t : ties) {
        search_pair p(w, GetParam());
        p.fill_background(static_cast<uint32_t>(t.earlier * 31 + t.later));
        const int32_t a = std::min(t.earlier, t.later);
        const int32_t period = std::max(t.earlier, t.later) - a;
        // One period of positive values; the original's window is its start, repeated
        // when the period is shorter than the window.
        std::vector<float> base(static_cast<size_t>(period));
        uint32_t s = static_cast<uint32_t>(period);
        for (int32_t k = 0; k < period; ++k) base[k] = static_cast<float>(1 + next_random(&s) % 50);
        for (int32_t k = 0; k < w; ++k) p.x[MARGIN + k] = base[k % period];
        for (int32_t k = 0; k < w + period; ++k) p.y[MARGIN + a + k] = base[k % period];
        p.run();
        ASSERT_EQ(p.status, 0) << t.earlier << " vs " << t.later;
        EXPECT_EQ(p.comp.offset, t.earlier) << t.earlier << " vs " << t.later;
        EXPECT_EQ(p.comp.score, 0.0);
        EXPECT_EQ(p.comp.gain, 1.0);
    }
}

// A compare file equal to the original: offset 0 is tried first with Ec == Eo.
TEST_P(SearchPath, IdenticalCompareGivesOffsetZeroGainOneScoreZero) {
    search_pair p(16 * 6 + 9, GetParam());
    uint32_t s = 3;
    for (size_t k = 0; k < p.x.size() - 1; ++k) p.x[k] = static_cast<float>(next_random(&s)) / 16777216.0f - 0.5f;
    p.y = p.x;
    p.run();
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.comp.offset, 0);
    EXPECT_EQ(p.comp.gain, 1.0);
    EXPECT_EQ(p.comp.score, 0.0);
}

// The smallest error wins wherever it sits in the schedule, however close the earlier
// candidates come: near-copies (one sample off by 2) before the exact copy, which is last.
TEST_P(SearchPath, LeastErrorWinsOverEarlierNearMatches) {
    search_pair p(64 + 3, GetParam());
    p.fill_background(77);
    const int32_t exact = -552;  // last offset of the last range
    for (int32_t o : {0, 1100, 500, -200, 8000}) {
        p.plant(o, 1.0f);
        p.y[MARGIN + o + 10] += 2.0f;
    }
    p.plant(exact, 1.0f);
    p.run();
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.comp.offset, exact);
    EXPECT_EQ(p.comp.score, 0.0);
}

struct no_match_case {
    const char* name;
    int32_t window;
    bool inf_original;
};

// Every error is above 9.99e36 (constant 1e19 against -1e19), or NaN (an original window
// holding +inf makes the gain inf; zero compare samples then give inf * 0). Neither
// replaces the start value: gain 0, offset 0, score sqrt(9.99e36 / Eo).
TEST_P(SearchPath, NoErrorBelowTheStartValue) {
    const no_match_case cases[] = {{"one tail sample", 1, false},
                                   {"tail only", 13, false},
                                   {"blocks and tail", 37, false},
                                   {"blocks only", 48, false},
                                   {"nan errors", 37, true}};
    for (const no_match_case& c : cases) {
        search_pair p(c.window, GetParam());
        double eo = 0.0;
        for (size_t k = 0; k < p.x.size() - 1; ++k) {
            p.x[k] = 1e19f;
            p.y[k] = (c.inf_original && k % 2 == 0) ? 0.0f : -1e19f;
        }
        if (c.inf_original) p.x[MARGIN + 5] = std::numeric_limits<float>::infinity();
        for (int32_t i = MARGIN; i < p.n; ++i) eo += static_cast<double>(p.x[i]) * static_cast<double>(p.x[i]);
        p.run();
        ASSERT_EQ(p.status, 0) << c.name;
        EXPECT_EQ(p.out, "") << c.name;
        EXPECT_EQ(p.comp.gain, 0.0) << c.name;
        EXPECT_EQ(p.comp.offset, 0) << c.name;
        EXPECT_EQ(p.comp.score, std::sqrt(9.99e36 / eo)) << c.name;
    }
}

// Real-valued samples: the result must be exactly this arithmetic, to the bit. Gain is
// the energy ratio at the winning offset (not a least-squares fit), with the energy of a
// range's first offset summed afresh and then slid; the error uses the 64-bit gain on
// the scalar path and g32 with four-lane block sums plus a 64-bit tail otherwise. The
// original's use_sse is set the other way: only the compare's flag picks the path.
TEST_P(SearchPath, GainAndScoreFollowTheSpecifiedArithmetic) {
    const int32_t use_sse = GetParam();
    for (int32_t o : {20, 25, 1020, -4410, -4000}) {
        search_pair p(16 * 5 + 11, use_sse);
        p.orig.use_sse = !use_sse;
        uint32_t s = 900 + static_cast<uint32_t>(o + 5000);
        // Cubed, so that small values carry low-order bits and the energy sums round:
        // only then does the order of the operations show in the result.
        auto uniform = [&s]() {
            double u = next_random(&s) / 16777216.0 - 0.5;
            return static_cast<float>(4.0 * u * u * u);
        };
        for (size_t k = 0; k < p.x.size() - 1; ++k) {
            p.x[k] = uniform();
            p.y[k] = uniform();
        }
        for (int32_t i = MARGIN; i < p.n; ++i) p.y[i + o] = 2.0f * p.x[i] + 0.01f * uniform();

        const std::vector<float>& x = p.x;
        const std::vector<float>& y = p.y;
        double eo = 0.0;
        for (int32_t i = MARGIN; i < p.n; ++i) eo += static_cast<double>(x[i]) * x[i];
        int32_t first = 0, end = 0;
        for (int32_t j = 0; j < SEARCH_RANGES; ++j) {
            search_range(j, &first, &end);
            if (o >= first && o < end) break;
        }
        double ec = 0.0;
        for (int32_t i = MARGIN; i < p.n; ++i) ec += static_cast<double>(y[i + first]) * y[i + first];
        for (int32_t k = first; k < o; ++k) {
            double enter = y[p.n + k];
            double leave = y[MARGIN + k];
            ec = ec + (enter * enter - leave * leave);
        }
        const double g = std::sqrt(eo / ec);
        const float g32 = static_cast<float>(g);
        double err = 0.0;
        int32_t i = MARGIN;
        for (; i + 16 <= p.n; i += 16) {
            if (use_sse) {
                float lane[4];
                for (int k = 0; k < 4; ++k) {
                    float sum = 0.0f;
                    for (int q = 0; q < 4; ++q) {
                        float d = y[i + o + 4 * q + k] * g32 - x[i + 4 * q + k];
                        float sq = d * d;
                        sum = q == 0 ? sq : sum + sq;
                    }
                    lane[k] = sum;
                }
                err += static_cast<double>((lane[0] + lane[2]) + (lane[1] + lane[3]));
            } else {
                for (int32_t t = i; t < i + 16; ++t) {
                    double d = g * y[t + o] - static_cast<double>(x[t]);
                    err += d * d;
                }
            }
        }
        for (; i < p.n; ++i) {
            double d = g * y[i + o] - static_cast<double>(x[i]);
            err += d * d;
        }

        p.run();
        ASSERT_EQ(p.status, 0) << o;
        EXPECT_EQ(p.comp.offset, o);
        EXPECT_EQ(p.comp.gain, g) << o;
        EXPECT_NEAR(p.comp.gain, 0.5, 0.01) << o;  // the compare is about twice as loud
        EXPECT_EQ(p.comp.score, std::sqrt(err / eo)) << o;
    }
}

}  // namespace
