// The statistics against numbers found another way: a few lines of Python with the
// textbook form of each formula (Friedman's tie correction as the divisor
// 1 - sum(t^3 - t) / (n (k^3 - k)), chi-square and normal tails from erfc and exp, the exact
// Wilcoxon distribution by listing every sign pattern), Student's t from the published
// tables, binomial tails as exact fractions, Holm's adjustment by hand; the post-screening's
// one-sided t test from scipy (1.10: scipy.stats.ttest_1samp(d, 0, alternative='less')).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "results/analysis.h"
#include "results/stats.h"

namespace {

TEST(Describe, MeanSpreadAndTheStudentInterval) {
    struct example {
        std::vector<double> x;
        double mean, sd, t;  // t: the tables' t(0.975, n - 1)
    };
    const example examples[] = {
        {{4.0, 4.2, 4.4, 4.6, 4.8}, 4.4, 0.31622776601683794, 2.7764451051977987},
        {{3.0, 5.0}, 4.0, 1.4142135623730951, 12.706204736174707},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5, 3.0276503540974917, 2.2621571627409915},
    };
    for (const example& e : examples) {
        const described d = describe(e.x);
        ASSERT_TRUE(d.has_spread);
        EXPECT_EQ(d.n, static_cast<int32_t>(e.x.size()));
        EXPECT_NEAR(d.mean, e.mean, 1e-12);
        EXPECT_NEAR(d.sd, e.sd, 1e-12);
        EXPECT_NEAR(d.t, e.t, 1e-9);
        const double half = e.t * e.sd / std::sqrt(static_cast<double>(e.x.size()));
        EXPECT_NEAR(d.low, e.mean - half, 1e-9);
        EXPECT_NEAR(d.high, e.mean + half, 1e-9);
    }
    // {4.0 ... 4.8}: 4.4 -+ 0.392648632295513.
    const described d = describe(examples[0].x);
    EXPECT_NEAR(d.low, 4.007351367704488, 1e-9);
    EXPECT_NEAR(d.high, 4.792648632295513, 1e-9);
    // One value has a mean, no spread.
    const described one = describe({3.5});
    EXPECT_EQ(one.n, 1);
    EXPECT_EQ(one.mean, 3.5);
    EXPECT_FALSE(one.has_spread);
}

TEST(Friedman, WithAndWithoutTies) {
    struct example {
        std::vector<std::vector<double>> grid;
        std::vector<double> rank_sums;
        double statistic;
        int32_t df;
        double p;
    };
    const example examples[] = {
        // No ties: 12 / (n k (k + 1)) sum R^2 - 3 n (k + 1) = 52.5 - 48; p = exp(-4.5 / 2).
        {{{3.0, 4.0, 5.0}, {2.5, 4.5, 3.5}, {2.0, 3.0, 4.0}, {3.1, 2.9, 4.8}}, {5, 8, 11}, 4.5, 2, 0.10539922456186433},
        // Ties in four of five blocks.
        {{{5.0, 5.0, 4.0, 3.0}, {4.5, 4.0, 4.0, 2.0}, {5.0, 4.2, 3.9, 3.9}, {4.8, 4.8, 4.8, 4.0}, {3.0, 4.0, 2.0, 1.0}},
         {17.5, 16.0, 11.0, 5.5},
         12.348837209302314,
         3,
         0.006278899294941669},
    };
    for (const example& e : examples) {
        const friedman_result f = friedman(e.grid);
        ASSERT_TRUE(f.defined);
        EXPECT_EQ(f.rank_sums, e.rank_sums);
        EXPECT_NEAR(f.statistic, e.statistic, 1e-10);
        EXPECT_EQ(f.df, e.df);
        EXPECT_NEAR(f.p, e.p, 1e-12);
    }
    // Every block ties all its conditions: nothing to rank.
    EXPECT_FALSE(friedman({{4, 4, 4}, {3, 3, 3}}).defined);
    EXPECT_FALSE(friedman({{4, 3, 2}}).defined);
}

