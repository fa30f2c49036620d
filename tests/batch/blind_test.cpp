// The listener's set: an order that follows from the seed and the sample's name alone,
// a key that agrees with the files, and nothing in listener/ that gives a label away.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "batch/blind.h"
#include "batch_sets.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

// The published SplitMix64 and FNV-1a values: the order is the same on every system only
// while these hold.
TEST(BlindOrder, GeneratorAndHashAreTheStatedOnes) {
    uint64_t state = 1234567;
    EXPECT_EQ(splitmix64_next(&state), 6457827717110365317ULL);
    EXPECT_EQ(splitmix64_next(&state), 3203168211198807973ULL);
    EXPECT_EQ(splitmix64_next(&state), 9817491932198370423ULL);
    EXPECT_EQ(fnv1a64(""), 0xCBF29CE484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xAF63DC4C8601EC8CULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171F73967E8ULL);
}

// The orders below were checked against a separate model of the function as docs/batch.md
// states it (a few lines of Python with 64-bit masking).
TEST(BlindOrder, AFixedSeedGivesTheGoldenOrder) {
    struct golden {
        uint64_t seed;
        const char* sample;
        int32_t count;
        std::vector<int32_t> order;
    };
    const golden goldens[] = {
        {42, "song1", 5, {3, 2, 0, 1, 4}},
        {42, "song2", 5, {2, 3, 4, 0, 1}},
        {7, "song1", 5, {0, 3, 4, 2, 1}},
        {0, "piano", 14, {0, 4, 7, 6, 8, 1, 12, 13, 11, 5, 3, 9, 2, 10}},
    };
    for (const golden& g : goldens) {
        SCOPED_TRACE(g.sample);
        const std::vector<int32_t> order = neutral_order(g.seed, g.sample, g.count);
        std::vector<int32_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        for (int32_t k = 0; k < g.count; ++k) EXPECT_EQ(sorted[k], k) << "not a permutation";
        EXPECT_EQ(order, g.order);
    }
}

// A bounded draw rejects the values that would favour the low results: with a bound just
// above 2^63 nearly half the draws are drawn again, and every result stays below it.
TEST(BlindOrder, BoundedDrawsStayInRangeAndAreEven) {
    uint64_t state = 5;
    const uint64_t bound = (1ULL << 63) + 1;
    int high = 0;
    for (int k = 0; k < 2000; ++k) {
        const uint64_t v = bounded_draw(&state, bound);
        ASSERT_LT(v, bound);
        high += v >= bound / 2 ? 1 : 0;
    }
    // r % bound over all 64-bit r would put three quarters of the results below bound / 2.
    EXPECT_GT(high, 850);
    EXPECT_LT(high, 1150);
    std::map<uint64_t, int> counts;
    for (int k = 0; k < 6000; ++k) ++counts[bounded_draw(&state, 3)];
    ASSERT_EQ(counts.size(), 3u);
    for (const auto& c : counts) EXPECT_NEAR(c.second, 2000, 200);
}

class BlindSet : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::vector<compare_spec> compares = {
            {"opus96kbps.wav", 37, 0.8, 'f'}, {"vorbisq5x.wav", -23, 1.25, 'I'}, {"lame128cbr.wav", 576, 1.0, 'i'}};
        ASSERT_TRUE(write_sample(root_.path + "/T", "song1", 1, compares));
        ASSERT_TRUE(write_sample(root_.path + "/T", "song2", 2, compares));
    }
    const std::vector<std::string> labels_ = {"opus96kbps", "vorbisq5x", "lame128cbr"};
    temp_dir root_{"batch_blind_"};
};

