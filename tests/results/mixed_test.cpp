// The overall answer's model against a second computation: R's lme4 fits the same model by
// REML, lmerTest gives Satterthwaite's df and emmeans the means and the Holm-adjusted pairs
// (tests/results/mixed_check.R). The data sets are made here from a seeded generator, each
// a shape that real tests have: balanced, incomplete, a component that is truly zero, one
// that is nearly so, one small enough that the criterion is nearly level in it, grades piled
// up at 5.0, two codecs alone.
//
// R reports two fits of each: its default one, which is what users will check the answer
// against, and one with BOBYQA's tolerances tightened, which is at the exact optimum. Ours
// takes lme4's steps (BOBYQA from theta = 1 with lme4's tolerances) and keeps lme4's optimum
// unless a tight second run gains more than 1e-8 on it, which happens where lme4's default
// stops short (xtol_rel 1e-4 before ftol_abs 1e-8): here incomplete, zero_component,
// near_singular and small_component, by 1.2e-8 to 8.5e-7. So the reference is R's default
// fit where R's two fits are within 1e-8 of each other, the tightened one otherwise.
//
// Against the reference every number must agree to 1e-6 relative (a variance over at least
// 1e-6 of the residual's), df too (lmerTest's numerical derivatives are that good here), p
// to 1e-6; the REML criterion must be no higher than either of R's + 1e-8. Two cases are
// flat: one small component barely moves the criterion, and the last bits in which the two
// programs' criteria differ move BOBYQA's last steps along it. There the reference is met to
// 1e-4, df 1e-3, p 1e-4 (seen: 7e-5 on small_component's variance of 3.6e-5). Against the
// other fit the numbers must be within what lme4's default stopping leaves, 1e-3 (p 1e-4);
// in the flat cases it leaves more (a fifth of small_component's small variance, df 0.9 %),
// and only the criterion and the fixed effects are compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "normal_source.h"
#include "results/mixed.h"