TEST(Wilcoxon, ExactNormalZerosAndTies) {
    struct example {
        std::vector<double> d;
        int32_t method;
        int32_t used;
        double w_plus, w_minus, z, p;
    };
    const example examples[] = {
        // Exact: eight sizes, none tied, none zero; 14 of the 256 sign patterns give W+ <= 6.
        {{12, -3, 5, 20, 8, -11, 15, 9}, WILCOXON_EXACT, 8, 30, 6, 0, 0.109375},
        {{-1, -2, -3, -4, -5, 6}, WILCOXON_EXACT, 6, 6, 15, 0, 0.4375},
        // Two zeros dropped, two groups of ties: normal with the tie correction.
        {{0, 5, 5, -5, 10, 10, -20, 30, 0, 15}, WILCOXON_NORMAL, 8, 27, 9, 1.2680459166174245, 0.20478155362589479},
        // The pairs of the signed-rank test's common worked example (sum of signed ranks 9).
        {{15, -7, 5, 20, 0, -9, 17, -12, 5, -10}, WILCOXON_NORMAL, 9, 27, 18, 0.533582250055877, 0.5936305914425295},
        // Thirty differences, none tied: beyond the exact table's 25.
        {{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
         WILCOXON_NORMAL,
         30,
         465,
         0,
         4.782138900012879,
         1.7343976283205824e-06},
    };
    for (const example& e : examples) {
        const wilcoxon_result w = wilcoxon_signed_rank(e.d);
        EXPECT_EQ(w.method, e.method);
        EXPECT_EQ(w.used, e.used);
        EXPECT_EQ(w.zeros, static_cast<int32_t>(e.d.size()) - e.used);
        EXPECT_EQ(w.w_plus, e.w_plus);
        EXPECT_EQ(w.w_minus, e.w_minus);
        if (e.method == WILCOXON_NORMAL) {
            EXPECT_NEAR(w.z, e.z, 1e-12);
        }
        EXPECT_NEAR(w.p, e.p, 1e-12 + 1e-9 * e.p);
    }
    const wilcoxon_result none = wilcoxon_signed_rank({0, 0, 0});
    EXPECT_EQ(none.method, WILCOXON_NONE);
    EXPECT_EQ(none.p, 1);
}

// The exact distribution against a listing of all 2^m sign patterns, for every W+ of m = 10.
TEST(Wilcoxon, ExactTailIsTheCountOfSignPatterns) {
    const int m = 10;
    for (int pattern = 0; pattern < (1 << m); pattern += 37) {
        std::vector<double> d;
        int w = 0;
        for (int r = 1; r <= m; ++r) {
            const bool up = (pattern >> (r - 1)) & 1;
            d.push_back(up ? r : -r);
            w += up ? r : 0;
        }
        const int smaller = std::min(w, m * (m + 1) / 2 - w);
        int as_far = 0;
        for (int other = 0; other < (1 << m); ++other) {
            int s = 0;
            for (int r = 1; r <= m; ++r) s += ((other >> (r - 1)) & 1) ? r : 0;
            as_far += s <= smaller ? 1 : 0;
        }
        const wilcoxon_result got = wilcoxon_signed_rank(d);
        ASSERT_EQ(got.method, WILCOXON_EXACT);
        EXPECT_DOUBLE_EQ(got.p, std::min(1.0, 2.0 * as_far / (1 << m))) << "W+ " << w;
    }
}

TEST(Holm, StepDownAdjustment) {
    struct example {
        std::vector<double> p, adjusted;
    };
    const example examples[] = {
        // Sorted 0.005, 0.01, 0.03, 0.04 times 4, 3, 2, 1: 0.02, 0.03, 0.06, then 0.04 raised to 0.06.
        {{0.01, 0.04, 0.03, 0.005}, {0.03, 0.06, 0.06, 0.02}},
        {{0.5, 0.001}, {0.5, 0.002}},
        {{0.6, 0.7}, {1, 1}},
        {{0.02}, {0.02}},
    };
    for (const example& e : examples) {
        const std::vector<double> got = holm(e.p);
        ASSERT_EQ(got.size(), e.adjusted.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], e.adjusted[i], 1e-15) << i;
    }
}

TEST(Binomial, OneSidedAbxP) {
    struct example {
        int32_t correct, total;
        double p;
    };
    const example examples[] = {
        {9, 10, 11.0 / 1024},         // C(10,9) + C(10,10) = 11
        {12, 15, 576.0 / 32768},      // 455 + 105 + 15 + 1
        {15, 20, 21700.0 / 1048576},  // 15504 + 4845 + 1140 + 190 + 20 + 1
        {12, 16, 2517.0 / 65536},     // 1820 + 560 + 120 + 16 + 1
        {8, 16, 39203.0 / 65536},     // half the trials right
        {0, 10, 1},
        {10, 10, 1.0 / 1024},
    };
    for (const example& e : examples) EXPECT_NEAR(binomial_p(e.correct, e.total), e.p, 1e-15) << e.correct;
}

