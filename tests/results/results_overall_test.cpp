// The overall answer as alignex5-results gives it, against R: the grades that long.csv marks
// as used, of the coded conditions, fitted by lme4 through lmerTest with emmeans' means and
// Holm-adjusted pairs (tests/results/mixed_check.R), must be what analysis.json's `overall`
// says, and the summary must name the pairs that differ. The hidden reference is no condition
// of the model, and a listener screened out brings no grade to it.
#include <cstdlib>

#include "r_fit.h"
#include "results_set.h"

namespace {

namespace fs = std::filesystem;

TEST(Overall, TheModelOfTheUsedGradesIsRsAndTheSummaryNamesItsPairs) {
    if (std::system("command -v Rscript >/dev/null 2>&1") != 0) {
        if (in_ci()) FAIL() << "Rscript not found: bash tools/ensure_deps.sh installs R's lme4, lmerTest, emmeans";
        GTEST_SKIP() << "Rscript not found";
    }
    results_set set;
    set.make();
    ASSERT_FALSE(set.out.empty());
    // Six listeners who hear c128 best and a64 worst, each sample a little otherwise, and one
    // who grades the hidden reference down everywhere: screened out, not in the model.
    const std::string returned = set.root->path + "/returned";
    const char* names[] = {"Ann", "Bob", "Cy", "Dee", "Eve", "Fay"};
    for (int l = 0; l < 6; ++l) {
        std::map<std::string, std::map<std::string, graded>> g;
        for (size_t s = 0; s < set.samples.size(); ++s) {
            const int shift = static_cast<int>((l * 7 + s * 3) % 5) - 2;
            g[set.samples[s]]["a64"].tenths = 30 + shift + static_cast<int>(s);
            g[set.samples[s]]["b96"].tenths = 38 - shift + l % 3;
            g[set.samples[s]]["c128"].tenths = std::min(50, 44 + (l + static_cast<int>(s)) % 4);
            g[set.samples[s]]["hidden reference"].tenths = 50;
        }
        write_text(returned + "/" + std::to_string(l) + ".json", set.listener_results(names[l], g).dump(1));
    }
    auto zed = set.everywhere({{"a64", 40}, {"b96", 41}, {"c128", 42}, {"hidden reference", 50}});
    for (auto& s : zed) s.second["b96"].ranked = true;
    write_text(returned + "/zed.json", set.listener_results("Zed", zed).dump(1));

    const results_run r = run_results({set.out, returned});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json overall = json::parse(text_of(set.out + "/analysis/analysis.json"))["overall"];
    ASSERT_TRUE(overall["fitted"].get<bool>()) << overall.dump(1);
    EXPECT_EQ(overall["listeners"], 6);
    EXPECT_EQ(overall["samples"], 3);
    EXPECT_EQ(overall["observations"], 6 * 3 * 3);

    // long.csv's used rows of the coded conditions, as R reads them.
    std::vector<std::string> conditions;
    for (const json& m : overall["means"]) conditions.push_back(m["condition"]);
    ASSERT_EQ(conditions, (std::vector<std::string>{"a64", "b96", "c128"}));
    const std::string csv = set.root->path + "/used.csv";
    {
        std::ofstream f(csv);
        f << "listener,sample,condition,y\n";
        const auto rows = csv_rows(text_of(set.out + "/analysis/long.csv"));
        ASSERT_GT(rows.size(), 1u);
        for (size_t k = 1; k < rows.size(); ++k) {
            const auto& row = rows[k];  // listener,sample,condition,grade,used,reason
            if (row[4] != "1" || row[2] == "hidden reference") continue;
            EXPECT_NE(row[0], "Zed");
            const auto c = std::find(conditions.begin(), conditions.end(), row[2]) - conditions.begin();
            f << row[0] << ',' << row[1] << ',' << c << ',' << row[3] << '\n';
        }
    }
    r_answer expected;
    std::string problem;
    ASSERT_TRUE(fit_in_r(csv, &expected, &problem)) << problem;
    for (size_t c = 0; c < conditions.size(); ++c) {
        SCOPED_TRACE(conditions[c]);
        const json& m = overall["means"][c];
        const std::vector<double>& e = expected.means.at(static_cast<int>(c));
        EXPECT_NEAR(m["estimate"].get<double>(), e[0], 1e-6);
        EXPECT_NEAR(m["se"].get<double>(), e[1], 1e-4 * e[1]);
        EXPECT_NEAR(m["df"].get<double>(), e[2], 1e-3 * e[2]);
    }
    int differing = 0;
    for (const json& p : overall["pairs"]) {
        const auto a = std::find(conditions.begin(), conditions.end(), p["a"].get<std::string>()) - conditions.begin();
        const auto b = std::find(conditions.begin(), conditions.end(), p["b"].get<std::string>()) - conditions.begin();
        const double holm = expected.p_holm.at(std::to_string(a) + " " + std::to_string(b));
        EXPECT_NEAR(p["p_holm"].get<double>(), holm, 1e-4 * std::max(holm, 1e-3)) << p.dump();
        EXPECT_EQ(p["differs"].get<bool>(), holm < 0.05) << p.dump();
        differing += holm < 0.05 ? 1 : 0;
    }
    ASSERT_GT(differing, 0) << "the fixture is made so that c128 and a64 differ";
    EXPECT_NE(r.out.find("Overall (mixed model of 54 grades, 6 listeners, 3 samples): mean [95% interval]\n"),
              std::string::npos)
        << r.out;
    const size_t overall_at = r.out.find("Overall (mixed model");
    EXPECT_NE(r.out.find("  Differing (Holm's p < 0.05): b96 > a64 (p ", overall_at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("c128 > a64 (p ", overall_at), std::string::npos) << r.out;
}

}  // namespace