namespace {

struct shape {
    int32_t listeners, samples;
    std::vector<double> means;  // one per condition
    double sd_listener, sd_sample, sd_lc, sd_sc, sd_ls, sd_residual;
    bool tenths;  // rounded to tenths and clipped to [1, 5]
};

// Every listener grades every condition of every sample; cells are taken out afterwards.
std::vector<mixed_observation> grades(const shape& s, uint64_t seed) {
    normal_source z(seed);
    const int32_t C = static_cast<int32_t>(s.means.size());
    std::vector<double> l(s.listeners), smp(s.samples), lc(s.listeners * C), sc(s.samples * C);
    for (double& v : l) v = s.sd_listener * z();
    for (double& v : smp) v = s.sd_sample * z();
    for (double& v : lc) v = s.sd_lc * z();
    for (double& v : sc) v = s.sd_sc * z();
    std::vector<mixed_observation> obs;
    for (int32_t i = 0; i < s.listeners; ++i) {
        for (int32_t j = 0; j < s.samples; ++j) {
            const double ls = s.sd_ls * z();
            for (int32_t c = 0; c < C; ++c) {
                double y = s.means[c] + l[i] + smp[j] + lc[i * C + c] + sc[j * C + c] + ls + s.sd_residual * z();
                if (s.tenths) y = std::min(5.0, std::max(1.0, std::round(y * 10) / 10));
                // Ids as a results file's order gives them, not 0..n-1.
                obs.push_back({100 + 7 * i, 30 + 3 * j, c, y});
            }
        }
    }
    return obs;
}

struct data_set {
    std::string name;
    std::vector<mixed_observation> obs;
    int32_t conditions;
    bool flat;  // see the top of the file: compared with R's tightened fit on the criterion alone
};

std::vector<data_set> data_sets() {
    std::vector<data_set> sets;
    // Five codecs, every component clearly there.
    const shape balanced{12, 8, {4.5, 4.1, 3.6, 3.9, 2.8}, 0.4, 0.3, 0.2, 0.15, 0.25, 0.35, true};
    sets.push_back({"balanced", grades(balanced, 11), 5, false});

    // A listener who did half the samples, another who left a cell out, one who graded two
    // codecs of a sample only, and some five per cent of the other cells missing.
    {
        const shape s{10, 6, {4.4, 3.9, 3.5, 4.0}, 0.35, 0.25, 0.2, 0.2, 0.2, 0.3, true};
        std::vector<mixed_observation> all = grades(s, 12), kept;
        normal_source pick(99);
        for (const mixed_observation& o : all) {
            const int32_t listener = (o.listener - 100) / 7, sample = (o.sample - 30) / 3;
            if (listener == 0 && sample >= 3) continue;
            if (listener == 3 && sample == 2 && o.condition == 1) continue;
            if (listener == 5 && sample == 4 && o.condition >= 2) continue;
            if (pick.uniform() < 0.05) continue;
            kept.push_back(o);
        }
        sets.push_back({"incomplete", kept, 4, false});
    }

    // sample:condition truly zero: the data's own sample x condition interaction taken out
    // exactly, so that REML puts that component on the boundary.
    {
        const shape s{8, 6, {4.0, 3.6, 3.1}, 0.3, 0.3, 0.25, 0.3, 0.2, 0.3, false};
        std::vector<mixed_observation> obs = grades(s, 13);
        const int32_t C = 3;
        std::vector<double> cell(6 * C, 0), row(6, 0), colm(C, 0);
        double all = 0;
        for (const mixed_observation& o : obs) {
            const int32_t j = (o.sample - 30) / 3;
            cell[j * C + o.condition] += o.y / 8;
            row[j] += o.y / (8 * C);
            colm[o.condition] += o.y / (8 * 6);
            all += o.y / (8 * 6 * C);
        }
        for (mixed_observation& o : obs) {
            const int32_t j = (o.sample - 30) / 3;
            o.y -= cell[j * C + o.condition] - row[j] - colm[o.condition] + all;
        }
        sets.push_back({"zero_component", obs, 3, false});
    }

    // listener:condition far smaller than the noise. Near-singular: lme4's default stops with
    // its theta at about 1e-4, the exact optimum is on the boundary.
    {
        const shape s{10, 6, {4.2, 3.8, 3.3}, 0.4, 0.3, 0.03, 0.25, 0.25, 0.45, true};
        sets.push_back({"near_singular", grades(s, 8), 3, true});
    }
    // listener:condition truly zero in the generator, estimated at about 1.6 % of the
    // residual's sd: the criterion is nearly level in it.
    {
        const shape s{10, 6, {4.2, 3.8, 3.3}, 0.4, 0.3, 0.0, 0.25, 0.25, 0.45, true};
        sets.push_back({"small_component", grades(s, 18), 3, true});
    }

    // Near-transparent codecs: grades in tenths piled up at 5.0.
    {
        const shape s{12, 8, {4.9, 4.75, 4.6}, 0.25, 0.2, 0.15, 0.1, 0.15, 0.25, true};
        sets.push_back({"ties_at_5", grades(s, 19), 3, false});
    }

    // The calibration's shape: two codecs of equal quality.
    {
        const shape s{12, 8, {4.3, 4.3}, 0.3, 0.3, 0.2, 0.2, 0.2, 0.3, true};
        sets.push_back({"two_codecs", grades(s, 23), 2, false});
    }
    return sets;
}

// One of R's fits of a case, as mixed_check.R prints it.
struct r_fit {
    std::vector<std::string> notes;
    double reml = NAN;
    std::map<std::string, double> var;
    std::vector<double> fixed, fixed_se;
    std::vector<mixed_mean> means;
    std::vector<mixed_pair> pairs;
};
struct r_case {
    r_fit fit[2];  // default, tight
};

std::string temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/mixed_test.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

bool have_rscript() { return std::system("command -v Rscript >/dev/null 2>&1") == 0; }

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

class MixedAgainstR : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sets_ = data_sets();
        if (!have_rscript()) {
            problem_ =
                "Rscript not found: install r-base-core, r-cran-lme4, r-cran-lmertest and r-cran-emmeans "
                "(bash tools/ensure_deps.sh)";
        }
    }

    // R's two fits of one data set, into results_; "" or what went wrong. One case a run:
    // ctest runs each test in a process of its own.
    static std::string run_r(const data_set& set) {
        const std::string dir = temp_dir();
        if (dir.empty()) return "cannot make a temporary folder";
        const std::string csv = dir + "/" + set.name + ".csv", out = dir + "/r.out", err = dir + "/r.err";
        {
            std::ofstream f(csv);
            f << "listener,sample,condition,y\n";
            f.precision(17);
            for (const mixed_observation& o : set.obs) {
                f << o.listener << ',' << o.sample << ',' << o.condition << ',' << o.y << '\n';
            }
        }
        const std::string command =
            "Rscript --vanilla '" ALIGNEX_MIXED_CHECK_R "' '" + out + "' '" + csv + "' 2>'" + err + "'";
        std::string problem;
        if (std::system(command.c_str()) != 0) {
            std::ifstream e(err);
            std::stringstream ss;
            ss << e.rdbuf();
            problem = "Rscript failed: " + ss.str();
        } else {
            read_r(out);
        }
        // MIXED_TEST_KEEP=1 leaves the data set and R's output for a look by hand.
        if (std::getenv("MIXED_TEST_KEEP")) {
            std::cout << "data set and R's output kept in " << dir << '\n';
        } else {
            std::remove(csv.c_str());
            std::remove(out.c_str());
            std::remove(err.c_str());
            rmdir(dir.c_str());
        }
        return problem;
    }

    static void read_r(const std::string& path) {
        std::ifstream in(path);
        std::string line, current;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string which;
            ls >> which;
            if (which == "case") {
                ls >> current;
                continue;
            }
            if (which == "end") continue;
            r_fit& f = results_[current].fit[which == "tight" ? 1 : 0];
            std::string what;
            ls >> what;
            if (what == "note") {
                std::string rest;
                std::getline(ls, rest);
                f.notes.push_back(rest);
            } else if (what == "reml") {
                ls >> f.reml;
            } else if (what == "var") {
                std::string g;
                double v;
                ls >> g >> v;
                f.var[g] = v;
            } else if (what == "fixed") {
                int i;
                double e, se;
                ls >> i >> e >> se;
                f.fixed.push_back(e);
                f.fixed_se.push_back(se);
            } else if (what == "mean") {
                int c;
                mixed_mean m;
                ls >> c >> m.estimate >> m.se >> m.df >> m.low >> m.high;
                f.means.push_back(m);
            } else if (what == "pair") {
                mixed_pair p;
                ls >> p.a >> p.b >> p.estimate >> p.se >> p.df >> p.t >> p.p >> p.p_holm;
                f.pairs.push_back(p);
            }
        }
    }

    void SetUp() override {
        if (problem_.empty()) return;
        // A machine that runs the suite for the record must have R: there it fails.
        if (in_ci()) FAIL() << problem_;
        GTEST_SKIP() << problem_;
    }

    static void check(const std::string& name);

    static std::vector<data_set> sets_;
    static std::map<std::string, r_case> results_;
    static std::string problem_;
};
std::vector<data_set> MixedAgainstR::sets_;
std::map<std::string, r_case> MixedAgainstR::results_;
std::string MixedAgainstR::problem_;

