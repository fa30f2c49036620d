/*
 * Turns lists of grades into summary figures and p-values, with Boost.Math supplying the
 * distribution tails and quantiles. Nothing is kept between calls: a result depends on the
 * arguments alone. The Friedman and Wilcoxon tests both rest on one ranking helper, which also
 * returns the tie term that the Wilcoxon variance needs, and the boxplot takes its quartiles from
 * the quantile function. Input too small for a statistic returns early, leaving the defaults of
 * the result struct, so callers read its flags and counts before its numbers.
 */
#include "results/stats.h"

#include <algorithm>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <numeric>

namespace {

// Ranks 1..n of `v`, ties given the mean of the ranks they share; `ties` gets sum(t^3 - t)
// over the groups of equal values.
std::vector<double> ranks(const std::vector<double>& v, double* ties) {
    // Positions are sorted instead of values, so that ranks can be written back in input order.
    // For {3, 1, 3} the order is 1, 0, 2, the ranks are {2.5, 1, 2.5} and ties is 2^3 - 2 = 6.
    std::vector<size_t> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    std::vector<double> r(v.size());
    *ties = 0;
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
        const double shared = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2;
        for (size_t k = i; k <= j; ++k) r[order[k]] = shared;
        const double t = static_cast<double>(j - i + 1);
        *ties += t * t * t - t;
        i = j + 1;
    }
    return r;
}

}  // namespace

double quantile7(const std::vector<double>& sorted, double p) {
    // An empty vector would wrap size() - 1 round to a huge number. For {1, 2, 4, 8} and p = 0.25,
    // h is 0.75 and the result 1.75.
    const double h = static_cast<double>(sorted.size() - 1) * p;
    const size_t below = static_cast<size_t>(std::floor(h));
    // With p = 1 or a single value there is no upper neighbour to interpolate towards.
    if (below + 1 >= sorted.size()) return sorted.back();
    return sorted[below] + (h - static_cast<double>(below)) * (sorted[below + 1] - sorted[below]);
}

box_summary box_of(std::vector<double> x) {
    box_summary b;
    b.n = static_cast<int32_t>(x.size());
    if (x.empty()) return b;
    std::sort(x.begin(), x.end());
    b.min = x.front();
    b.max = x.back();
    b.q1 = quantile7(x, 0.25);
    b.median = quantile7(x, 0.5);
    b.q3 = quantile7(x, 0.75);
    const double reach = 1.5 * (b.q3 - b.q1);
    // Starting at the quartiles keeps a whisker from ending inside the box. {0, 0, 0, 10} has q3 =
    // 2.5 and 10 as an outlier, so the upper whisker stays at 2.5 though the largest value kept is
    // 0.
    b.whisker_low = b.q1;
    b.whisker_high = b.q3;
    for (double v : x) {
        if (v < b.q1 - reach || v > b.q3 + reach) {
            b.outliers.push_back(v);
            continue;
        }
        b.whisker_low = std::min(b.whisker_low, v);
        b.whisker_high = std::max(b.whisker_high, v);
    }
    return b;
}

described describe(const std::vector<double>& x) {
    described d;
    d.n = static_cast<int32_t>(x.size());
    if (x.empty()) return d;
    double sum = 0;
    for (double v : x) sum += v;
    d.mean = sum / d.n;
    if (d.n < 2) return d;
    double squares = 0;
    for (double v : x) squares += (v - d.mean) * (v - d.mean);
    d.sd = std::sqrt(squares / (d.n - 1));
    // 0.975 leaves 2.5 % in each tail. {1, 2, 3} has mean 2, sd 1 and t about 4.30, giving roughly
    // -0.48 to 4.48.
    d.t = boost::math::quantile(boost::math::students_t(d.n - 1), 0.975);
    const double half = d.t * d.sd / std::sqrt(static_cast<double>(d.n));
    d.low = d.mean - half;
    d.high = d.mean + half;
    d.has_spread = true;
    return d;
}

