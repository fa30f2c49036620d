// The family of the tests in a set with a hidden reference: Friedman's test and the pairs
// with Holm's adjustment are over the coded conditions alone, the hidden reference shown
// beside them; each pair is named the higher mean first, and its W+, W- and z are of that
// one minus the other, on stdout, in analysis.json and on the page. The numbers are scipy's
// (1.10, on the same grades in tenths: scipy.stats.friedmanchisquare over the coded columns;
// scipy.stats.wilcoxon with zero_method='wilcox', correction=False and method 'exact' where no
// difference is zero or tied, else 'approx'); Holm's adjustment of its p values by hand.
#include "results_set.h"

namespace {

namespace fs = std::filesystem;

// a64, b96, c128 of each listener in each sample; the hidden reference at 5.0 throughout.
const std::map<std::string, std::map<std::string, std::vector<int32_t>>> GRADES = {
    {"song1", {{"Ann", {30, 40, 45}}, {"Bob", {25, 38, 47}}, {"Cy", {35, 35, 42}}, {"Dee", {28, 44, 41}}}},
    {"song2", {{"Ann", {32, 41, 48}}, {"Bob", {27, 36, 50}}, {"Cy", {30, 30, 45}}, {"Dee", {35, 33, 44}}}},
    {"song3", {{"Ann", {29, 39, 46}}, {"Bob", {31, 37, 43}}, {"Cy", {33, 40, 40}}, {"Dee", {26, 42, 49}}}},
};

class Family : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        set_ = new results_set();
        set_->make();
        for (const char* who : {"Ann", "Bob", "Cy", "Dee"}) {
            std::map<std::string, std::map<std::string, graded>> g;
            for (const auto& s : GRADES) {
                const std::vector<int32_t>& t = s.second.at(who);
                g[s.first]["a64"].tenths = t[0];
                g[s.first]["b96"].tenths = t[1];
                g[s.first]["c128"].tenths = t[2];
                g[s.first]["hidden reference"].tenths = 50;
            }
            write_text(returned() + "/" + who + ".json", set_->listener_results(who, g).dump(1));
        }
        run_ = new results_run(run_results({set_->out, returned()}));
    }
    static void TearDownTestSuite() {
        delete set_;
        delete run_;
        set_ = nullptr;
        run_ = nullptr;
    }
    static std::string returned() { return set_->root->path + "/returned"; }
    static json analysis_json() { return json::parse(text_of(set_->out + "/analysis/analysis.json")); }

    static results_set* set_;
    static results_run* run_;
};

results_set* Family::set_ = nullptr;
results_run* Family::run_ = nullptr;

struct expected_pair {
    const char* higher;
    const char* lower;
    const char* method;
    double w_plus, w_minus, z, p, p_holm;
};

void expect_pairs(const json& pairs, const std::vector<expected_pair>& expected) {
    // Three coded conditions: C(3, 2) pairs, none of them with the hidden reference.
    ASSERT_EQ(pairs.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const expected_pair& e = expected[i];
        const json& p = pairs[i];
        SCOPED_TRACE(std::string(e.higher) + " - " + e.lower);
        EXPECT_EQ(p["a"], e.higher);
        EXPECT_EQ(p["b"], e.lower);
        EXPECT_EQ(p["method"], e.method);
        EXPECT_EQ(p["w_plus"], e.w_plus);
        EXPECT_EQ(p["w_minus"], e.w_minus);
        if (std::string(e.method) == "normal") {
            EXPECT_NEAR(p["z"].get<double>(), e.z, 1e-9);
        } else {
            EXPECT_TRUE(p["z"].is_null());
        }
        EXPECT_NEAR(p["p"].get<double>(), e.p, 1e-12 + 1e-9 * e.p);
        EXPECT_NEAR(p["p_holm"].get<double>(), e.p_holm, 1e-12 + 1e-9 * e.p_holm);
    }
}

