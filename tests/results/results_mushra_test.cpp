// alignex5-results on a MUSHRA set: the post-screening of the recommendation (the hidden
// reference below 90, or the mid anchor above 90, on more than 15 % of the items; items where
// more than 25 % of the listeners do so exempt), worked by hand on listeners each made to
// meet one edge of a rule; then every statistic (the counts of the post-screening, each
// condition's n, mean, sd, t interval, type 7 quartiles and whiskers, and the mixed model of
// the compare files) against R computing them afresh from long.csv (mushra_check.R,
// mixed_check.R).
#include <cmath>

#include "r_fit.h"
#include "results_set.h"

namespace {

namespace fs = std::filesystem;

const std::map<std::string, int32_t> BASE = {
    {"hidden reference", 100}, {"anchor7", 50}, {"anchor3.5", 20}, {"a64", 40}, {"b96", 60}, {"c128", 80}};

class Mushra : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        set_ = new results_set();
        // song3's rate is taken as too low for anchor7: anchor3.5 is its mid anchor.
        set_->make_mushra({"song3"});
        write_all();
    }
    static void TearDownTestSuite() {
        delete set_;
        set_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(set_->out.empty());
        fs::remove_all(set_->out + "/analysis");
    }
    static std::string returned() { return set_->root->path + "/returned"; }
    static json analysis_json() { return json::parse(text_of(set_->out + "/analysis/analysis.json")); }

    // Eight listeners: 25 % is two of them, so an item is exempt with three past it.
    // Ann and Gus: the hidden reference at 85 in song1, one item of three (33.3 %): both out,
    //   as two of eight (25 %, not more) do not exempt the item.
    // Bob: anchor7 at 95 in song2, one of three: out by the anchor.
    // Cy, Dee, Eve: song3's mid anchor (anchor3.5) at 95: three of eight, the item exempt, no
    //   one out for it.
    // Fay: the hidden reference at 90 and anchor7 at 90 everywhere, at the thresholds: kept.
    // Hal: leaves song2 unfinished, c128 never played: that block is not scored, the rest kept.
    static void write_all() {
        auto put = [](const std::string& who, const std::map<std::string, std::map<std::string, scored>>& s,
                      const std::vector<std::string>& unfinished = {}) {
            write_text(returned() + "/" + who + ".json", set_->mushra_results(who, s, unfinished).dump(1));
        };
        auto base = [] { return set_->scored_everywhere(BASE); };
        auto ann = base();
        ann["song1"]["hidden reference"].score = 85;
        put("Ann", ann);
        auto bob = base();
        bob["song2"]["anchor7"].score = 95;
        put("Bob", bob);
        for (const char* who : {"Cy", "Dee", "Eve"}) {
            auto g = base();
            g["song3"]["anchor3.5"].score = 95;
            put(who, g);
        }
        auto fay = base();
        for (auto& s : fay) {
            s.second["hidden reference"].score = 90;
            if (s.second.count("anchor7") != 0) s.second["anchor7"].score = 90;
        }
        put("Fay", fay);
        auto gus = base();
        gus["song1"]["hidden reference"].score = 85;
        put("Gus", gus);
        auto hal = base();
        hal["song2"]["c128"].plays = 0;
        put("Hal", hal, {"song2"});
    }

    static results_set* set_;
};

results_set* Mushra::set_ = nullptr;