friedman_result friedman(const std::vector<std::vector<double>>& grid) {
    friedman_result f;
    f.blocks = static_cast<int32_t>(grid.size());
    f.conditions = grid.empty() ? 0 : static_cast<int32_t>(grid[0].size());
    // Sized from the first row, so the other rows must have the same length.
    f.rank_sums.assign(f.conditions, 0);
    if (f.blocks < 2 || f.conditions < 2) return f;
    const double n = f.blocks;
    const double k = f.conditions;
    double squares = 0;  // sum of r_ij^2
    for (const std::vector<double>& row : grid) {
        double ties = 0;
        const std::vector<double> r = ranks(row, &ties);
        for (size_t j = 0; j < r.size(); ++j) {
            f.rank_sums[j] += r[j];
            squares += r[j] * r[j];
        }
    }
    // The sum of squared ranks if each were the mean rank (k + 1) / 2. Two blocks both ranked 1,
    // 2, 3 give centre 24, squares 28 and sum_sq 56, so the statistic is 2 (56 - 48) / 4 = 4.
    const double centre = n * k * (k + 1) * (k + 1) / 4;
    double sum_sq = 0;
    for (double r : f.rank_sums) sum_sq += r * r;
    const double denominator = squares - centre;
    if (!(denominator > 0)) return f;
    f.statistic = (k - 1) * (sum_sq - n * centre) / denominator;
    if (f.statistic < 0) f.statistic = 0;  // rounding, when every rank sum is the mean
    f.df = f.conditions - 1;
    f.p = boost::math::cdf(boost::math::complement(boost::math::chi_squared(f.df), f.statistic));
    f.defined = true;
    return f;
}

wilcoxon_result wilcoxon_signed_rank(const std::vector<double>& differences) {
    wilcoxon_result w;
    w.pairs = static_cast<int32_t>(differences.size());
    std::vector<double> sizes;
    std::vector<bool> positive;
    for (double d : differences) {
        if (d == 0) {
            ++w.zeros;
            continue;
        }
        sizes.push_back(std::fabs(d));
        positive.push_back(d > 0);
    }
    w.used = static_cast<int32_t>(sizes.size());
    if (w.used == 0) return w;
    double ties = 0;
    const std::vector<double> r = ranks(sizes, &ties);
    for (size_t i = 0; i < r.size(); ++i) (positive[i] ? w.w_plus : w.w_minus) += r[i];
    const double m = w.used;
    if (w.zeros == 0 && ties == 0 && w.used <= 25) {
        // Under no difference each of the 2^m sign patterns is as likely: count the
        // patterns by the sum of their positive ranks, 1..m.
        const int32_t top = w.used * (w.used + 1) / 2;
        std::vector<double> ways(top + 1, 0);
        ways[0] = 1;
        for (int32_t rank = 1; rank <= w.used; ++rank) {
            // Going downwards uses each rank at most once per pattern; upwards, ways[s - rank]
            // would already include it.
            for (int32_t s = top; s >= rank; --s) ways[s] += ways[s - rank];
        }
        // W+ and W- are whole numbers here; the smaller one's lower tail, doubled.
        const int32_t smaller = static_cast<int32_t>(std::min(w.w_plus, w.w_minus));
        double tail = 0;
        for (int32_t s = 0; s <= smaller; ++s) tail += ways[s];
        // Differences {3, -1, 2} give W- = 1, a tail of 2 patterns and p = 4 / 8. The cap matters
        // when W+ and W- are equal, as both tails then count the middle sum.
        w.p = std::min(1.0, 2 * tail / std::ldexp(1.0, w.used));
        w.method = WILCOXON_EXACT;
        return w;
    }
    const double variance = m * (m + 1) * (2 * m + 1) / 24 - ties / 48;
    w.method = WILCOXON_NORMAL;
    if (!(variance > 0)) return w;
    w.z = (w.w_plus - m * (m + 1) / 4) / std::sqrt(variance);
    w.p = std::min(1.0, 2 * boost::math::cdf(boost::math::complement(boost::math::normal(), std::fabs(w.z))));
    return w;
}

std::vector<double> holm(const std::vector<double>& p) {
    const size_t m = p.size();
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
    std::vector<double> adjusted(m);
    double running = 0;
    for (size_t i = 0; i < m; ++i) {
        // The running maximum keeps adjusted values in the order of the raw ones: {0.01, 0.04,
        // 0.03} becomes {0.03, 0.06, 0.06}.
        running = std::max(running, std::min(1.0, static_cast<double>(m - i) * p[order[i]]));
        adjusted[order[i]] = running;
    }
    return adjusted;
}

double binomial_p(int32_t correct, int32_t total) {
    if (total <= 0 || correct <= 0) return 1;
    if (correct > total) return 0;
    // The complement is strictly above its argument, hence correct - 1. 9 of 10 gives 11 / 1024.
    return boost::math::cdf(boost::math::complement(boost::math::binomial(total, 0.5), correct - 1));
}
