#ifndef ALIGNEX_RESULTS_STATS_H
#define ALIGNEX_RESULTS_STATS_H

#include <cstdint>
#include <vector>

// The statistics of a listening test's grades, each from its textbook formula; the
// distributions are Boost.Math's.

// n, mean, standard deviation (n - 1 in the denominator) and the 95 % interval of the mean
// from Student's t. The deviation needs n >= 2, the interval too (has_spread false below).
struct described {
    int32_t n = 0;
    double mean = 0;
    bool has_spread = false;
    double sd = 0;
    double t = 0;  // the t quantile the interval used
    double low = 0;
    double high = 0;
};
described describe(const std::vector<double>& x);

// The quantile p (0 to 1) of `sorted` (ascending, not empty) by linear interpolation between
// order statistics: h = (n - 1) p, x[floor h] + (h - floor h) (x[floor h + 1] - x[floor h]),
// counting from 0. Hyndman and Fan's type 7, R's quantile() default.
double quantile7(const std::vector<double>& sorted, double p);

// What a boxplot draws of `x`: the quartiles by quantile7, the whiskers at the most extreme
// values within 1.5 interquartile ranges of the box (Tukey's), and the values beyond them.
// n = 0: nothing else is set.
struct box_summary {
    int32_t n = 0;
    double min = 0;
    double q1 = 0;
    double median = 0;
    double q3 = 0;
    double max = 0;
    double whisker_low = 0;
    double whisker_high = 0;
    std::vector<double> outliers;  // ascending
};
box_summary box_of(std::vector<double> x);

// Friedman's test over `grid`: one row a block, one column a condition, ranks within each
// row (ties get the mean of their ranks). The statistic with the correction for ties,
//   T = (k - 1) (sum_j R_j^2 - n^2 k (k + 1)^2 / 4) / (sum_ij r_ij^2 - n k (k + 1)^2 / 4),
// against chi-square with k - 1 degrees of freedom. Undefined (defined false) with fewer
// than two blocks or conditions, or when every block ties all its conditions.
struct friedman_result {
    bool defined = false;
    int32_t blocks = 0;
    int32_t conditions = 0;
    std::vector<double> rank_sums;
    double statistic = 0;
    int32_t df = 0;
    double p = 1;
};
friedman_result friedman(const std::vector<std::vector<double>>& grid);

// Wilcoxon's signed-rank test on paired differences: zeros dropped, the rest ranked by
// size (ties get the mean of their ranks). Exact when no difference is zero or tied and at
// most 25 remain; otherwise the normal approximation with the tie correction,
//   z = (W+ - m (m + 1) / 4) / sqrt(m (m + 1) (2 m + 1) / 24 - sum (t^3 - t) / 48),
// without continuity correction. Two-sided. With no difference left, p is 1.
enum wilcoxon_method : int32_t { WILCOXON_NONE = 0, WILCOXON_EXACT = 1, WILCOXON_NORMAL = 2 };
struct wilcoxon_result {
    int32_t pairs = 0;  // differences given
    int32_t zeros = 0;
    int32_t used = 0;  // m: differences left
    double w_plus = 0;
    double w_minus = 0;
    int32_t method = WILCOXON_NONE;
    double z = 0;  // with WILCOXON_NORMAL
    double p = 1;
};
wilcoxon_result wilcoxon_signed_rank(const std::vector<double>& differences);

// Holm's step-down adjustment of `p`, in the given order.
std::vector<double> holm(const std::vector<double>& p);

// P(X >= correct) for X binomial(total, 1/2): the one-sided p of an ABX score.
double binomial_p(int32_t correct, int32_t total);

#endif
