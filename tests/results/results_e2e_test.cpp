// alignex5-results end to end: a set from alignex5-batch --blind, results files as the
// listener's page writes them, and what the program makes of them: the labels in place of
// the neutral names, the grids byte for byte, the files it leaves out and why, the blocks
// it screens out, every grade in long.csv, and nothing written when nothing can be used.
#include <sstream>

#include "results_set.h"

namespace {

namespace fs = std::filesystem;

class Results : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        set_ = new results_set();
        set_->make();
    }
    static void TearDownTestSuite() {
        delete set_;
        set_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(set_->out.empty());
        fs::remove_all(analysis_dir());
        fs::remove_all(returned());
    }
    static std::string analysis_dir() { return set_->out + "/analysis"; }
    static std::string returned() { return set_->root->path + "/returned"; }
    static void put(const std::string& name, const json& j) { write_text(returned() + "/" + name, j.dump(1)); }
    static json analysis_json() { return json::parse(text_of(analysis_dir() + "/analysis.json")); }

    // Ann, Bob and Cy as in every test unless it says otherwise; Cy ties a64 and b96.
    static std::map<std::string, std::map<std::string, graded>> grades_of(const std::string& who) {
        if (who == "Ann") return set_->everywhere({{"a64", 30}, {"b96", 40}, {"c128", 45}, {"hidden reference", 50}});
        if (who == "Bob") return set_->everywhere({{"a64", 25}, {"b96", 38}, {"c128", 47}, {"hidden reference", 50}});
        return set_->everywhere({{"a64", 35}, {"b96", 35}, {"c128", 42}, {"hidden reference", 50}});
    }
    static json listener(const std::string& who) { return set_->listener_results(who, grades_of(who)); }

    static results_set* set_;
};

results_set* Results::set_ = nullptr;