// |ours - R's| over |R's|; R's exact zero asks for ours to be exactly zero.
double relative(double ours, double theirs) {
    if (theirs == 0) return ours == 0 ? 0 : HUGE_VAL;
    return std::fabs(ours - theirs) / std::fabs(theirs);
}

// A variance against R's, over at least 1e-6 of the residual's: a component that a fit leaves
// at 1e-9 of it rather than at zero is at zero.
double relative_variance(double ours, double theirs, double residual) {
    return std::fabs(ours - theirs) / std::max(std::fabs(theirs), 1e-6 * residual);
}

struct deviations {
    double fixed = 0, fixed_se = 0, var = 0, mean = 0, mean_se = 0, mean_ci = 0, df = 0, t = 0, p = 0;
};

deviations compare(const mixed_result& r, const r_fit& f) {
    deviations d;
    for (size_t i = 0; i < f.fixed.size() && i < r.fixed.size(); ++i) {
        d.fixed = std::max(d.fixed, relative(r.fixed[i], f.fixed[i]));
        d.fixed_se = std::max(d.fixed_se, relative(r.fixed_se[i], f.fixed_se[i]));
    }
    const std::pair<const char*, double> vars[] = {{"listener", r.var_listener},
                                                   {"sample", r.var_sample},
                                                   {"listener:condition", r.var_listener_condition},
                                                   {"sample:condition", r.var_sample_condition},
                                                   {"listener:sample", r.var_listener_sample},
                                                   {"residual", r.var_residual}};
    const auto residual = f.var.find("residual");
    for (const auto& v : vars) {
        const auto it = f.var.find(v.first);
        d.var = std::max(d.var, it == f.var.end() || residual == f.var.end()
                                    ? HUGE_VAL
                                    : relative_variance(v.second, it->second, residual->second));
    }
    for (size_t c = 0; c < f.means.size() && c < r.means.size(); ++c) {
        d.mean = std::max(d.mean, relative(r.means[c].estimate, f.means[c].estimate));
        d.mean_se = std::max(d.mean_se, relative(r.means[c].se, f.means[c].se));
        d.mean_ci =
            std::max({d.mean_ci, relative(r.means[c].low, f.means[c].low), relative(r.means[c].high, f.means[c].high)});
        d.df = std::max(d.df, relative(r.means[c].df, f.means[c].df));
    }
    for (size_t i = 0; i < f.pairs.size() && i < r.pairs.size(); ++i) {
        d.mean = std::max(d.mean, relative(r.pairs[i].estimate, f.pairs[i].estimate));
        d.mean_se = std::max(d.mean_se, relative(r.pairs[i].se, f.pairs[i].se));
        d.df = std::max(d.df, relative(r.pairs[i].df, f.pairs[i].df));
        d.t = std::max(d.t, relative(r.pairs[i].t, f.pairs[i].t));
        d.p = std::max({d.p, std::fabs(r.pairs[i].p - f.pairs[i].p), std::fabs(r.pairs[i].p_holm - f.pairs[i].p_holm)});
    }
    return d;
}