TEST_F(BlindSet, TheKeyAndTheListenersSetAgree) {
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "with a hidden reference" : "without");
        std::filesystem::remove_all(root_.path + "/O");
        std::vector<std::string> args = {"-q", "--blind=42", "T", "O"};
        if (hidden) args.insert(args.begin(), "--hidden-reference");
        const batch_result b = run_batch(args, root_.path);
        ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
        const std::string out = root_.path + "/O";
        const nlohmann::json results = nlohmann::json::parse(text_of(out + "/results.json"));
        EXPECT_EQ(results["seed"], 42);
        const auto rows = csv_rows(text_of(out + "/key.csv"));
        ASSERT_EQ(rows.size(), 1 + 2 * (hidden ? 4u : 3u));
        EXPECT_EQ(rows[0], (std::vector<std::string>{"sample", "name", "label", "source"}));
        EXPECT_EQ(results["key"].size(), rows.size() - 1);
        for (size_t k = 1; k < rows.size(); ++k) {
            const std::vector<std::string>& row = rows[k];
            SCOPED_TRACE(row[0] + "/" + row[1]);
            ASSERT_EQ(row.size(), 4u);
            EXPECT_EQ(results["key"][k - 1]["label"], row[2]);
            const bool reference = row[2] == "hidden reference";
            const std::string output = reference ? "original.final.wav" : row[2] + ".final.wav";
            EXPECT_EQ(row[3], "../../T/" + row[0] + "/" + (reference ? std::string("original") : row[2]) + ".wav");
            EXPECT_EQ(read_bytes(out + "/listener/" + row[0] + "/" + row[1]),
                      read_bytes(out + "/" + row[0] + "/" + output));
            // The documented order: neutral name i holds item order[i], the compare files in
            // byte order of their names, then the hidden reference.
            const std::vector<std::string> items = {"lame128cbr", "opus96kbps", "vorbisq5x", "hidden reference"};
            const std::vector<int32_t> order = neutral_order(42, row[0], hidden ? 4 : 3);
            EXPECT_EQ(items[order[row[1][0] - 'A']], row[2]);
        }
        for (const char* sample : {"song1", "song2"}) {
            const std::string folder = out + "/listener/" + sample;
            EXPECT_EQ(read_bytes(folder + "/reference.wav"), read_bytes(out + "/" + sample + "/original.final.wav"));
            std::vector<std::string> expected = {"A.wav", "B.wav", "C.wav"};
            if (hidden) expected.push_back("D.wav");
            expected.push_back("reference.wav");
            ASSERT_EQ(names_in(folder), expected);
            // Equal lengths, equal headers, modification times in name order.
            const std::vector<uint8_t> first = read_bytes(folder + "/A.wav");
            struct stat before;
            ASSERT_EQ(stat((folder + "/A.wav").c_str(), &before), 0);
            for (const std::string& n : expected) {
                const std::vector<uint8_t> f = read_bytes(folder + "/" + n);
                EXPECT_EQ(f.size(), first.size()) << n;
                EXPECT_TRUE(std::equal(f.begin(), f.begin() + 44, first.begin())) << n;
                struct stat now;
                ASSERT_EQ(stat((folder + "/" + n).c_str(), &now), 0);
                EXPECT_LE(before.st_mtim.tv_sec * 1000000000LL + before.st_mtim.tv_nsec,
                          now.st_mtim.tv_sec * 1000000000LL + now.st_mtim.tv_nsec)
                    << n;
                before = now;
            }
        }
        // No label anywhere in listener/: not in a name, not in a byte.
        for (const auto& f : tree_of(out + "/listener")) {
            const std::string bytes(f.second.begin(), f.second.end());
            for (const std::string& label : labels_) {
                EXPECT_EQ(f.first.find(label), std::string::npos) << f.first;
                EXPECT_EQ(bytes.find(label), std::string::npos) << label << " in " << f.first;
            }
        }
        const nlohmann::json test = nlohmann::json::parse(text_of(out + "/listener/test.json"));
        EXPECT_EQ(test["format"], 2);
        EXPECT_EQ(test["method"], "abchr");
        EXPECT_EQ(test["trials"], nullptr);
        ASSERT_EQ(test["samples"].size(), 2u);
        EXPECT_EQ(test["samples"][1]["name"], "song2");
        EXPECT_EQ(test["samples"][1]["reference"], "song2/reference.wav");
        EXPECT_EQ(test["samples"][1]["files"].size(), hidden ? 4u : 3u);
        EXPECT_EQ(test["samples"][1]["files"][0], "song2/A.wav");
        EXPECT_EQ(test["samples"][1]["rate"], 44100);
        EXPECT_EQ(test["samples"][1]["frames"], results["samples"][1]["usable_length"]);
        EXPECT_EQ(std::system(("cd '" + out + "/listener' && sha256sum -c --quiet SHA256SUMS").c_str()), 0);
    }
}

