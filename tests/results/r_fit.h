#ifndef ALIGNEX_TESTS_RESULTS_R_FIT_H
#define ALIGNEX_TESTS_RESULTS_R_FIT_H

// The overall model's second computation in R (tests/results/mixed_check.R) as the tests
// that run alignex5-results read it: R's tightly converged fit of one CSV.
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "results_set.h"

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// R's tightly converged fit of one CSV (listener, sample, condition, y): condition index to
// its mean's estimate, SE and df, and each pair "a b" to its p_holm.
struct r_answer {
    std::map<int, std::vector<double>> means;
    std::map<std::string, double> p_holm;
};

inline bool fit_in_r(const std::string& csv, r_answer* r, std::string* problem) {
    const std::string out = csv + ".r";
    const std::string command =
        "Rscript --vanilla '" ALIGNEX_MIXED_CHECK_R "' '" + out + "' '" + csv + "' 2>'" + out + ".err'";
    if (std::system(command.c_str()) != 0) {
        *problem = "Rscript failed: " + text_of(out + ".err");
        return false;
    }
    std::istringstream in(text_of(out));
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string fit, what;
        ls >> fit >> what;
        if (fit != "tight") continue;
        if (what == "mean") {
            int c = 0;
            double e = 0, se = 0, df = 0;
            ls >> c >> e >> se >> df;
            r->means[c] = {e, se, df};
        } else if (what == "pair") {
            std::string a, b;
            double skip = 0, holm = 0;
            ls >> a >> b >> skip >> skip >> skip >> skip >> skip >> holm;
            r->p_holm[a + " " + b] = holm;
        }
    }
    return !r->means.empty();
}

#endif