TEST_F(Family, FriedmanAndThePairsAreOverTheCodedConditions) {
    ASSERT_EQ(run_->exit_code, 0) << run_->err;
    const json a = analysis_json();
    const json& all = a["all"];
    EXPECT_EQ(all["conditions"], json::array({"a64", "b96", "c128"}));
    EXPECT_EQ(all["friedman"]["conditions"], 3);
    EXPECT_EQ(all["friedman"]["blocks"], 12);
    EXPECT_EQ(all["friedman"]["df"], 2);
    EXPECT_NEAR(all["friedman"]["statistic"].get<double>(), 18.7111111111111, 1e-9);
    EXPECT_NEAR(all["friedman"]["p"].get<double>(), 8.64836174543025e-05, 1e-15);
    // Means 361, 455 and 540 tenths over 12: c128 > b96 > a64, every pair the higher first.
    expect_pairs(all["pairs"],
                 {{"b96", "a64", "normal", 54, 1, 2.706407482297276, 0.006801553132897053, 0.008491296577451417},
                  {"c128", "a64", "normal", 78, 0, 3.0629479201333965, 0.0021916819945457977, 0.006575045983637394},
                  {"c128", "b96", "normal", 65, 1, 2.85930913029613, 0.004245648288725709, 0.008491296577451417}});
    EXPECT_EQ(all["differing"], json::array({{{"higher", "b96"}, {"lower", "a64"}},
                                             {{"higher", "c128"}, {"lower", "a64"}},
                                             {{"higher", "c128"}, {"lower", "b96"}}}));
    // The hidden reference beside them, described, in no test.
    EXPECT_EQ(all["hidden_reference"]["condition"], "hidden reference");
    EXPECT_EQ(all["hidden_reference"]["n"], 12);
    EXPECT_EQ(all["hidden_reference"]["mean"], 5.0);
    EXPECT_EQ(all["grid"]["hidden_reference"].size(), 12u);

    const json& song1 = a["samples"][0];
    EXPECT_EQ(song1["friedman"]["conditions"], 3);
    EXPECT_NEAR(song1["friedman"]["statistic"].get<double>(), 5.733333333333333, 1e-9);
    EXPECT_NEAR(song1["friedman"]["p"].get<double>(), 0.056888238346101516, 1e-12);
    // Cy's tie of a64 and b96 leaves three differences, with a zero: the normal
    // approximation; the other two pairs are exact.
    expect_pairs(song1["pairs"],
                 {{"b96", "a64", "normal", 6, 0, 1.6035674514745464, 0.10880943004054568, 0.32642829012163704},
                  {"c128", "a64", "exact", 10, 0, 0, 0.125, 0.32642829012163704},
                  {"c128", "b96", "exact", 9, 1, 0, 0.25, 0.32642829012163704}});
}

TEST_F(Family, EveryPairIsNamedAndCountedOneWay) {
    ASSERT_EQ(run_->exit_code, 0) << run_->err;
    // stdout: the differing pairs, the higher first; the hidden reference beside the means.
    EXPECT_NE(run_->out.find("Differing (Holm's p < 0.05): b96 > a64 (p 0.0085)\n"
                             "                               c128 > a64 (p 0.0066)\n"
                             "                               c128 > b96 (p 0.0085)\n"),
              std::string::npos)
        << run_->out;
    EXPECT_NE(run_->out.find("  hidden reference  5.00  [5.00, 5.00]  n 12  (beside the tests: screening only)\n"),
              std::string::npos)
        << run_->out;
    // The page's table of every pair: the same names, W+ / W- of the first minus the second.
    const std::string html = text_of(set_->out + "/analysis/analysis.html");
    for (const char* row : {"<td>b96 &ndash; a64</td><td>10</td><td>54.0 / 1.0</td>",
                            "<td>c128 &ndash; a64</td><td>12</td><td>78.0 / 0.0</td>",
                            "<td>c128 &ndash; b96</td><td>11</td><td>65.0 / 1.0</td>",
                            "<td>b96 &ndash; a64</td><td>3</td><td>6.0 / 0.0</td><td>normal</td>"}) {
        EXPECT_NE(html.find(row), std::string::npos) << row;
    }
    EXPECT_EQ(html.find("&ndash; c128</td>"), std::string::npos) << "a pair named the lower first";
    // The grids hold the grades of the tests, and long.csv every grade read.
    EXPECT_EQ(text_of(set_->out + "/analysis/grids/song2.txt"),
              "a64 b96 c128\n3.2 4.1 4.8\n2.7 3.6 5.0\n3.0 3.0 4.5\n3.5 3.3 4.4\n");
    const std::string rows = text_of(set_->out + "/analysis/long.csv");
    EXPECT_NE(rows.find("\nDee,song2,hidden reference,5.0,1,\nDee,song3,a64,2.6,1,\n"), std::string::npos) << rows;
}

}  // namespace
