// alignex5-results' screening on one set of listeners, each of whom one rule removes (or
// reports): the blocks in which the original was graded below 5.0, whichever slot of the
// hidden reference's own pair held it; the listeners who did so too often; the listeners whose
// difference grades are not below zero; the unfinished sample; the session seen too briefly.
// What is removed, by which rule, is checked on stdout, in analysis.json, long.csv and the
// page. The one-sided t tests' numbers are scipy's (scipy.stats.ttest_1samp with
// alternative='less' on the same difference grades).
#include "results_set.h"

namespace {

namespace fs = std::filesystem;

class Screening : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        set_ = new results_set();
        set_->make();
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
    static std::string analysis_text(const std::string& name) { return text_of(set_->out + "/analysis/" + name); }

    static std::map<std::string, std::map<std::string, graded>> grades(int32_t a64, int32_t b96, int32_t c128) {
        return set_->everywhere({{"a64", a64}, {"b96", b96}, {"c128", c128}, {"hidden reference", 50}});
    }

    // 1 Ann and 2 Bob grade as listeners who hear; Bob saw song1 for a fifth of a second, less than its length.
    // 3 Cy lowers b96's reference slot in song2: one sample of three.
    // 4 Dee lowers a reference slot in song1 and in song3: two of three.
    // 5 Eve lowers the hidden reference's own slot in song1, 6 Fay the other slot of its pair
    //   (the one the page drew as the reference) in song3: both are the original.
    // 7 Zed hears nothing: 5.0 everywhere but a64 in song1, 4.9.
    // 8 Gus leaves song2 unfinished, c128 untouched.
    static void write_all() {
        auto put = [](const std::string& name, const json& j) { write_text(returned() + "/" + name, j.dump(1)); };
        json bob = set_->listener_results("Bob", grades(25, 38, 47));
        bob["samples"][0]["seconds"] = 0.2;
        bob["samples"][0]["rate"] = 44100;
        put("1-ann.json", set_->listener_results("Ann", grades(30, 40, 45)));
        put("2-bob.json", bob);
        auto cy = grades(35, 36, 42);
        cy["song2"]["b96"].ranked = true;
        put("3-cy.json", set_->listener_results("Cy", cy));
        auto dee = grades(28, 44, 41);
        dee["song1"]["a64"].ranked = true;
        dee["song3"]["c128"].ranked = true;
        put("4-dee.json", set_->listener_results("Dee", dee));
        auto eve = grades(32, 41, 48);
        eve["song1"]["hidden reference"].tenths = 47;
        put("5-eve.json", set_->listener_results("Eve", eve));
        auto fay = grades(27, 36, 50);
        fay["song3"]["hidden reference"].tenths = 46;
        fay["song3"]["hidden reference"].ranked = true;
        put("6-fay.json", set_->listener_results("Fay", fay));
        auto zed = grades(50, 50, 50);
        zed["song1"]["a64"].tenths = 49;
        put("7-zed.json", set_->listener_results("Zed", zed));
        auto gus = grades(33, 39, 44);
        gus["song2"]["c128"].untouched = true;
        put("8-gus.json", set_->listener_results("Gus", gus, {"song2"}));
    }

    static results_set* set_;
};

results_set* Screening::set_ = nullptr;

const char* const HIDDEN_PAIR =
    "graded the original below 5.0 in the pair of hidden reference, whose slots are both the original";