TEST_F(Mushra, ThePostScreeningCountsEachListenerAndExemptsTheItemsManyFail) {
    const results_run r = run_results({set_->out, returned()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json a = analysis_json();
    EXPECT_EQ(a["method"], "mushra");
    const json& m = a["mushra_screening"];
    EXPECT_TRUE(m["applied"].get<bool>());
    EXPECT_EQ(m["reference_below"], 90);
    EXPECT_EQ(m["anchor_above"], 90);
    EXPECT_EQ(m["max_percent"], 15.0);
    EXPECT_EQ(m["exempt_percent"], 25.0);

    struct item_case {
        std::string sample, signal;
        int listeners, past;
        bool exempt;
    };
    const std::vector<item_case> items = {
        {"song1", "hidden reference", 8, 2, false}, {"song1", "anchor7", 8, 0, false},
        {"song2", "hidden reference", 8, 0, false}, {"song2", "anchor7", 8, 1, false},
        {"song3", "hidden reference", 8, 0, false}, {"song3", "anchor3.5", 8, 3, true},
    };
    ASSERT_EQ(m["items"].size(), items.size()) << m["items"].dump(1);
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].sample + ", " + items[i].signal);
        const json& got = m["items"][i];
        EXPECT_EQ(got["sample"], items[i].sample);
        EXPECT_EQ(got["signal"], items[i].signal);
        EXPECT_EQ(got["listeners"], items[i].listeners);
        EXPECT_EQ(got["past"], items[i].past);
        EXPECT_EQ(got["exempt"], items[i].exempt);
    }

    struct listener_case {
        std::string who;
        int reference_past, anchor_past, anchor_exempt;
        std::string rule;  // empty: kept
    };
    const std::vector<listener_case> listeners = {
        {"Ann", 1, 0, 0, "reference_below_90"},
        {"Bob", 0, 1, 0, "anchor_above_90"},
        {"Cy", 0, 0, 1, ""},
        {"Dee", 0, 0, 1, ""},
        {"Eve", 0, 0, 1, ""},
        {"Fay", 0, 0, 0, ""},
        {"Gus", 1, 0, 0, "reference_below_90"},
        {"Hal", 0, 0, 0, ""},
    };
    ASSERT_EQ(m["listeners"].size(), listeners.size());
    std::map<std::string, json> out;
    for (const json& s : a["screened_listeners"]) out[s["listener"]] = s;
    for (size_t i = 0; i < listeners.size(); ++i) {
        const listener_case& c = listeners[i];
        SCOPED_TRACE(c.who);
        const json& got = m["listeners"][i];
        EXPECT_EQ(got["listener"], c.who);
        EXPECT_EQ(got["reference"]["items"], 3);
        EXPECT_EQ(got["reference"]["past"], c.reference_past);
        EXPECT_EQ(got["reference"]["exempt"], 0);
        EXPECT_EQ(got["anchor"]["items"], 3);
        EXPECT_EQ(got["anchor"]["past"], c.anchor_past);
        EXPECT_EQ(got["anchor"]["exempt"], c.anchor_exempt);
        EXPECT_NEAR(got["reference"]["percent"].get<double>(), 100.0 * c.reference_past / 3, 1e-12);
        EXPECT_EQ(got["reference"]["over"].get<bool>() || got["anchor"]["over"].get<bool>(), !c.rule.empty());
        if (c.rule.empty()) {
            EXPECT_EQ(out.count(c.who), 0u);
            continue;
        }
        ASSERT_EQ(out.count(c.who), 1u);
        EXPECT_EQ(out[c.who]["rule"], c.rule);
        EXPECT_EQ(out[c.who]["blocks"], 3);
    }
    EXPECT_EQ(out["Ann"]["reason"],
              "scored the hidden reference below 90 in 1 of 3 items: 33.3 %, more than 15 % (--max-ranked)");
    EXPECT_EQ(out["Bob"]["reason"],
              "scored the mid anchor above 90 in 1 of 3 items: 33.3 %, more than 15 % (--max-ranked)");
    EXPECT_EQ(a["screened_by_rule"]["listeners"], json({{"reference_below_90", 2}, {"anchor_above_90", 1}}));

    // Hal's unfinished song2: no score for the signal never played, the block left out.
    ASSERT_EQ(a["screened"].size(), 1u) << a["screened"].dump(1);
    EXPECT_EQ(a["screened"][0]["listener"], "Hal");
    EXPECT_EQ(a["screened"][0]["sample"], "song2");
    EXPECT_EQ(a["screened"][0]["rule"], "not_graded");
    EXPECT_EQ(a["screened"][0]["reason"], "sample not finished: no score for c128");

    // long.csv: scores whole, each with the rule that left it out.
    const std::string rows = text_of(set_->out + "/analysis/long.csv");
    EXPECT_EQ(rows.rfind("listener,sample,condition,score,used,reason\n", 0), 0u) << rows;
    EXPECT_NE(rows.find("\nAnn,song1,hidden reference,85,0,reference_below_90\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("\nBob,song3,a64,40,0,anchor_above_90\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("\nCy,song3,anchor3.5,95,1,\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("\nHal,song2,b96,60,0,not_graded\n"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("\nHal,song2,c128,"), std::string::npos) << rows;

    // Song2 keeps Cy, Dee, Eve and Fay: five blocks in song1 and song3, four in song2.
    const json& samples = a["samples"];
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0]["blocks"], 5);
    EXPECT_EQ(samples[1]["blocks"], 4);
    EXPECT_EQ(samples[2]["blocks"], 5);
    // anchor7 is not in song3, so not in all samples.
    EXPECT_EQ(a["all"]["left_out_conditions"], json::array({"anchor7"}));
    EXPECT_EQ(a["all"]["conditions"], json::array({"a64", "anchor3.5", "b96", "c128"}));
    // The compare files alone in the model.
    EXPECT_EQ(a["overall"]["fitted"], true) << a["overall"].dump(1);
    std::vector<std::string> model;
    for (const json& mean : a["overall"]["means"]) model.push_back(mean["condition"]);
    EXPECT_EQ(model, (std::vector<std::string>{"a64", "b96", "c128"}));

    EXPECT_NE(r.out.find("Listeners screened out: 3 (reference_below_90 2, anchor_above_90 1)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  item song3, anchor3.5: 3 of 8 listeners (37.5 %), exempt\n"), std::string::npos) << r.out;
}

