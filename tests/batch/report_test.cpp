// What the batch tells, in its files for programs and on stdout: names that are not UTF-8
// under the stated escape, a failure's whole message, a file cut short, what the
// listener's set holds and where its key is.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "batch/layout.h"
#include "batch_sets.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

TEST(NameEscape, ReversibleAndPlainForUtf8) {
    struct name_case {
        std::string name;
        std::string text;
    };
    const name_case cases[] = {
        {"song1", "song1"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // valid UTF-8 stays as it is
        {"bad\xff", "bad\\xff"},
        {"op\xe9.wav", "op\\xe9.wav"},
        {"a\\b", "a\\\\b"},                            // a backslash alone is doubled
        {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong '/' is not UTF-8
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // nor a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // nor beyond U+10FFFF
        {"x\xe2\x82", "x\\xe2\\x82"},                  // nor a cut sequence
        {"\\x41\xff", "\\\\x41\\xff"},                 // a name that looks escaped
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escaped_name(c.name), c.text);
        std::string back;
        ASSERT_TRUE(unescaped_name(c.text, &back));
        EXPECT_EQ(back, c.name);
        // What JSON holds must be UTF-8, or the library refuses to write it.
        EXPECT_NO_THROW(nlohmann::json(c.text).dump());
    }
    std::string back;
    EXPECT_FALSE(unescaped_name("a\\qb", &back));
    EXPECT_FALSE(unescaped_name("a\\x4", &back));
}

// Sample, compare and folder names that are not UTF-8: results.json is written, its names
// decode to the files on disk, and the next batch takes the OUTDIR it wrote.
TEST(NameEscape, NamesThatAreNotUtf8GoThroughResultsAndBack) {
    temp_dir root("batch_names_");
    const std::string testdir = "t\xfe";
    const std::vector<compare_spec> pair = {{"op\xe9.wav", 10, 0.9, 'i'}, {"b.wav", -10, 1.1, 'f'}};
    ASSERT_TRUE(write_sample(root.path + "/" + testdir, "bad\xff", 1, pair));
    ASSERT_TRUE(write_sample(root.path + "/" + testdir, "back\\slash", 2, pair));
    // A listener's set goes to any system: a sample name that some system cannot hold, or
    // that is not UTF-8, is refused for it, before anything is written.
    batch_result r = run_batch({"-q", "--blind=4", testdir, "O"}, root.path);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("sample back\\slash: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sample bad\xff: with --blind its name is a folder of the listener's set, and is not valid "
                         "UTF-8"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(root.path + "/O"));
    r = run_batch({"-q", testdir, "N"}, root.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const nlohmann::json j = nlohmann::json::parse(text_of(root.path + "/N/results.json"));
    EXPECT_EQ(j["samples"][0]["name"], "back\\\\slash");
    EXPECT_EQ(j["samples"][1]["name"], "bad\\xff");
    EXPECT_EQ(j["samples"][1]["files"][2]["label"], "op\\xe9");
    EXPECT_EQ(j["samples"][1]["files"][2]["input"], "../../t\\xfe/bad\\xff/op\\xe9.wav");
    for (const nlohmann::json& w : j["written"]) {
        std::string name;
        ASSERT_TRUE(unescaped_name(w.get<std::string>(), &name)) << w;
        EXPECT_TRUE(fs::exists(root.path + "/N/" + name)) << w;
    }
    r = run_batch({"-q", testdir, "N"}, root.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // With a sample name the set can carry, the key names the other names escaped.
    fs::remove_all(root.path + "/" + testdir + "/back\\slash");
    fs::rename(root.path + "/" + testdir + "/bad\xff", root.path + "/" + testdir + "/good");
    r = run_batch({"-q", "--blind=4", testdir, "O"}, root.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json blind = nlohmann::json::parse(text_of(root.path + "/O/results.json"));
    for (const nlohmann::json& w : blind["written"]) {
        std::string name;
        ASSERT_TRUE(unescaped_name(w.get<std::string>(), &name)) << w;
        EXPECT_TRUE(fs::exists(root.path + "/O/" + name)) << w;
    }
    const std::string key = text_of(root.path + "/O/key.csv");
    EXPECT_NE(key.find(",op\\xe9,../../t\\xfe/good/op\\xe9.wav\n"), std::string::npos) << key;

    r = run_batch({"-q", "--blind=4", testdir, "O"}, root.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// An OUTDIR so deep that the inputs' names from it would pass the longest name a run takes:
// the runs are given the absolute names, which are short.
TEST(InputNames, TheShorterNameWhereTheRelativeOneIsTooLong) {
    temp_dir root("batch_deep_");
    ASSERT_TRUE(write_sample(root.path + "/T", "s", 1, {{"a.wav", 10, 0.9, 'i'}}));
    std::string deep = "O";
    for (int k = 0; k < 340; ++k) deep += "/d";
    const batch_result r = run_batch({"-q", "T", deep}, root.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(text_of(root.path + "/" + deep + "/results.json"));
    EXPECT_EQ(j["samples"][0]["files"][1]["input"], fs::canonical(root.path).string() + "/T/s/a.wav");
    EXPECT_NE(text_of(root.path + "/" + deep + "/s/alignex5.log")
                  .find("original reference file:" + fs::canonical(root.path).string() + "/T/s/original.wav"),
              std::string::npos);
}

TEST(Summary, TellsTheWholeStory) {
    temp_dir root("batch_summary_");
    const std::string t = root.path + "/T";
    const std::vector<compare_spec> pair = {{"a.wav", 10, 0.9, 'i'}, {"b.wav", -10, 1.1, 'f'}};
    ASSERT_TRUE(write_sample(t, "s1", 1, pair));
    ASSERT_TRUE(write_sample(t, "s2", 2, pair));
    ASSERT_TRUE(write_sample(t, "s3", 3, pair));
    // s2's b.wav is cut short: its data chunk claims more than the file holds.
    std::vector<uint8_t> b = read_bytes(t + "/s2/b.wav");
    b.resize(b.size() - 8 * 2000);
    ASSERT_TRUE(write_bytes(t + "/s2/b.wav", b));
    // s3's a.wav has another rate: the run's message takes two lines.
    const std::vector<double> music = music_signal(SET_FRAMES, 9);
    ASSERT_TRUE(write_wav(t + "/s3/a.wav", stereo16(to_int16(music), 48000)));

    const batch_result r = run_batch({"-q", "--blind=7", "--hidden-reference", "T", "O"}, root.path);
    ASSERT_EQ(r.exit_code, 1) << r.err;
    const nlohmann::json j = nlohmann::json::parse(text_of(root.path + "/O/results.json"));
    const std::string message = j["samples"][2]["status"]["message"];
    EXPECT_NE(message.find("a.wav"), std::string::npos) << message;
    EXPECT_NE(message.find("This file has a sampling rate 48000 Hz.\n But the original reference file is 44100 Hz."),
              std::string::npos)
        << message;
    const nlohmann::json& cut = j["samples"][1]["files"][2]["warnings"];
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0]["kind"], "cut short");
    EXPECT_EQ(cut[0]["text"], "the data chunk claims 20000 frames, the file holds 18000: it is cut short");

    // The neutral name that holds s2's b.
    std::string b_name;
    for (const nlohmann::json& k : j["key"]) {
        if (k["sample"] == "s2" && k["label"] == "b") b_name = k["name"];
    }
    ASSERT_FALSE(b_name.empty());
    for (const std::string& says : {
             std::string("s1  ok        3 files  0 warnings\n"),
             std::string("s2  ok        3 files  1 warning\n"),
             std::string("Warnings:\nb\n  s2: "),
             std::string(" the data chunk claims 20000 frames, the file holds 18000: it is cut short\n"),
             "Failures:\n  s3: exit 21 (intake): " + message.substr(0, message.find('\n')) +
                 "\n     But the original reference file is 44100 Hz.\n",
             "listener set: 2 of 3 samples (s3 failed), 1 file with warnings in it: s2/" + b_name +
                 "; the key is in key.csv and results.json: keep them from listeners\n",
             std::string("hidden reference: listener/SHA256SUMS gives it the same digest as reference.wav"),
         }) {
        EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n---\n" << r.out;
    }

    // results.csv: the message in a column of its own, quoted where it holds a line end.
    const std::string csv = text_of(root.path + "/O/results.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')).substr(csv.find('\n') - 8), ",message");
    EXPECT_NE(csv.find(",\"" + message + "\"\n"), std::string::npos) << csv;
}

}  // namespace