TEST_F(Screening, EachRuleRemovesItsListenerOrBlock) {
    const results_run r = run_results({"--max-ranked", "40", "--screen-t", set_->out, returned()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json a = analysis_json();

    // Listeners out whole: Dee by her share (2 of 3 samples), Zed by the post-screening.
    // Dee's own differences are not below zero either (p 0.1362), but the first rule names her.
    const std::string dee =
        "graded the hidden reference below 5.0 in 2 of 3 samples: 66.7 %, more than 40 % (--max-ranked)";
    const std::string zed =
        "difference grades not below 0 by a one-sided t test at 5 % (mean -0.01 of 9, p 0.1733): cannot tell the "
        "reference from the coded conditions (--screen-t)";
    EXPECT_EQ(a["screened_listeners"],
              json::array({{{"listener", "Dee"}, {"rule", "ranked_share"}, {"reason", dee}, {"blocks", 3}},
                           {{"listener", "Zed"}, {"rule", "post_screening"}, {"reason", zed}, {"blocks", 3}}}));
    EXPECT_NE(r.out.find("Listeners screened out: 2 (ranked_share 1, post_screening 1)\n  Dee: " + dee +
                         "; 3 blocks left out\n  Zed: " + zed + "; 3 blocks left out\n"),
              std::string::npos)
        << r.out;

    // Blocks out: Cy's song2, Eve's song1 and Fay's song3 (the original graded down, whichever
    // slot held it), Gus's unfinished song2.
    const json blocks =
        json::array({{{"listener", "Cy"},
                      {"sample", "song2"},
                      {"rule", "ranked_reference"},
                      {"reason", "graded the hidden reference below 5.0 against b96"}},
                     {{"listener", "Eve"}, {"sample", "song1"}, {"rule", "ranked_reference"}, {"reason", HIDDEN_PAIR}},
                     {{"listener", "Fay"}, {"sample", "song3"}, {"rule", "ranked_reference"}, {"reason", HIDDEN_PAIR}},
                     {{"listener", "Gus"},
                      {"sample", "song2"},
                      {"rule", "not_graded"},
                      {"reason", "sample not finished: no grade for c128"}}});
    EXPECT_EQ(a["screened"], blocks);
    EXPECT_EQ(a["screened_by_rule"], json({{"blocks", {{"ranked_reference", 3}, {"not_graded", 1}}},
                                           {"listeners", {{"ranked_share", 1}, {"post_screening", 1}}}}));
    EXPECT_NE(r.out.find("Blocks screened out: 4 (ranked_reference 3, not_graded 1)\n  Cy, song2: graded the hidden "
                         "reference below 5.0 against b96\n"
                         "  Eve, song1: " +
                         std::string(HIDDEN_PAIR) + "\n  Fay, song3: " + HIDDEN_PAIR +
                         "\n  Gus, song2: sample not finished: no grade for c128\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(analysis_text("grids/song1.txt"),
              "a64 b96 c128\n3.0 4.0 4.5\n2.5 3.8 4.7\n3.5 3.6 4.2\n2.7 3.6 5.0\n3.3 3.9 4.4\n");
    EXPECT_EQ(analysis_text("grids/song2.txt"), "a64 b96 c128\n3.0 4.0 4.5\n2.5 3.8 4.7\n3.2 4.1 4.8\n2.7 3.6 5.0\n");
    EXPECT_EQ(analysis_text("grids/song3.txt"),
              "a64 b96 c128\n3.0 4.0 4.5\n2.5 3.8 4.7\n3.5 3.6 4.2\n3.2 4.1 4.8\n3.3 3.9 4.4\n");

    // Each listener's share and post-screening, applied or not. Differences in grades: Ann's
    // -2.0, -1.0, -0.5 in every sample; Cy's with b96's +1.4 in song2; Zed's one -0.1 of nine.
    ASSERT_EQ(a["ranked_share"]["listeners"].size(), 8u);
    EXPECT_EQ(a["ranked_share"]["max_percent"], 40.0);
    EXPECT_EQ(a["ranked_share"]["listeners"][2],
              json({{"listener", "Cy"}, {"samples", 3}, {"ranked", 1}, {"percent", 100.0 / 3}, {"over", false}}));
    EXPECT_EQ(a["ranked_share"]["listeners"][3]["over"], true);
    EXPECT_EQ(a["post_screening"]["applied"], true);
    struct expected_t {
        size_t at;
        double mean, t, p;
        bool below;
    };
    for (const expected_t& e : {expected_t{0, -1.1666666666666665, -5.291502622129181, 0.0003679508597732444, true},
                                expected_t{2, -0.9222222222222222, -2.9800064237397423, 0.008800119756782514, true},
                                expected_t{3, -0.5444444444444445, -1.1786715399809233, 0.1361977102482529, false},
                                expected_t{6, -0.01111111111111111, -1.0, 0.17329675354366708, false}}) {
        const json& t = a["post_screening"]["listeners"][e.at];
        EXPECT_EQ(t["n"], 9) << e.at;
        EXPECT_EQ(t["df"], 8) << e.at;
        EXPECT_NEAR(t["mean"].get<double>(), e.mean, 1e-12) << e.at;
        EXPECT_NEAR(t["t"].get<double>(), e.t, 1e-9) << e.at;
        EXPECT_NEAR(t["p"].get<double>(), e.p, 1e-9) << e.at;
        EXPECT_EQ(t["below_zero"], e.below) << e.at;
    }
    EXPECT_NE(r.out.find("Post-screening (difference grades below 0, one-sided t test at 5 %): 2 of 8 listeners not "
                         "below 0, left out (--screen-t)\n  Dee: mean -0.54 of 9, t -1.179, p 0.1362\n"
                         "  Zed: mean -0.01 of 9, t -1.000, p 0.1733\n"),
              std::string::npos)
        << r.out;

    // Bob's half second of song1 is reported, and his grades kept.
    const double length =
        json::parse(text_of(set_->out + "/results.json"))["samples"][0]["usable_length"].get<double>() / 44100;
    char reason[128];
    std::snprintf(reason, sizeof reason, "seen for 0.2 s, less than the sample's length of %.1f s", length);
    ASSERT_EQ(a["implausible"].size(), 1u);
    EXPECT_EQ(a["implausible"][0]["listener"], "Bob");
    EXPECT_EQ(a["implausible"][0]["sample"], "song1");
    EXPECT_EQ(a["implausible"][0]["reason"], reason);
    EXPECT_NEAR(a["implausible"][0]["length"].get<double>(), length, 1e-12);
    EXPECT_NE(
        r.out.find("Implausible sessions (reported, not left out): 1\n  Bob, song1: " + std::string(reason) + "\n"),
        std::string::npos)
        << r.out;

    // long.csv: each grade with the rule that left it out.
    const std::string rows = analysis_text("long.csv");
    for (const char* row :
         {"\nBob,song1,a64,2.5,1,\n", "\nCy,song2,b96,5.0,0,ranked_reference\n", "\nCy,song1,b96,3.6,1,\n",
          "\nDee,song1,a64,5.0,0,ranked_share\n", "\nDee,song2,a64,2.8,0,ranked_share\n",
          "\nEve,song1,hidden reference,4.7,0,ranked_reference\n",
          "\nFay,song3,hidden reference,4.6,0,ranked_reference\n", "\nZed,song1,a64,4.9,0,post_screening\n",
          "\nGus,song2,a64,3.3,0,not_graded\n"}) {
        EXPECT_NE(rows.find(row), std::string::npos) << row << rows;
    }
    EXPECT_EQ(rows.find("\nGus,song2,c128,"), std::string::npos) << "an untouched pair is no grade";
    // Eight listeners, three samples, four conditions, less Gus's untouched c128.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1 + 8 * 3 * 4 - 1);

    // The page lists them too, with the rule.
    const std::string html = analysis_text("analysis.html");
    for (const std::string& cell :
         {std::string("<tr><td>Dee</td><td>ranked_share</td><td>") + dee + "</td><td>3</td></tr>",
          std::string("<tr><td>Cy</td><td>song2</td><td>ranked_reference</td>"),
          std::string("<tr><td>Gus</td><td>song2</td><td>not_graded</td>"),
          std::string("<h3>Listeners screened out: 2 (ranked_share 1, post_screening 1)</h3>"),
          std::string("<h3>Blocks screened out: 4 (ranked_reference 3, not_graded 1)</h3>"),
          std::string("<td>Bob</td><td>song1</td><td>") + reason}) {
        EXPECT_NE(html.find(cell), std::string::npos) << cell;
    }
}

TEST_F(Screening, ByDefaultTheShareIsFifteenPercentAndThePostScreeningOnlyReported) {
    const results_run r = run_results({set_->out, returned()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json a = analysis_json();
    // One of three samples is more than 15 %: Cy, Dee, Eve and Fay are out whole.
    std::vector<std::string> out;
    for (const json& l : a["screened_listeners"]) {
        EXPECT_EQ(l["rule"], "ranked_share");
        out.push_back(l["listener"]);
    }
    EXPECT_EQ(out, (std::vector<std::string>{"Cy", "Dee", "Eve", "Fay"}));
    EXPECT_NE(r.out.find("  Cy: graded the hidden reference below 5.0 in 1 of 3 samples: 33.3 %, more than 15 % "
                         "(--max-ranked); 3 blocks left out\n"),
              std::string::npos)
        << r.out;
    // Zed is reported, and kept.
    EXPECT_EQ(a["post_screening"]["applied"], false);
    EXPECT_EQ(a["post_screening"]["listeners"][6]["below_zero"], false);
    EXPECT_NE(r.out.find("2 of 8 listeners not below 0, kept (--screen-t leaves them out)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(analysis_text("grids/song2.txt").find("\n5.0 5.0 5.0\n"), std::string::npos);
    EXPECT_NE(analysis_text("long.csv").find("\nZed,song1,a64,4.9,1,\n"), std::string::npos);

    // --keep-ranked keeps the blocks and the listeners: only Gus's unfinished block goes.
    const results_run kept = run_results({"-q", "--keep-ranked", set_->out, returned()});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    const json k = analysis_json();
    EXPECT_EQ(k["screened_listeners"].size(), 0u);
    ASSERT_EQ(k["screened"].size(), 1u);
    EXPECT_EQ(k["screened"][0]["listener"], "Gus");
    // The hidden reference's grade is the slot of its pair the listener lowered, whichever
    // the page drew as the reference: Fay's 4.6 in song3 among seven 5.0s.
    EXPECT_NEAR(k["samples"][2]["hidden_reference"]["mean"].get<double>(), (7 * 5.0 + 4.6) / 8, 1e-12);
    EXPECT_NE(analysis_text("long.csv").find("\nFay,song3,hidden reference,4.6,1,\n"), std::string::npos);

    // A level and a share the options set, and usage errors for values out of range.
    const results_run level =
        run_results({"-q", "--t-level", "0.2", "--max-ranked", "100", "--screen-t", set_->out, returned()});
    ASSERT_EQ(level.exit_code, 0) << level.err;
    const json l = analysis_json();
    EXPECT_EQ(l["options"]["t_level"], 0.2);
    // At 20 % Dee (p 0.136) and Zed (p 0.173) are below zero; nobody is left out.
    EXPECT_EQ(l["screened_listeners"].size(), 0u);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--max-ranked", "101"},
                                                {"--max-ranked", "ten"},
                                                {"--t-level", "0"},
                                                {"--t-level", "0.6"},
                                                {"--min-seen", "-1"}}) {
        std::vector<std::string> args = bad;
        args.push_back(set_->out);
        args.push_back(returned());
        const results_run u = run_results(args);
        EXPECT_EQ(u.exit_code, 2) << bad[0] << " " << bad[1];
        EXPECT_NE(u.err.find(bad[0] + " takes"), std::string::npos) << u.err;
    }
}

// The session rule's factor: at 0.01 of its length Bob's fifth of a second is plausible.
TEST_F(Screening, TheShortestPlausibleSessionIsAnOption) {
    const results_run r = run_results({"-q", "--min-seen", "0.01", set_->out, returned()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(analysis_json()["implausible"].size(), 0u);
    const results_run twice = run_results({"-q", "--min-seen", "2000", set_->out, returned()});
    EXPECT_EQ(twice.exit_code, 2) << "beyond 100";
}

}  // namespace
