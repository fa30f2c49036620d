// --method mushra: its options and their errors, the screen's limit of 12 signals, the
// anchors made from each aligned original (left out where the rate cannot carry one, their
// clips a warning of the sample), the key that alone says which neutral name holds what, and
// test.json; and ABC/HR and ABX sets as they were unless one of the new options is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "batch/blind.h"
#include "batch_sets.h"
#include "output/anchor.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::vector<compare_spec> PAIR = {{"a.wav", 10, 0.9, 'i'}, {"b.wav", -10, 1.1, 'f'}};

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += a + " ";
    return s;
}

TEST(MushraOptions, RefusalsNameTheOptionAndWriteNothing) {
    temp_dir root("batch_mushra_usage_");
    ASSERT_TRUE(write_sample(root.path + "/T", "s", 1, PAIR));
    struct refused {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<refused> cases = {
        {{"--method", "mushra"}, "--method goes with --blind"},
        {{"--blind", "--method", "MUSHRA"}, "--method takes abchr, abx or mushra, not: MUSHRA"},
        {{"--blind", "--anchors", "3.5,7"}, "--anchors goes with --method mushra"},
        {{"--blind", "--method", "abx", "--anchors", "none"}, "--anchors goes with --method mushra"},
        {{"--blind", "--method", "mushra", "--anchors", "3.5,3.5"}, "--anchors takes 3.5,7, 3.5, 7 or none"},
        {{"--blind", "--method", "mushra", "--anchors", "3.5,"}, "--anchors takes 3.5,7, 3.5, 7 or none"},
        {{"--blind", "--method", "mushra", "--anchors", "3.5,7,none"}, "--anchors takes 3.5,7, 3.5, 7 or none"},
        {{"--blind", "--method", "mushra", "--anchors", ""}, "--anchors takes 3.5,7, 3.5, 7 or none"},
        {{"--blind", "--method", "mushra", "--anchors", "4"},
         "--anchors takes 3.5,7, 3.5, 7 or none, each anchor once, not: 4"},
        {{"--blind", "--method", "mushra", "--abx-trials", "20"}, "--abx-trials goes with --method abx"},
        {{"--switch", "fade"}, "--switch goes with --blind"},
        {{"--blind", "--switch", "cut"}, "--switch takes fade or crossfade, not: cut"},
        {{"--training"}, "--training goes with --blind"},
        {{"--method", "mushra", "--blind", "--raw"}, "--blind needs WAV outputs: leave out --raw"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"T", "O"});
        const batch_result r = run_batch(args, root.path);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("alignex5-batch: " + c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(root.path + "/O"));
    }
    const batch_result help = run_batch({"--help"});
    for (const char* option :
         {"--method abchr|abx|mushra", "--anchors 3.5,7|3.5|7|none", "--switch fade|crossfade", "--training"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option << " is not in --help";
    }
}

// The signals on a screen are the hidden reference, the anchors and the compare files: 13
// of them are a layout error naming the sample and the count, before anything is written;
// and a compare file may not bear a label the key gives what the batch adds.
TEST(MushraLayout, MoreThanTwelveSignalsAndTakenLabelsAreRefused) {
    struct layout_case {
        std::vector<std::string> options;
        int32_t compares;
        std::vector<std::string> extra;  // compare files besides c10.wav, c11.wav, ...
        std::vector<std::string> says;   // after "alignex5-batch: "; none: the batch runs
    };
    const std::vector<layout_case> cases = {
        {{},
         10,
         {},
         {"sample s2: 13 signals on its MUSHRA screen (the hidden reference, 2 anchors and 10 compare files), at most "
          "12"}},
        {{}, 9, {}, {}},
        {{"--anchors", "7"}, 10, {}, {}},
        {{"--anchors", "3.5"},
         11,
         {},
         {"sample s2: 13 signals on its MUSHRA screen (the hidden reference, 1 anchor and 11 compare files), at most "
          "12"}},
        {{"--anchors", "none"}, 11, {}, {}},
        {{},
         1,
         {"anchor7.wav"},
         {"sample s2: the compare file anchor7.wav has the label the key gives the MUSHRA screen's anchor7"}},
        {{},
         1,
         {"Anchor3.5.WAV"},
         {"sample s2: the compare file Anchor3.5.WAV has the label the key gives the MUSHRA screen's anchor3.5"}},
        {{},
         1,
         {"hidden reference.wav"},
         {"sample s2: the compare file hidden reference.wav has the label the key gives the MUSHRA screen's hidden "
          "reference"}},
        // An anchor not asked for leaves its label free.
        {{"--anchors", "3.5"}, 1, {"anchor7.wav"}, {}},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(joined(c.options) + std::to_string(c.compares) + " compare files " + joined(c.extra));
        temp_dir root("batch_mushra_layout_");
        std::vector<compare_spec> compares;
        for (int32_t k = 0; k < c.compares; ++k)
            compares.push_back({"c" + std::to_string(10 + k) + ".wav", k, 0.9, 'i'});
        for (const std::string& e : c.extra) compares.push_back({e, 5, 0.8, 'i'});
        // Both samples have the same labels; only s2's count is named, after s1's.
        ASSERT_TRUE(write_sample(root.path + "/T", "s1", 1, compares));
        ASSERT_TRUE(write_sample(root.path + "/T", "s2", 2, compares));
        std::vector<std::string> args = {"-q", "--blind=1", "--method", "mushra"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"T", "O"});
        const batch_result r = run_batch(args, root.path);
        if (c.says.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 2);
        for (const std::string& says : c.says) {
            EXPECT_NE(r.err.find("alignex5-batch: " + says + "\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("alignex5-batch: " + std::string(says).replace(7, 2, "s1")), std::string::npos)
                << "s1 is named too: " << r.err;
        }
        EXPECT_FALSE(fs::exists(root.path + "/O"));
    }
}

// A sample at another rate: the original and compare files of SET_FRAMES frames.
bool write_sample_at(const std::string& testdir, const std::string& sample, uint32_t seed, int32_t rate,
                     const std::vector<compare_spec>& compares, double level = 0.4) {
    const std::string dir = testdir + "/" + sample;
    fs::create_directories(dir);
    const std::vector<double> music = music_signal(SET_FRAMES, seed, level);
    if (!write_wav(dir + "/original.wav", stereo16(to_int16(music), rate))) return false;
    uint32_t s = seed * 100;
    for (const compare_spec& c : compares) {
        const std::vector<double> v = delayed(music, c.delay, c.scale, SET_FRAMES, ++s);
        if (!write_wav(dir + "/" + c.name, stereo16(to_int16(v), rate))) return false;
    }
    return true;
}

// What write_anchor makes of the file `path`, and its clips.
std::vector<uint8_t> anchor_of_file(const std::string& path, int32_t id, int32_t* clips) {
    FILE* in = std::fopen(path.c_str(), "rb");
    FILE* out = std::tmpfile();
    output_wav w{};
    anchor_result r{};
    std::vector<uint8_t> bytes;
    if (in != nullptr && out != nullptr && read_output_header(in, &w) == 0 &&
        write_anchor(in, out, id, w.rate, w.frames, &r) == 0) {
        std::rewind(out);
        int c = 0;
        while ((c = std::fgetc(out)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    }
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    *clips = r.clips;
    return bytes;
}

class MushraSet : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::vector<compare_spec> compares = {{"opus96.wav", 37, 0.8, 'i'}, {"vorbis5.wav", -23, 1.1, 'i'}};
        ASSERT_TRUE(write_sample_at(root_.path + "/T", "song1", 1, 44100, compares));
        // A loud original, limited at full scale, and compare files no louder: its output
        // comes near full scale, where its low-pass overshoots.
        const std::vector<compare_spec> level = {{"opus96.wav", 37, 1.0, 'i'}, {"vorbis5.wav", -23, 1.1, 'i'}};
        ASSERT_TRUE(write_sample_at(root_.path + "/T", "loud", 2, 48000, level, 1.6));
        // 11025 Hz holds nothing above 5512.5 Hz: no 7 kHz anchor.
        ASSERT_TRUE(write_sample_at(root_.path + "/T", "phone", 3, 11025, compares));
    }
    temp_dir root_{"batch_mushra_"};
};

TEST_F(MushraSet, TheKeyAloneSaysWhatEachNeutralNameHolds) {
    const batch_result b = run_batch({"-q", "--blind=42", "--method", "mushra", "T", "O"}, root_.path);
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    const std::string out = root_.path + "/O";
    const nlohmann::json results = nlohmann::json::parse(text_of(out + "/results.json"));
    const auto rows = csv_rows(text_of(out + "/key.csv"));
    ASSERT_EQ(rows[0], (std::vector<std::string>{"sample", "name", "label", "source"}));
    // The items: the compare files in byte order, the hidden reference, the anchors that fit.
    const std::map<std::string, std::vector<std::string>> items = {
        {"song1", {"opus96", "vorbis5", "hidden reference", "anchor3.5", "anchor7"}},
        {"loud", {"opus96", "vorbis5", "hidden reference", "anchor3.5", "anchor7"}},
        {"phone", {"opus96", "vorbis5", "hidden reference", "anchor3.5"}},
    };
    std::map<std::string, std::vector<std::string>> names;  // sample: its neutral names in the key
    for (size_t k = 1; k < rows.size(); ++k) {
        const std::vector<std::string>& row = rows[k];
        ASSERT_EQ(row.size(), 4u);
        SCOPED_TRACE(row[0] + "/" + row[1]);
        const std::vector<std::string>& sample_items = items.at(row[0]);
        const std::vector<int32_t> order = neutral_order(42, row[0], static_cast<int32_t>(sample_items.size()));
        EXPECT_EQ(row[2], sample_items[static_cast<size_t>(order[static_cast<size_t>(row[1][0] - 'A')])]);
        const bool from_original = row[2] == "hidden reference" || row[2].rfind("anchor", 0) == 0;
        EXPECT_EQ(row[3], "../../T/" + row[0] + "/" + (from_original ? "original" : row[2]) + ".wav");
        EXPECT_EQ(results["key"][k - 1]["label"], row[2]);
        names[row[0]].push_back(row[1]);
        // Each neutral name holds the file its label says, and an anchor is write_anchor's of
        // the aligned original, kept beside it in the sample's folder.
        const std::string held = out + "/listener/" + row[0] + "/" + row[1];
        const std::string kept =
            out + "/" + row[0] + "/" + (row[2] == "hidden reference" ? std::string("original") : row[2]) + ".final.wav";
        EXPECT_EQ(read_bytes(held), read_bytes(kept));
        for (int32_t id = 0; id < ANCHOR_COUNT; ++id) {
            if (row[2] != anchor_design_of(id)->label) continue;
            int32_t clips = 0;
            EXPECT_EQ(read_bytes(held), anchor_of_file(out + "/" + row[0] + "/original.final.wav", id, &clips));
        }
    }
    const nlohmann::json test = nlohmann::json::parse(text_of(out + "/listener/test.json"));
    EXPECT_EQ(test["method"], "mushra");
    EXPECT_EQ(test["switch"], "fade");
    EXPECT_EQ(test["training"], false);
    EXPECT_EQ(test["trials"], nullptr);
    EXPECT_EQ(results["method"], "mushra");
    EXPECT_EQ(results["switch"], "fade");
    ASSERT_EQ(test["samples"].size(), 3u);
    for (const nlohmann::json& s : test["samples"]) {
        const std::string name = s["name"];
        SCOPED_TRACE(name);
        // test.json names only neutral names: every file of the screen, in name order, and
        // the open reference; which is which is in the key alone.
        std::vector<std::string> expected;
        for (const std::string& n : names[name]) expected.push_back(name + "/" + n);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(s["files"].get<std::vector<std::string>>(), expected);
        EXPECT_EQ(s["reference"], name + "/reference.wav");
        std::set<std::string> fields;
        for (const auto& f : s.items()) fields.insert(f.key());
        EXPECT_EQ(fields, (std::set<std::string>{"files", "frames", "name", "rate", "reference"}));
        EXPECT_EQ(s["rate"], name == "song1" ? 44100 : name == "loud" ? 48000 : 11025);
        // Equal lengths and headers: an anchor is not told apart by its size.
        const std::string folder = out + "/listener/" + name;
        const std::vector<uint8_t> reference = read_bytes(folder + "/reference.wav");
        for (const std::string& n : names[name]) {
            const std::vector<uint8_t> f = read_bytes(folder + "/" + n);
            EXPECT_EQ(f.size(), reference.size()) << n;
            EXPECT_TRUE(std::equal(f.begin(), f.begin() + 44, reference.begin())) << n;
        }
    }
    const std::string test_text = text_of(out + "/listener/test.json");
    for (const char* kind : {"anchor", "hidden", "opus96", "vorbis5", "original", "3.5", "lowpass"}) {
        EXPECT_EQ(test_text.find(kind), std::string::npos) << kind << " in test.json";
    }
    EXPECT_EQ(std::system(("cd '" + out + "/listener' && sha256sum -c --quiet SHA256SUMS").c_str()), 0);
    EXPECT_EQ(std::system(("cd '" + out + "' && sha256sum -c --quiet SHA256SUMS").c_str()), 0);
    // The hidden reference is always on the screen, and the summary says what its sums show.
    EXPECT_NE(b.out.find("hidden reference: listener/SHA256SUMS gives it the same digest as reference.wav"),
              std::string::npos)
        << b.out;
}

// At 11025 Hz the 7 kHz anchor is left out, with a note of its sample; a loud original's
// anchors clip, counted as the writer counts them and a warning of its sample, named by
// its neutral name in the set's line.
TEST_F(MushraSet, AnchorsLeftOutAndClipsAreTheSamplesNotesAndWarnings) {
    const batch_result b = run_batch({"-q", "--blind=42", "--method", "mushra", "T", "O"}, root_.path);
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    const std::string out = root_.path + "/O";
    const nlohmann::json results = nlohmann::json::parse(text_of(out + "/results.json"));
    std::map<std::string, const nlohmann::json*> samples;
    for (const nlohmann::json& s : results["samples"]) samples[s["name"]] = &s;

    const std::string note =
        "anchor7 left out: at 11025 Hz the file holds nothing above 5512.5 Hz, and its mask begins at 8000 Hz";
    EXPECT_NE(b.out.find("Notes:\n  phone: " + note + "\n"), std::string::npos) << b.out;
    const nlohmann::json& phone = (*samples["phone"])["anchors"];
    ASSERT_EQ(phone.size(), 2u);
    EXPECT_EQ(phone[0]["label"], "anchor3.5");
    EXPECT_EQ(phone[0]["output"], "anchor3.5.final.wav");
    EXPECT_EQ(phone[0]["taps"], 61);
    EXPECT_EQ(phone[0]["note"], nullptr);
    EXPECT_EQ(phone[1]["label"], "anchor7");
    EXPECT_EQ(phone[1]["note"], note);
    EXPECT_EQ(phone[1]["output"], nullptr);
    EXPECT_FALSE(fs::exists(out + "/phone/anchor7.final.wav"));
    EXPECT_EQ(names_in(out + "/listener/phone"),
              (std::vector<std::string>{"A.wav", "B.wav", "C.wav", "D.wav", "reference.wav"}));

    // The loud sample's clips, as write_anchor counts them on its aligned original.
    std::set<std::string> warned_labels;
    int32_t warned = 0;
    for (int32_t id = 0; id < ANCHOR_COUNT; ++id) {
        const char* label = anchor_design_of(id)->label;
        SCOPED_TRACE(label);
        int32_t clips = 0;
        anchor_of_file(out + "/loud/original.final.wav", id, &clips);
        const nlohmann::json& a = (*samples["loud"])["anchors"][static_cast<size_t>(id)];
        EXPECT_EQ(a["label"], label);
        EXPECT_EQ(a["clips"], clips);
        EXPECT_EQ(a["output_sha256"].is_string(), true);
        if (clips == 0) continue;
        ++warned;
        const std::string text = "Clipped " + std::to_string(clips) +
                                 " times: the low-pass overshoots where the original comes near full scale; "
                                 "limited to 16 bits as alignex5 limits its outputs";
        ASSERT_EQ(a["warnings"].size(), 1u);
        EXPECT_EQ(a["warnings"][0]["kind"], "clip");
        EXPECT_EQ(a["warnings"][0]["text"], text);
        EXPECT_NE(b.out.find(std::string("\n") + label + "\n  loud: " + text + "\n"), std::string::npos) << b.out;
        warned_labels.insert(label);
    }
    std::string flagged;  // in the key's order
    for (const nlohmann::json& k : results["key"]) {
        if (k["sample"] == "loud" && warned_labels.count(k["label"]) != 0) {
            flagged += ", loud/" + k["name"].get<std::string>();
        }
    }
    ASSERT_GT(warned, 0) << "the loud original's anchors do not clip: the fixture no longer shows it";
    EXPECT_NE(b.out.find("loud   ok        3 files  " + std::to_string(warned) +
                         (warned == 1 ? " warning\n" : " warnings\n")),
              std::string::npos)
        << b.out;
    EXPECT_NE(b.out.find(std::to_string(warned) + " files with warnings in it: " + flagged.substr(2) + ";"),
              std::string::npos)
        << b.out;
    for (const char* quiet : {"song1", "phone"}) {
        for (const nlohmann::json& a : (*samples[quiet])["anchors"]) EXPECT_TRUE(a["warnings"].empty()) << quiet;
    }
    // results.csv: a row for each anchor, role anchor, its warnings with the others'.
    const std::string csv = text_of(out + "/results.csv");
    EXPECT_NE(csv.find("\nphone,0,none,anchor7,anchor,,,,,,,,,,,,,,,\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nloud,0,none,anchor3.5,anchor,"), std::string::npos) << csv;
}

// An anchor that cannot be written (a full disk) costs the set, as any of its files does:
// the samples and their results are published, the anchor is in neither, and the last line
// names the neutral name it was to have and why. The next batch makes it.
TEST_F(MushraSet, AnAnchorThatCannotBeWrittenCostsTheSet) {
    // One sample at a time: loud's anchors are the first two made, its 7 kHz one the second.
    ASSERT_EQ(setenv("ALIGNEX5_BATCH_FULL", "anchor:2", 1), 0);
    const batch_result b = run_batch({"-q", "-j", "1", "--blind=42", "--method", "mushra", "T", "O"}, root_.path);
    unsetenv("ALIGNEX5_BATCH_FULL");
    EXPECT_EQ(b.exit_code, 1);
    const std::vector<int32_t> order = neutral_order(42, "loud", 5);
    const int32_t place = static_cast<int32_t>(std::find(order.begin(), order.end(), 4) - order.begin());
    const std::string last = b.err.substr(b.err.rfind('\n', b.err.size() - 2) + 1);
    EXPECT_EQ(last, "alignex5-batch: cannot write listener/loud/" + neutral_name(place) +
                        " (its anchor anchor7 could not be made): No space left on device; the listener's set was "
                        "not written\n")
        << b.err;
    const std::string out = root_.path + "/O";
    EXPECT_FALSE(fs::exists(out + "/listener"));
    EXPECT_FALSE(fs::exists(out + "/key.csv"));
    EXPECT_FALSE(fs::exists(out + "/loud/anchor7.final.wav"));
    EXPECT_TRUE(fs::exists(out + "/loud/anchor3.5.final.wav"));
    const nlohmann::json results = nlohmann::json::parse(text_of(out + "/results.json"));
    const nlohmann::json& anchors = results["samples"][0]["anchors"];
    EXPECT_EQ(anchors[1]["output"], nullptr);
    EXPECT_TRUE(anchors[0]["output"].is_string());
    const std::string written = results["written"].dump();
    EXPECT_NE(written.find("\"loud/anchor3.5.final.wav\""), std::string::npos) << written;
    EXPECT_EQ(written.find("\"loud/anchor7.final.wav\""), std::string::npos) << written;
    EXPECT_EQ(std::system(("cd '" + out + "' && sha256sum -c --quiet SHA256SUMS").c_str()), 0);
    const batch_result again = run_batch({"-q", "--blind=42", "--method", "mushra", "T", "O"}, root_.path);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(fs::exists(out + "/loud/anchor7.final.wav"));
    EXPECT_TRUE(fs::exists(out + "/listener/loud/" + neutral_name(place)));
}

// --switch and --training go to test.json (and results.json) for the page: with MUSHRA
// always, with ABC/HR and ABX only when given; nothing else of the set changes.
TEST_F(MushraSet, SwitchAndTrainingAreRecordedForThePage) {
    struct recorded {
        std::vector<std::string> options;
        nlohmann::json switch_field;  // null: not in test.json
        nlohmann::json training;
    };
    const std::vector<recorded> cases = {
        {{"--method", "mushra"}, "fade", false},
        {{"--method", "mushra", "--switch", "crossfade", "--training"}, "crossfade", true},
        {{"--method", "abchr", "--switch", "fade"}, "fade", nullptr},
        {{"--method", "abx", "--training"}, nullptr, true},
        {{"--switch", "crossfade", "--training"}, "crossfade", true},
    };
    for (const recorded& c : cases) {
        SCOPED_TRACE(joined(c.options));
        fs::remove_all(root_.path + "/O");
        std::vector<std::string> args = {"-q", "--blind=3"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"T", "O"});
        const batch_result b = run_batch(args, root_.path);
        ASSERT_EQ(b.exit_code, 0) << b.err;
        const nlohmann::json test = nlohmann::json::parse(text_of(root_.path + "/O/listener/test.json"));
        const nlohmann::json results = nlohmann::json::parse(text_of(root_.path + "/O/results.json"));
        for (const nlohmann::json* j : {&test, &results}) {
            EXPECT_EQ(j->contains("switch") ? (*j)["switch"] : nlohmann::json(nullptr), c.switch_field);
            EXPECT_EQ(j->contains("training") ? (*j)["training"] : nlohmann::json(nullptr), c.training);
        }
    }
}

// An ABC/HR or ABX set without the new options: test.json holds its fields and no other, in
// the same layout; results.json and the sample folders know of no anchor; and --switch or
// --training change test.json alone of the set's files (the sounds, the key and the id stay).
TEST_F(MushraSet, AbchrAndAbxSetsAreAsTheyWere) {
    for (const char* method : {"abchr", "abx"}) {
        SCOPED_TRACE(method);
        std::map<std::string, std::vector<uint8_t>> plain;
        for (const bool with_options : {false, true}) {
            fs::remove_all(root_.path + "/O");
            std::vector<std::string> args = {"-q", "--blind=9", "--method", method};
            if (with_options) args.insert(args.end(), {"--switch", "crossfade", "--training"});
            args.insert(args.end(), {"T", "O"});
            const batch_result b = run_batch(args, root_.path);
            ASSERT_EQ(b.exit_code, 0) << b.err;
            const std::string out = root_.path + "/O";
            const std::string test_text = text_of(out + "/listener/test.json");
            nlohmann::json test = nlohmann::json::parse(test_text);
            if (!with_options) {
                // Rebuilt from the fields alone, in the batch's layout: the same bytes.
                const nlohmann::json fields = {{"format", test["format"]},
                                               {"id", test["id"]},
                                               {"method", test["method"]},
                                               {"samples", test["samples"]},
                                               {"trials", test["trials"]}};
                EXPECT_EQ(fields.dump(2) + "\n", test_text);
                for (const nlohmann::json& s : test["samples"]) EXPECT_EQ(s.size(), 5u);
                const std::string results_text = text_of(out + "/results.json");
                for (const char* field : {"\"switch\"", "\"training\"", "\"anchors\"", "anchor3.5", "anchor7"}) {
                    EXPECT_EQ(results_text.find(field), std::string::npos) << field;
                }
                EXPECT_EQ(names_in(out + "/song1"),
                          (std::vector<std::string>{"alignex5.log", "opus96.final.wav", "original.final.wav",
                                                    "vorbis5.final.wav"}));
                EXPECT_EQ(text_of(out + "/results.csv").find(",anchor,"), std::string::npos);
                EXPECT_EQ(b.out.find("hidden reference"), std::string::npos) << "no hidden reference unless asked";
                EXPECT_EQ(b.out.find("Notes:"), std::string::npos) << "no anchor to leave out";
                plain = tree_of(out);
                continue;
            }
            const auto now = tree_of(out);
            std::set<std::string> changed;
            for (const auto& f : now) {
                if (plain.count(f.first) == 0 || plain[f.first] != f.second) changed.insert(f.first);
            }
            EXPECT_EQ(now.size(), plain.size());
            // test.json, what sums it and what holds it, and results.json, which records the
            // options and the zip's digest.
            EXPECT_EQ(changed, (std::set<std::string>{"listener/test.json", "listener/SHA256SUMS", "listener.zip",
                                                      "results.json", "SHA256SUMS"}));
            test.erase("switch");
            test.erase("training");
            nlohmann::json before = nlohmann::json::parse(
                std::string(plain["listener/test.json"].begin(), plain["listener/test.json"].end()));
            EXPECT_EQ(test, before);
        }
    }
}

}  // namespace