// The thresholds are the recommendation's; --max-ranked moves the share, --keep-ranked
// reports without leaving anyone out.
TEST_F(Mushra, TheShareIsAnOptionAndKeepRankedOnlyReports) {
    struct option_case {
        std::vector<std::string> options;
        bool applied;
        int out;
    };
    const std::vector<option_case> cases = {
        {{"--max-ranked", "33.4"}, true, 0},  // 33.3 % is not more than 33.4 %
        {{"--max-ranked", "33.3"}, true, 3},
        {{"--keep-ranked"}, false, 0},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(set_->out);
        args.push_back(returned());
        const results_run r = run_results(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const json a = analysis_json();
        EXPECT_EQ(a["mushra_screening"]["applied"], c.applied);
        EXPECT_EQ(a["screened_listeners"].size(), static_cast<size_t>(c.out));
        // Ann's count is reported either way.
        EXPECT_EQ(a["mushra_screening"]["listeners"][0]["reference"]["past"], 1);
    }
}

// A session whose audio ran at another rate than the files' is named, not left out.
TEST_F(Mushra, AResampledSessionIsNamed) {
    const std::string dir = set_->root->path + "/resampled";
    fs::remove_all(dir);
    write_text(dir + "/ann.json", set_->mushra_results("Ann", set_->scored_everywhere(BASE), {}, 48000).dump(1));
    json bob = set_->mushra_results("Bob", set_->scored_everywhere(BASE));
    bob["device_rate"] = 48000;
    write_text(dir + "/bob.json", bob.dump(1));
    write_text(dir + "/cy.json", set_->mushra_results("Cy", set_->scored_everywhere(BASE)).dump(1));
    const results_run r = run_results({set_->out, dir});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json s = analysis_json()["sessions"];
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0]["reason"], "the page's audio ran at 48000 Hz, the files are at 44100 Hz");
    EXPECT_EQ(s[1]["reason"], "the output device ran at 48000 Hz, the files are at 44100 Hz");
    EXPECT_EQ(s[2]["resampled"], false);
    EXPECT_EQ(s[2]["device_rate"], nullptr);
    EXPECT_EQ(s[2]["output_latency"], 0.01);
    EXPECT_EQ(s[2]["trained_seconds"], 95.5);
    EXPECT_EQ(analysis_json()["screened_listeners"].size(), 0u);
    EXPECT_NE(r.out.find("Resampled sessions (reported, not left out): 2\n"), std::string::npos) << r.out;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    for (size_t end; (end = line.find('\t', at)) != std::string::npos; at = end + 1) {
        words.push_back(line.substr(at, end - at));
    }
    words.push_back(line.substr(at));
    return words;
}