void MixedAgainstR::check(const std::string& name) {
    const data_set* set = nullptr;
    for (const data_set& s : sets_) {
        if (s.name == name) set = &s;
    }
    ASSERT_NE(set, nullptr);
    const std::string problem = run_r(*set);
    ASSERT_EQ(problem, "");
    ASSERT_EQ(results_.count(name), 1u) << "R printed nothing for " << name;
    const r_case& rc = results_.at(name);

    const auto start = std::chrono::steady_clock::now();
    const mixed_result r = fit_mixed(set->obs, set->conditions);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, MIXED_OK);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.observations, static_cast<int32_t>(set->obs.size()));
    EXPECT_EQ(r.conditions, set->conditions);
    const int32_t C = set->conditions;
    ASSERT_EQ(r.fixed.size(), static_cast<size_t>(C));
    ASSERT_EQ(r.means.size(), static_cast<size_t>(C));
    ASSERT_EQ(r.pairs.size(), static_cast<size_t>(C * (C - 1) / 2));

    // lme4's own optimum unless its default stopping left it more than 1e-8 above the exact one.
    const bool lme4_short = rc.fit[0].reml - rc.fit[1].reml > 1e-8;
    const int reference = lme4_short ? 1 : 0;
    for (int which = 0; which < 2; ++which) {
        const r_fit& f = rc.fit[which];
        const char* label = which == 1 ? "R tight" : "R default";
        ASSERT_EQ(f.fixed.size(), static_cast<size_t>(C)) << label;
        ASSERT_EQ(f.means.size(), static_cast<size_t>(C)) << label;
        ASSERT_EQ(f.pairs.size(), r.pairs.size()) << label;
        ASSERT_EQ(f.var.size(), 6u) << label;
        for (size_t i = 0; i < r.pairs.size(); ++i) {
            ASSERT_EQ(r.pairs[i].a, f.pairs[i].a);
            ASSERT_EQ(r.pairs[i].b, f.pairs[i].b);
        }
        const deviations d = compare(r, f);
        std::cout << name << " against " << label << (which == reference ? " (the reference)" : "") << ": REML "
                  << r.reml_criterion - f.reml << " (ours - R's); max relative deviation: fixed " << d.fixed
                  << ", fixed SE " << d.fixed_se << ", variances " << d.var << ", means and pairs " << d.mean
                  << ", their SE " << d.mean_se << ", interval " << d.mean_ci << ", df " << d.df << ", t " << d.t
                  << "; p absolute " << d.p << '\n';
        for (const std::string& n : f.notes) std::cout << "  lme4/lmerTest (" << label << "):" << n << '\n';
        // At least as good an optimum as either of R's.
        EXPECT_LE(r.reml_criterion, f.reml + 1e-8) << label;
        EXPECT_LE(d.fixed, 1e-6) << label;
        double tol, df_tol, p_tol;
        if (which == reference) {
            tol = set->flat ? 1e-4 : 1e-6;
            df_tol = set->flat ? 1e-3 : 1e-6;
            p_tol = set->flat ? 1e-4 : 1e-6;
        } else if (!set->flat) {
            // The other fit: apart from ours by what lme4's default stopping leaves.
            tol = df_tol = 1e-3;
            p_tol = 1e-4;
        } else {
            continue;
        }
        EXPECT_LE(d.fixed_se, tol) << label;
        EXPECT_LE(d.var, tol) << label;
        EXPECT_LE(d.mean, tol) << label;
        EXPECT_LE(d.mean_se, tol) << label;
        EXPECT_LE(d.mean_ci, tol) << label;
        EXPECT_LE(d.df, df_tol) << label;
        EXPECT_LE(d.t, tol) << label;
        EXPECT_LE(d.p, p_tol) << label;
    }
    // lme4's answer kept exactly when it is within 1e-8 of the optimum.
    EXPECT_EQ(r.reml_criterion < rc.fit[0].reml - 1e-9, lme4_short);
    // On the boundary wherever lme4 is.
    const double ours_var[] = {r.var_listener, r.var_sample, r.var_listener_condition, r.var_sample_condition,
                               r.var_listener_sample};
    const char* groups[] = {"listener", "sample", "listener:condition", "sample:condition", "listener:sample"};
    for (int k = 0; k < 5; ++k) {
        if (rc.fit[0].var.at(groups[k]) == 0) {
            EXPECT_EQ(ours_var[k], 0.0) << groups[k];
        }
    }
    for (size_t i = 0; i < r.pairs.size(); ++i) EXPECT_EQ(r.pairs[i].differs, r.pairs[i].p_holm < 0.05);
    std::cout << name << ": " << set->obs.size() << " grades fitted in " << seconds << " s, " << r.evaluations
              << " evaluations of the criterion\n";
}