TEST(PostScreening, OneSidedTTestBelowZero) {
    struct example {
        std::vector<double> d;
        double t, p;
        bool below;  // at 0.05
    };
    const example examples[] = {
        {{-0.3, 0.1, -0.5, -0.2, 0.0, -0.4}, -2.2909489747632845, 0.035282817674419945, true},
        {{0.2, -0.1, 0.3}, 1.1094003924504583, 0.8086066999241838, false},
        // Two differences: one degree of freedom, a wide tail.
        {{-1.2, -0.8}, -5.000000000000001, 0.06283295818900116, false},
    };
    for (const example& e : examples) {
        const difference_test t = one_sided_below_zero(e.d, 0.05);
        ASSERT_TRUE(t.defined);
        ASSERT_TRUE(t.has_t);
        EXPECT_EQ(t.n, static_cast<int32_t>(e.d.size()));
        EXPECT_EQ(t.df, t.n - 1);
        EXPECT_NEAR(t.t, e.t, 1e-12);
        EXPECT_NEAR(t.p, e.p, 1e-12);
        EXPECT_EQ(t.below_zero, e.below);
    }
    // At another level the same p decides otherwise.
    EXPECT_TRUE(one_sided_below_zero({-1.2, -0.8}, 0.1).below_zero);
    // One difference tests nothing; differences all the same have no spread: below zero, or not.
    EXPECT_FALSE(one_sided_below_zero({-2.0}, 0.05).defined);
    const difference_test same = one_sided_below_zero({-0.5, -0.5, -0.5}, 0.05);
    EXPECT_TRUE(same.defined);
    EXPECT_FALSE(same.has_t);
    EXPECT_EQ(same.p, 0);
    EXPECT_TRUE(same.below_zero);
    const difference_test none = one_sided_below_zero({0, 0, 0, 0}, 0.05);
    EXPECT_EQ(none.p, 1);
    EXPECT_FALSE(none.below_zero);
}

// Quartiles by linear interpolation (type 7) and Tukey's whiskers, worked by hand: sorted
// 20 35 41 44 48 52 60 95, n = 8. q1: h = 7 * 0.25 = 1.75, 35 + 0.75 * (41 - 35) = 39.5;
// median: h = 3.5, 44 + 0.5 * 4 = 46; q3: h = 5.25, 52 + 0.25 * 8 = 54. IQR 14.5, fences
// 39.5 - 21.75 = 17.75 and 54 + 21.75 = 75.75: 95 lies beyond, the whiskers end at 20 and 60.
// R's quantile(x, type = 7) gives 39.5, 46, 54 too.
TEST(BoxSummary, Type7QuartilesAndTukeyWhiskers) {
    struct box_case {
        const char* what;
        std::vector<double> x;
        double q1, median, q3, low, high;
        std::vector<double> outliers;
    };
    const std::vector<box_case> cases = {
        {"eight scores, one far out", {35, 20, 48, 52, 60, 41, 95, 44}, 39.5, 46, 54, 20, 60, {95}},
        {"two scores", {72, 70}, 70.5, 71, 71.5, 70, 72, {}},
        {"one score", {88}, 88, 88, 88, 88, 88, {}},
        {"outliers on both sides", {0, 50, 51, 52, 53, 100}, 50.25, 51.5, 52.75, 50, 53, {0, 100}},
    };
    for (const box_case& c : cases) {
        SCOPED_TRACE(c.what);
        const box_summary b = box_of(c.x);
        EXPECT_EQ(b.n, static_cast<int32_t>(c.x.size()));
        EXPECT_DOUBLE_EQ(b.q1, c.q1);
        EXPECT_DOUBLE_EQ(b.median, c.median);
        EXPECT_DOUBLE_EQ(b.q3, c.q3);
        EXPECT_DOUBLE_EQ(b.whisker_low, c.low);
        EXPECT_DOUBLE_EQ(b.whisker_high, c.high);
        EXPECT_EQ(b.outliers, c.outliers);
        EXPECT_DOUBLE_EQ(b.min, *std::min_element(c.x.begin(), c.x.end()));
        EXPECT_DOUBLE_EQ(b.max, *std::max_element(c.x.begin(), c.x.end()));
    }
    EXPECT_EQ(box_of({}).n, 0);
}

}  // namespace