TEST_F(Results, GridsHoldTheLabelsAndTheGradesByListener) {
    for (const char* who : {"Ann", "Bob", "Cy"}) put(std::string(who) + ".json", listener(who));
    const results_run r = run_results({set_->out, returned()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The conditions tested, labels sorted (the hidden reference is none of them); rows in
    // the order the files came.
    const std::string song = "a64 b96 c128\n3.0 4.0 4.5\n2.5 3.8 4.7\n3.5 3.5 4.2\n";
    for (const std::string& s : set_->samples) EXPECT_EQ(text_of(analysis_dir() + "/grids/" + s + ".txt"), song);
    std::string all = "a64 b96 c128\n";
    for (int k = 0; k < 3; ++k) all += "3.0 4.0 4.5\n2.5 3.8 4.7\n3.5 3.5 4.2\n";
    EXPECT_EQ(text_of(analysis_dir() + "/grids/all.txt"), all);

    const json a = analysis_json();
    EXPECT_EQ(a["format"], 1);
    EXPECT_EQ(a["test_id"], set_->test_id);
    EXPECT_EQ(a["method"], "abchr");
    EXPECT_EQ(a["key"]["sha256"], sha256_hex(text_of(set_->out + "/results.json")));
    ASSERT_EQ(a["inputs"].size(), 3u);
    for (const json& in : a["inputs"]) {
        EXPECT_TRUE(in["used"].get<bool>());
        EXPECT_EQ(in["sha256"], sha256_hex(text_of(in["file"].get<std::string>())));
    }
    // Per condition, from the grades above: means by hand, ranks within each block.
    const json& s1 = a["samples"][0];
    EXPECT_EQ(s1["sample"], "song1");
    EXPECT_EQ(s1["conditions"], json::array({"a64", "b96", "c128"}));
    EXPECT_EQ(s1["grid"]["listeners"], json::array({"Ann", "Bob", "Cy"}));
    EXPECT_EQ(s1["grid"]["hidden_reference"], json::array({5.0, 5.0, 5.0}));
    const double means[] = {3.0, 113.0 / 30, 134.0 / 30};
    ASSERT_EQ(s1["per_condition"].size(), 3u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(s1["per_condition"][c]["n"], 3);
        EXPECT_NEAR(s1["per_condition"][c]["mean"].get<double>(), means[c], 1e-12) << c;
    }
    EXPECT_EQ(s1["hidden_reference"]["n"], 3);
    EXPECT_EQ(s1["hidden_reference"]["mean"], 5.0);
    // Ranks within each block of the three: (1, 2, 3), (1, 2, 3), (1.5, 1.5, 3).
    EXPECT_EQ(s1["friedman"]["rank_sums"], json::array({3.5, 5.5, 9.0}));
    EXPECT_EQ(s1["friedman"]["conditions"], 3);
    EXPECT_EQ(s1["pairs"].size(), 3u);
    EXPECT_EQ(a["all"]["blocks"], 9);
    EXPECT_EQ(a["all"]["grid"]["samples"][3], "song2");
    EXPECT_EQ(a["comments"][0]["comment"], "pre-echo on song1");

    // One CSV row per sample and condition, and those of all samples.
    const std::string csv = text_of(analysis_dir() + "/analysis.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 4 * 4);
    // The hidden reference's row has no rank sum and no Friedman p: it is in no test.
    EXPECT_NE(csv.find("\nsong2,hidden reference,3,5.0,0.0,5.0,5.0,,\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\n,a64,9,3.0,"), std::string::npos) << csv;

    EXPECT_NE(r.out.find("Listeners used: 3 (Ann, Bob, Cy)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Files left out: 0\n"), std::string::npos) << r.out;
    const std::string html = text_of(analysis_dir() + "/analysis.html");
    EXPECT_NE(html.find("pre-echo on song3"), std::string::npos);
    EXPECT_EQ(html.find("src=\"http"), std::string::npos);
}

TEST_F(Results, FilesThatCannotBeUsedAreNamedWithTheReason) {
    put("1-ann.json", listener("Ann"));
    put("2-bob.json", listener("Bob"));
    json other = listener("Cy");
    other["test_id"] = std::string(64, '0');
    put("3-other-test.json", other);
    write_text(returned() + "/4-broken.json", listener("Cy").dump().substr(0, 200));
    json again = listener("Ann");
    again["samples"][0]["comment"] = "second try";
    again["saved"] = "2027-01-02T10:50:00Z";
    put("5-ann-again.json", again);
    write_text(returned() + "/6-bob-copy.json", text_of(returned() + "/2-bob.json"));
    json no_sample = listener("Dee");
    no_sample["samples"][1]["name"] = "song9";
    put("7-no-sample.json", no_sample);
    json no_name = listener("Eve");
    no_name["samples"][2]["stimuli"][0]["file"] = "Z.wav";
    put("8-no-name.json", no_name);
    json format2 = listener("Fay");
    format2["format"] = 2;
    put("9-format.json", format2);
    write_text(returned() + "/notes.txt", "not a results file, and not .json: not read");

    const results_run r = run_results({set_->out, returned()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string dir = returned() + "/";
    const std::vector<std::string> expected = {
        dir + "3-other-test.json: results of another test",
        dir + "4-broken.json: not JSON; left out",
        dir + "1-ann.json: superseded by " + dir + "5-ann-again.json, saved later; left out",
        dir + "6-bob-copy.json: the same bytes as " + dir + "2-bob.json; left out",
        dir + "7-no-sample.json: sample \"song9\" is not in the set; left out",
        dir + "8-no-name.json: sample \"song3\" has no file \"Z.wav\" in the set; left out",
        dir + "9-format.json: results format 2, not 1; left out",
    };
    for (const std::string& e : expected)
        EXPECT_NE(r.err.find("alignex5-results: " + e), std::string::npos) << e << "\n" << r.err;
    EXPECT_EQ(r.err.find("notes.txt"), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 7) << r.err;

    const json a = analysis_json();
    EXPECT_EQ(a["listeners"], json::array({"Bob", "Ann"}));
    ASSERT_EQ(a["inputs"].size(), 9u);
    EXPECT_FALSE(a["inputs"][0]["used"].get<bool>());
    EXPECT_TRUE(a["inputs"][4]["used"].get<bool>());
    EXPECT_EQ(a["inputs"][5]["reason"], "the same bytes as " + dir + "2-bob.json");
    EXPECT_EQ(text_of(analysis_dir() + "/grids/song1.txt"), "a64 b96 c128\n2.5 3.8 4.7\n3.0 4.0 4.5\n");
    EXPECT_NE(r.out.find("Files left out: 7\n"), std::string::npos) << r.out;
    EXPECT_EQ(a["comments"][0]["comment"], "second try");

    // The order given does not decide which of two stays: the later save does.
    const results_run first = run_results({set_->out, dir + "5-ann-again.json", returned()});
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_NE(first.err.find(dir + "1-ann.json: superseded by " + dir + "5-ann-again.json, saved later"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(analysis_json()["comments"][0]["comment"], "second try");
}

TEST_F(Results, NothingUsableWritesNothing) {
    write_text(returned() + "/broken.json", "{\"format\": 1, ");
    json other = listener("Ann");
    other["test_id"] = std::string(64, 'f');
    put("other.json", other);
    const results_run r = run_results({set_->out, returned(), returned() + "/missing.json"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("missing.json: cannot be read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(analysis_dir()));

    // OUTDIR must be a blind batch's: its key is what everything is matched against.
    const std::string plain = set_->root->path + "/plain";
    write_text(plain + "/results.json", json({{"tool", "alignex5-batch"}, {"options", {{"blind", false}}}}).dump());
    put("ann.json", listener("Ann"));
    const results_run p = run_results({plain, returned()});
    EXPECT_EQ(p.exit_code, 2);
    EXPECT_NE(p.err.find("without --blind"), std::string::npos) << p.err;
    EXPECT_FALSE(fs::exists(plain + "/analysis"));
    const results_run usage = run_results({set_->out});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.err.find("Try 'alignex5-results --help'"), std::string::npos);
}

TEST_F(Results, BlocksThatRankedTheHiddenReferenceAreScreenedUnlessKept) {
    // Ann lowers the hidden reference's slot of b96's pair in song2 (the page lifts b96's own
    // slot to 5.0): one of her three samples, below --max-ranked 50.
    auto ann = grades_of("Ann");
    ann["song2"]["b96"].ranked = true;
    put("ann.json", set_->listener_results("Ann", ann));
    put("bob.json", listener("Bob"));
    put("cy.json", listener("Cy"));

    const results_run r = run_results({"--max-ranked", "50", set_->out, returned()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(text_of(analysis_dir() + "/grids/song2.txt"), "a64 b96 c128\n2.5 3.8 4.7\n3.5 3.5 4.2\n");
    EXPECT_EQ(text_of(analysis_dir() + "/grids/song1.txt"), "a64 b96 c128\n3.0 4.0 4.5\n2.5 3.8 4.7\n3.5 3.5 4.2\n");
    json a = analysis_json();
    ASSERT_EQ(a["screened"].size(), 1u);
    EXPECT_EQ(a["screened"][0]["listener"], "Ann");
    EXPECT_EQ(a["screened"][0]["sample"], "song2");
    EXPECT_EQ(a["screened"][0]["rule"], "ranked_reference");
    EXPECT_EQ(a["screened"][0]["reason"], "graded the hidden reference below 5.0 against b96");
    EXPECT_EQ(a["screened_listeners"].size(), 0u);
    EXPECT_EQ(a["all"]["blocks"], 8);
    EXPECT_NE(r.out.find("Blocks screened out: 1 (ranked_reference 1)\n  Ann, song2: graded the hidden reference below "
                         "5.0 against b96\n"),
              std::string::npos)
        << r.out;

    // Kept, the stimulus's grade counts as the page gave it: 5.0.
    const results_run kept = run_results({"--keep-ranked", set_->out, returned()});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_EQ(text_of(analysis_dir() + "/grids/song2.txt"), "a64 b96 c128\n3.0 5.0 4.5\n2.5 3.8 4.7\n3.5 3.5 4.2\n");
    a = analysis_json();
    EXPECT_EQ(a["screened"].size(), 0u);
    EXPECT_EQ(a["screened_listeners"].size(), 0u);
    EXPECT_EQ(a["options"]["keep_ranked"], true);
    EXPECT_EQ(a["ranked_share"]["applied"], false);
    EXPECT_EQ(a["all"]["blocks"], 9);
}

TEST_F(Results, UnfinishedSamplesCountOnlyWhereEveryConditionIsGraded) {
    auto bob = grades_of("Bob");
    bob["song3"]["c128"].untouched = true;  // left at 5.0 / 5.0
    put("1-bob.json", set_->listener_results("Bob", bob, {"song3"}));
    // Unfinished, but every pair graded; its hidden reference at 5.0 / 5.0 was listened to.
    put("2-cy.json", set_->listener_results("Cy", grades_of("Cy"), {"song3"}));
    auto ann = grades_of("Ann");
    ann.erase("song2");
    ann.erase("song3");
    ann["song1"].erase("a64");  // finished, yet a pair missing
    put("3-ann.json", set_->listener_results("Ann", ann));

    const results_run r = run_results({"--min-listeners", "2", set_->out, returned()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json a = analysis_json();
    ASSERT_EQ(a["screened"].size(), 2u);
    EXPECT_EQ(a["screened"][0]["listener"], "Bob");
    EXPECT_EQ(a["screened"][0]["rule"], "not_graded");
    EXPECT_EQ(a["screened"][0]["reason"], "sample not finished: no grade for c128");
    EXPECT_EQ(a["screened"][1]["listener"], "Ann");
    EXPECT_EQ(a["screened"][1]["reason"], "no grade for a64");
    EXPECT_EQ(text_of(analysis_dir() + "/grids/song3.txt"), "a64 b96 c128\n3.5 3.5 4.2\n");
    // song3 has one listener left, fewer than --min-listeners: no statistics, not in all.
    EXPECT_FALSE(a["samples"][2]["tested"].get<bool>());
    EXPECT_TRUE(a["samples"][2]["friedman"].is_null());
    EXPECT_TRUE(a["samples"][1]["tested"].get<bool>());
    EXPECT_EQ(a["all"]["grid"]["samples"], json::array({"song1", "song1", "song2", "song2"}));

    // long.csv: every grade read, in the order of the files, their samples and the labels;
    // what its sample's analysis did not take, with the rule. Bob's untouched c128 in song3
    // is no grade; song3 kept Cy alone, fewer than --min-listeners.
    std::string expected = "listener,sample,condition,grade,used,reason\n";
    const std::map<std::string, std::vector<std::string>> rows = {{"Bob", {"2.5", "3.8", "4.7", "5.0"}},
                                                                  {"Cy", {"3.5", "3.5", "4.2", "5.0"}}};
    const char* const labels[] = {"a64", "b96", "c128", "hidden reference"};
    for (const char* who : {"Bob", "Cy"}) {
        for (const std::string& s : set_->samples) {
            for (int c = 0; c < 4; ++c) {
                std::string used = "1,";
                if (s == "song3") used = std::string(who) == "Bob" ? "0,not_graded" : "0,too_few_listeners";
                if (s == "song3" && std::string(who) == "Bob" && c == 2) continue;
                expected += std::string(who) + "," + s + "," + labels[c] + "," + rows.at(who)[c] + "," + used + "\n";
            }
        }
    }
    expected +=
        "Ann,song1,b96,4.0,0,not_graded\nAnn,song1,c128,4.5,0,not_graded\nAnn,song1,hidden "
        "reference,5.0,0,not_graded\n";
    EXPECT_EQ(text_of(analysis_dir() + "/long.csv"), expected);
}

TEST_F(Results, ALongCommentIsCutOnThePageAndWholeInAnalysisJson) {
    // 2103 characters, 4205 bytes: the cut counts characters, not bytes.
    std::string comment;
    for (int i = 0; i < 2100; ++i) comment += "\xc3\xa9";  // é
    comment += "END";
    json ann = listener("Ann");
    ann["samples"][0]["comment"] = comment;
    put("ann.json", ann);
    const results_run r = run_results({"-q", set_->out, returned()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(analysis_json()["comments"][0]["comment"], comment);
    const std::string html = text_of(analysis_dir() + "/analysis.html");
    const std::string shown = comment.substr(0, 4000);
    EXPECT_NE(html.find("<b>Ann</b>: " + shown +
                        "<span class=\"cut\">&hellip; [cut at 2000 of 2103 characters; analysis.json has it "
                        "whole]</span></li>"),
              std::string::npos);
    EXPECT_EQ(html.find(shown + "\xc3\xa9"), std::string::npos);
    EXPECT_EQ(html.find("END"), std::string::npos);
    // A comment of 2000 characters is shown whole, without the mark.
    ann["samples"][0]["comment"] = shown;
    put("ann.json", ann);
    ASSERT_EQ(run_results({"-q", set_->out, returned()}).exit_code, 0);
    const std::string whole = text_of(analysis_dir() + "/analysis.html");
    EXPECT_NE(whole.find("<b>Ann</b>: " + shown + "</li>"), std::string::npos);
    EXPECT_EQ(whole.find("[cut at"), std::string::npos);
}

TEST_F(Results, AbxScoresArePooledByCondition) {
    // A copy of OUTDIR's key for an ABX test: the method is the files'.
    const std::string abx = set_->root->path + "/abx";
    json results = json::parse(text_of(set_->out + "/results.json"));
    results.erase("method");
    write_text(abx + "/results.json", results.dump());
    write_text(abx + "/listener/SHA256SUMS", text_of(set_->out + "/listener/SHA256SUMS"));
    // Ann hears a64 in 9 of 10 trials in song1 and 12 of 15 in song2; Bob 15 of 20 in song1.
    auto file = [&](const std::string& who, const std::vector<std::pair<std::string, std::pair<int, int>>>& scores) {
        json samples = json::array();
        for (const auto& s : scores) {
            json trials = json::array();
            for (int t = 0; t < s.second.second; ++t) {
                const std::string x = t % 2 == 0 ? "A" : "B";
                const std::string wrong = x == "A" ? "B" : "A";
                trials.push_back({{"x", x}, {"answer", t < s.second.first ? x : wrong}, {"seconds", 3.5}});
            }
            samples.push_back({{"name", s.first},
                               {"complete", true},
                               {"stimuli", json::array({{{"file", set_->names.at(s.first).at("a64")},
                                                         {"trials", trials},
                                                         {"correct", s.second.first},
                                                         {"total", s.second.second}}})}});
        }
        return json(
            {{"format", 1}, {"test_id", set_->test_id}, {"method", "abx"}, {"listener", who}, {"samples", samples}});
    };
    put("ann.json", file("Ann", {{"song1", {9, 10}}, {"song2", {12, 15}}}));
    put("bob.json", file("Bob", {{"song1", {15, 20}}}));
    put("cy.json", listener("Cy"));  // an ABC/HR file: another method

    const results_run r = run_results({abx, returned()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("cy.json: results of an abchr test; the set's is abx"), std::string::npos) << r.err;
    const json a = json::parse(text_of(abx + "/analysis/analysis.json"));
    EXPECT_EQ(a["method"], "abx");
    const json& scores = a["abx"]["scores"];
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0]["condition"], "a64");
    EXPECT_NEAR(scores[0]["p"].get<double>(), 11.0 / 1024, 1e-15);
    EXPECT_NEAR(scores[1]["p"].get<double>(), 576.0 / 32768, 1e-15);
    EXPECT_NEAR(scores[2]["p"].get<double>(), 21700.0 / 1048576, 1e-15);
    // All samples: Ann 21/25, Bob 15/20, both below 0.05; pooled 36/45.
    const json& all = a["abx"]["conditions"].back();
    EXPECT_TRUE(all["sample"].is_null());
    EXPECT_EQ(all["listeners"], 2);
    EXPECT_EQ(all["significant"], 2);
    EXPECT_EQ(all["correct"], 36);
    EXPECT_EQ(all["total"], 45);
    // P(X >= 36), X ~ binomial(45, 1/2): sum of C(45, k), k = 36..45, over 2^45.
    EXPECT_NEAR(all["p"].get<double>(), 3.28733162291428e-05, 1e-17);
    EXPECT_FALSE(fs::exists(abx + "/analysis/grids"));
}

}  // namespace