TEST_F(MixedAgainstR, Balanced) { check("balanced"); }
TEST_F(MixedAgainstR, Incomplete) { check("incomplete"); }
TEST_F(MixedAgainstR, ComponentTrulyZero) {
    check("zero_component");
    // The case is only what it says if the component is on the boundary.
    EXPECT_EQ(results_.at("zero_component").fit[0].var.at("sample:condition"), 0.0);
}
TEST_F(MixedAgainstR, NearSingular) {
    check("near_singular");
    const r_fit& f = results_.at("near_singular").fit[0];
    EXPECT_GT(f.var.at("listener:condition"), 0.0);
    EXPECT_LT(f.var.at("listener:condition"), 1e-6 * f.var.at("residual"));
}
TEST_F(MixedAgainstR, SmallComponent) {
    check("small_component");
    const r_fit& f = results_.at("small_component").fit[0];
    EXPECT_GT(f.var.at("listener:condition"), 1e-5 * f.var.at("residual"));
    EXPECT_LT(f.var.at("listener:condition"), 1e-3 * f.var.at("residual"));
}
TEST_F(MixedAgainstR, TiesAtFive) {
    const data_set& s =
        *std::find_if(sets_.begin(), sets_.end(), [](const data_set& d) { return d.name == "ties_at_5"; });
    int32_t at_five = 0;
    for (const mixed_observation& o : s.obs) at_five += o.y == 5.0;
    EXPECT_GT(at_five, static_cast<int32_t>(s.obs.size()) / 4);
    check("ties_at_5");
}
TEST_F(MixedAgainstR, TwoCodecs) { check("two_codecs"); }

