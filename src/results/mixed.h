#ifndef ALIGNEX_RESULTS_MIXED_H
#define ALIGNEX_RESULTS_MIXED_H

#include <cstdint>
#include <vector>

// The overall answer's model: the grades of the coded conditions of every listener and
// sample together,
//
//   y ~ condition + (1 | listener) + (1 | sample) + (1 | listener:condition)
//       + (1 | sample:condition) + (1 | listener:sample)
//
// fitted by REML as lme4 fits it (the criterion profiled over the relative covariance
// factors theta, BOBYQA from theta = 1), with condition in treatment coding (condition 0
// the reference). The means and pairs carry Satterthwaite's degrees of freedom as lmerTest
// computes them, so that their p values speak for new listeners and new samples of the same
// kind, not only for the ones heard. Any subset of cells may be missing.

struct mixed_observation {
    int32_t listener = 0;  // any ids: only equality matters
    int32_t sample = 0;
    int32_t condition = 0;  // 0 .. conditions - 1
    double y = 0;
};

// A condition's estimated marginal mean (intercept + its effect) with its 95 % interval.
struct mixed_mean {
    double estimate = 0, se = 0, df = 0, low = 0, high = 0;
};

// Condition a minus condition b (a < b), t against Student's t with Satterthwaite's df,
// two-sided p, and Holm's adjustment over every pair.
struct mixed_pair {
    int32_t a = 0, b = 0;
    double estimate = 0, se = 0, df = 0, t = 0, p = 1, p_holm = 1;
    bool differs = false;  // p_holm < 0.05
};

enum mixed_status : int32_t {
    MIXED_OK = 0,
    MIXED_BAD_INPUT = 1,          // a condition outside 0 .. conditions - 1, a grade not finite, conditions < 2
    MIXED_EMPTY_CONDITION = 2,    // a condition without a single grade
    MIXED_DEGENERATE_DESIGN = 3,  // a grouping with one level, or with as many levels as grades (lme4 refuses both)
    MIXED_NUMERICAL_FAILURE = 4,  // the optimiser or a factorisation failed
};

struct mixed_result {
    int32_t status = MIXED_OK;
    int32_t listeners = 0, samples = 0, conditions = 0, observations = 0;
    // Variances; a component on the boundary is exactly zero.
    double var_listener = 0, var_sample = 0, var_listener_condition = 0, var_sample_condition = 0,
           var_listener_sample = 0, var_residual = 0;
    // theta (sd / residual sd) of the five components in the order above.
    std::vector<double> theta;
    double reml_criterion = 0;            // -2 REML log-likelihood, as lme4's REMLcrit
    std::vector<double> fixed, fixed_se;  // intercept, then condition 1 .. conditions - 1 against 0
    std::vector<mixed_mean> means;        // one per condition
    std::vector<mixed_pair> pairs;        // (0,1), (0,2), ..., (1,2), ...
    bool converged = false;               // BOBYQA stopped on its tolerances, not on its budget
    int32_t evaluations = 0;              // of the REML criterion, all optimiser runs together
};

mixed_result fit_mixed(const std::vector<mixed_observation>& obs, int32_t conditions);

#endif