// Scores spread as real ones are (ties, a far one, the anchors low), one listener who
// scores the hidden reference down twice, one whose song2 is unfinished: every number the
// analysis gives must be R's, computed afresh from long.csv.
TEST(MushraStatistics, EveryNumberIsRs) {
    if (std::system("command -v Rscript >/dev/null 2>&1") != 0) {
        if (in_ci()) FAIL() << "Rscript not found: bash tools/ensure_deps.sh installs R";
        GTEST_SKIP() << "Rscript not found";
    }
    results_set set;
    set.make_mushra({"song3"});
    ASSERT_FALSE(set.out.empty());
    const std::string returned = set.root->path + "/returned";
    const std::vector<std::string> order = {"hidden reference", "anchor7", "anchor3.5", "a64", "b96", "c128"};
    for (int l = 0; l < 9; ++l) {
        std::map<std::string, std::map<std::string, scored>> g;
        for (size_t s = 0; s < set.samples.size(); ++s) {
            for (size_t c = 0; c < order.size(); ++c) {
                if (set.names.at(set.samples[s]).count(order[c]) == 0) continue;
                const int jitter = static_cast<int>((l * 7 + s * 5 + c * 3) % 13) - 6;
                int v = BASE.at(order[c]) + jitter * (c == 0 ? 1 : 3);
                if (l == 4 && c == 5) v = 15;  // far below the rest: an outlier of c128
                if (l == 7 && c == 0 && s < 2) v = 70;
                g[set.samples[s]][order[c]].score = std::max(0, std::min(100, v));
            }
        }
        std::vector<std::string> unfinished;
        if (l == 2) {
            g["song2"]["b96"].plays = 0;
            unfinished.push_back("song2");
        }
        const std::string who = "L" + std::to_string(l);
        write_text(returned + "/" + who + ".json", set.mushra_results(who, g, unfinished).dump(1));
    }
    const results_run r = run_results({"-q", set.out, returned});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json a = json::parse(text_of(set.out + "/analysis/analysis.json"));
    ASSERT_EQ(a["screened_listeners"].size(), 1u) << "the fixture is made so that L7 is left out";

    const std::string long_csv = set.out + "/analysis/long.csv";
    const std::string out = set.root->path + "/mushra.r";
    const std::string command =
        "Rscript --vanilla '" ALIGNEX_MUSHRA_CHECK_R "' '" + out + "' '" + long_csv + "' 2>'" + out + ".err'";
    ASSERT_EQ(std::system(command.c_str()), 0) << text_of(out + ".err");
    std::istringstream in(text_of(out));
    int items = 0, listeners = 0, stats = 0;
    const auto near = [](const json& got, const std::string& want) {
        const double w = std::stod(want);
        EXPECT_NEAR(got.get<double>(), w, 1e-9 * std::max(1.0, std::fabs(w))) << want;
    };
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = split_tabs(line);
        SCOPED_TRACE(line);
        if (w[0] == "item") {
            ++items;
            bool found = false;
            for (const json& i : a["mushra_screening"]["items"]) {
                if (i["sample"] != w[1] || i["signal"] != w[2]) continue;
                found = true;
                EXPECT_EQ(i["listeners"], std::stoi(w[3]));
                EXPECT_EQ(i["past"], std::stoi(w[4]));
                EXPECT_EQ(i["exempt"], w[5] == "TRUE");
            }
            EXPECT_TRUE(found);
        } else if (w[0] == "listener") {
            ++listeners;
            const json* got = nullptr;
            for (const json& l : a["mushra_screening"]["listeners"]) {
                if (l["listener"] == w[1]) got = &l[w[2]];
            }
            ASSERT_NE(got, nullptr);
            EXPECT_EQ((*got)["items"], std::stoi(w[3]));
            EXPECT_EQ((*got)["past"], std::stoi(w[4]));
            EXPECT_EQ((*got)["exempt"], std::stoi(w[5]));
            EXPECT_EQ((*got)["over"], w[6] == "TRUE");
        } else if (w[0] == "stat") {
            ++stats;
            const json* where = &a["all"];
            if (w[1] != "*all*") {
                for (const json& s : a["samples"]) {
                    if (s["sample"] == w[1]) where = &s;
                }
            }
            const json* got = w[2] == "hidden reference" ? &(*where)["hidden_reference"] : nullptr;
            for (const json& c : (*where)["per_condition"]) {
                if (c["condition"] == w[2]) got = &c;
            }
            ASSERT_NE(got, nullptr);
            ASSERT_FALSE(got->is_null());
            EXPECT_EQ((*got)["n"], std::stoi(w[3]));
            const char* fields[] = {"mean",   "sd", "ci_low",      "ci_high",     "q1",
                                    "median", "q3", "whisker_low", "whisker_high"};
            for (size_t f = 0; f < 9; ++f) near((*got)[fields[f]], w[4 + f]);
        }
    }
    EXPECT_EQ(items, 6);
    EXPECT_EQ(listeners, 18);
    // song1 and song2: six signals each, song3 five, all samples the four they share and
    // the hidden reference.
    EXPECT_EQ(stats, 6 + 6 + 5 + 5);
    for (const json& c : a["samples"][0]["per_condition"]) {
        if (c["condition"] == "c128") {
            EXPECT_EQ(c["outliers"], json::array({15.0})) << "L4's c128 is made an outlier";
        }
    }

    // The overall model of the compare files' used scores, as R's lme4 fits it.
    const json& overall = a["overall"];
    ASSERT_TRUE(overall["fitted"].get<bool>()) << overall.dump(1);
    std::vector<std::string> conditions;
    for (const json& m : overall["means"]) conditions.push_back(m["condition"]);
    ASSERT_EQ(conditions, (std::vector<std::string>{"a64", "b96", "c128"}));
    const std::string csv = set.root->path + "/used.csv";
    {
        std::ofstream f(csv);
        f << "listener,sample,condition,y\n";
        const auto rows = csv_rows(text_of(long_csv));
        for (size_t k = 1; k < rows.size(); ++k) {
            const auto c = std::find(conditions.begin(), conditions.end(), rows[k][2]) - conditions.begin();
            if (rows[k][4] != "1" || c == static_cast<long>(conditions.size())) continue;
            f << rows[k][0] << ',' << rows[k][1] << ',' << c << ',' << rows[k][3] << '\n';
        }
    }
    r_answer expected;
    std::string problem;
    ASSERT_TRUE(fit_in_r(csv, &expected, &problem)) << problem;
    for (size_t c = 0; c < conditions.size(); ++c) {
        SCOPED_TRACE(conditions[c]);
        const json& m = overall["means"][c];
        const std::vector<double>& e = expected.means.at(static_cast<int>(c));
        EXPECT_NEAR(m["estimate"].get<double>(), e[0], 1e-6 * std::fabs(e[0]));
        EXPECT_NEAR(m["se"].get<double>(), e[1], 1e-4 * e[1]);
        EXPECT_NEAR(m["df"].get<double>(), e[2], 1e-3 * e[2]);
    }
    for (const json& p : overall["pairs"]) {
        const auto x = std::find(conditions.begin(), conditions.end(), p["a"].get<std::string>()) - conditions.begin();
        const auto y = std::find(conditions.begin(), conditions.end(), p["b"].get<std::string>()) - conditions.begin();
        const double holm = expected.p_holm.at(std::to_string(x) + " " + std::to_string(y));
        EXPECT_NEAR(p["p_holm"].get<double>(), holm, 1e-4 * std::max(holm, 1e-3)) << p.dump();
    }
}

}  // namespace