// The set carries its page, a note for the listener and an id that ties results to exactly
// its sounds; the zip to send holds the set and nothing else, the same bytes each time.
TEST_F(BlindSet, TheSetCarriesItsPageItsIdAndItsZip) {
    std::string first_zip;
    for (const char* out : {"O", "O2"}) {
        const batch_result b =
            run_batch({"-q", "--blind=5", "--method", "abx", "--abx-trials", "20", "T", out}, root_.path);
        ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
        const std::string o = root_.path + "/" + out;
        const std::string set = o + "/listener";
        for (const char* own : {"listen.html", "README.txt"})
            EXPECT_TRUE(std::filesystem::exists(set + "/" + own)) << own;
        EXPECT_NE(text_of(set + "/listen.html").find("<html"), std::string::npos);
        EXPECT_EQ(std::system(("cd '" + set + "' && sha256sum -c --quiet SHA256SUMS").c_str()), 0);
        const std::string sums = text_of(set + "/SHA256SUMS");
        for (const char* listed : {"  listen.html\n", "  README.txt\n", "  test.json\n", "  song1/A.wav\n"}) {
            EXPECT_NE(sums.find(listed), std::string::npos) << listed;
        }
        // The id, computed apart: sha256sum of the lines that name WAV files.
        const std::string id_file = o + "/id.txt";
        ASSERT_EQ(std::system(
                      ("grep '\\.wav$' '" + set + "/SHA256SUMS' | sha256sum | cut -c1-64 > '" + id_file + "'").c_str()),
                  0);
        const std::string id = text_of(id_file).substr(0, 64);
        std::filesystem::remove(id_file);
        const nlohmann::json test = nlohmann::json::parse(text_of(set + "/test.json"));
        const nlohmann::json results = nlohmann::json::parse(text_of(o + "/results.json"));
        EXPECT_EQ(test["id"], id);
        EXPECT_EQ(test["method"], "abx");
        EXPECT_EQ(test["trials"], 20);
        EXPECT_EQ(results["test_id"], id);
        EXPECT_EQ(results["method"], "abx");
        EXPECT_EQ(results["trials"], 20);

        // listener.zip: every file of the set, in name order, under listener/, and no other.
        const std::string list_file = o + "/list.txt";
        ASSERT_EQ(std::system(("unzip -Z1 '" + o + "/listener.zip' > '" + list_file + "'").c_str()), 0);
        std::string expected;
        for (const auto& f : tree_of(set)) expected += "listener/" + f.first + "\n";
        EXPECT_EQ(text_of(list_file), expected);
        std::filesystem::remove(list_file);
        EXPECT_EQ(results["listener_zip"]["name"], "listener.zip");
        EXPECT_NE(
            text_of(o + "/SHA256SUMS").find(results["listener_zip"]["sha256"].get<std::string>() + "  listener.zip\n"),
            std::string::npos);
        const std::string zip = text_of(o + "/listener.zip");
        if (first_zip.empty()) {
            first_zip = zip;
        } else {
            EXPECT_TRUE(zip == first_zip) << "the same set gives another zip";
        }
    }
}