// What needs no second computation: refusals, and that ids and row order do not matter.
TEST(Mixed, RefusesWhatCannotBeFitted) {
    std::vector<mixed_observation> obs = grades({4, 3, {4.0, 3.5}, 0.3, 0.3, 0.2, 0.2, 0.2, 0.3, true}, 5);
    EXPECT_EQ(fit_mixed(obs, 1).status, MIXED_BAD_INPUT);
    EXPECT_EQ(fit_mixed(obs, 3).status, MIXED_EMPTY_CONDITION);
    std::vector<mixed_observation> bad = obs;
    bad[3].condition = 2;
    EXPECT_EQ(fit_mixed(bad, 2).status, MIXED_BAD_INPUT);
    bad = obs;
    bad[5].y = NAN;
    EXPECT_EQ(fit_mixed(bad, 2).status, MIXED_BAD_INPUT);
    std::vector<mixed_observation> one_listener;
    for (const mixed_observation& o : obs) {
        if (o.listener == obs[0].listener) one_listener.push_back(o);
    }
    EXPECT_EQ(fit_mixed(one_listener, 2).status, MIXED_DEGENERATE_DESIGN);
    EXPECT_EQ(fit_mixed({}, 2).status, MIXED_EMPTY_CONDITION);
    EXPECT_EQ(fit_mixed(obs, 2).status, MIXED_OK);
}

TEST(Mixed, IdsAndRowOrderDoNotMatter) {
    const std::vector<mixed_observation> obs = grades({6, 5, {4.2, 3.7, 3.9}, 0.3, 0.3, 0.2, 0.2, 0.2, 0.3, true}, 7);
    std::vector<mixed_observation> other(obs.rbegin(), obs.rend());
    for (mixed_observation& o : other) {
        o.listener = -5 * o.listener;
        o.sample = 1000 - o.sample;
    }
    const mixed_result a = fit_mixed(obs, 3), b = fit_mixed(other, 3);
    ASSERT_EQ(a.status, MIXED_OK);
    ASSERT_EQ(b.status, MIXED_OK);
    EXPECT_NEAR(a.reml_criterion, b.reml_criterion, 1e-8);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a.fixed[j], b.fixed[j], 1e-6);
    EXPECT_NEAR(a.var_residual, b.var_residual, 1e-6);
    for (size_t i = 0; i < a.pairs.size(); ++i) EXPECT_NEAR(a.pairs[i].df, b.pairs[i].df, 1e-3 * a.pairs[i].df);
}

}  // namespace