// A sample whose name is not ASCII: its entries in listener.zip say that their names are
// UTF-8 (bit 11 of the general purpose flags, in the local header and in the central
// directory), so that no unzip reads them as code page 437; ASCII names keep no flag.
TEST(BlindZip, NamesThatAreNotAsciiAreMarkedUtf8) {
    temp_dir root("batch_zip_utf8_");
    const std::string cafe = "Caf\xc3\xa9";
    for (const std::string& s : {cafe, std::string("song1")}) {
        ASSERT_TRUE(write_sample(root.path + "/T", s, 1, {{"a.wav", 10, 0.9, 'i'}, {"b.wav", -10, 1.1, 'f'}}));
    }
    const batch_result b = run_batch({"-q", "--blind=3", "T", "O"}, root.path);
    ASSERT_EQ(b.exit_code, 0) << b.err;
    const std::vector<uint8_t> zip = read_bytes(root.path + "/O/listener.zip");
    ASSERT_GE(zip.size(), 22u);
    auto le = [&zip](size_t at, int bytes) {
        uint64_t v = 0;
        for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | zip.at(at + static_cast<size_t>(k));
        return v;
    };
    const size_t end = zip.size() - 22;  // no comment
    ASSERT_EQ(le(end, 4), 0x06054b50u);
    const uint64_t count = le(end + 10, 2);
    size_t at = static_cast<size_t>(le(end + 16, 4));
    std::map<std::string, uint64_t> flags;  // entry name: its central directory flags
    for (uint64_t k = 0; k < count; ++k) {
        ASSERT_EQ(le(at, 4), 0x02014b50u);
        const size_t name_length = static_cast<size_t>(le(at + 28, 2));
        const std::string name(zip.begin() + static_cast<std::ptrdiff_t>(at + 46),
                               zip.begin() + static_cast<std::ptrdiff_t>(at + 46 + name_length));
        const size_t local = static_cast<size_t>(le(at + 42, 4));
        ASSERT_EQ(le(local, 4), 0x04034b50u) << name;
        EXPECT_EQ(le(local + 6, 2), le(at + 8, 2)) << name << ": the local header's flags differ";
        flags[name] = le(at + 8, 2);
        at += 46 + name_length + static_cast<size_t>(le(at + 30, 2) + le(at + 32, 2));
    }
    size_t marked = 0;
    for (const auto& f : tree_of(root.path + "/O/listener")) {
        const std::string name = "listener/" + f.first;
        ASSERT_EQ(flags.count(name), 1u) << name;
        const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
        EXPECT_EQ(flags[name], ascii ? 0u : 0x800u) << name;
        marked += ascii ? 0 : 1;
    }
    EXPECT_EQ(marked, 3u) << "reference.wav, A.wav and B.wav of " << cafe;
    EXPECT_EQ(flags.size(), tree_of(root.path + "/O/listener").size());
}

// Without a seed one is drawn, recorded, and gives the order it would give when given.
TEST_F(BlindSet, ADrawnSeedIsRecorded) {
    const batch_result b = run_batch({"-q", "--blind", "T", "O"}, root_.path);
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    const nlohmann::json results = nlohmann::json::parse(text_of(root_.path + "/O/results.json"));
    ASSERT_TRUE(results["seed"].is_number_unsigned());
    const uint64_t seed = results["seed"].get<uint64_t>();
    const batch_result again = run_batch({"-q", "--blind=" + std::to_string(seed), "T", "O2"}, root_.path);
    ASSERT_EQ(again.exit_code, 0);
    EXPECT_EQ(text_of(root_.path + "/O/key.csv"), text_of(root_.path + "/O2/key.csv"));
}

// A batch in which every sample fails (an encoder that resampled, say) sends no set with
// nothing in it: the summary says so, and there is no set, zip or key; an earlier set of
// the same OUTDIR stays with its key.
TEST_F(BlindSet, NoSetWithoutASample) {
    ASSERT_EQ(run_batch({"-q", "--blind=2", "T", "O"}, root_.path).exit_code, 0);
    const std::string earlier_key = text_of(root_.path + "/O/key.csv");
    for (const char* song : {"song1", "song2"}) {
        ASSERT_TRUE(
            write_wav(root_.path + "/T/" + song + "/vorbisq5x.wav", stereo16(std::vector<int16_t>(2 * SET_FRAMES, 0))));
    }
    for (const char* out : {"fresh", "O"}) {
        SCOPED_TRACE(out);
        const batch_result b = run_batch({"-q", "--blind=3", "T", out}, root_.path);
        EXPECT_EQ(b.exit_code, 1);
        EXPECT_NE(b.out.find("\nlistener set: none written, since no sample succeeded\n"), std::string::npos) << b.out;
        EXPECT_EQ(b.out.find("the key is in key.csv"), std::string::npos) << b.out;
        EXPECT_NE(b.err.find("no sample succeeded; the listener's set was not written"), std::string::npos) << b.err;
        const std::string o = root_.path + "/" + out;
        const nlohmann::json results = nlohmann::json::parse(text_of(o + "/results.json"));
        EXPECT_EQ(results["samples"].size(), 2u);
        if (std::string(out) == "fresh") {
            for (const char* f : {"/listener", "/listener.zip", "/key.csv"}) EXPECT_FALSE(fs::exists(o + f)) << f;
            EXPECT_TRUE(results["key"].empty());
        } else {
            EXPECT_EQ(text_of(o + "/key.csv"), earlier_key);
            EXPECT_TRUE(fs::exists(o + "/listener/song1/reference.wav"));
            EXPECT_FALSE(results["key"].empty());
        }
    }
}

}  // namespace
