// A batch stopped by a signal, at any point and at any -j, leaves no temporary file and no
// key that disagrees with its set; the next batch into the same OUTDIR takes what it left
// and finishes the job, after which the sums, the key and the files all agree.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "batch_sets.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

// Names that only a temporary file has: the batch's "NAME.tmp-XXXXXX", the writer's
// "NAME.XXXXXX".
std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool writer = name.size() > 7 && name[name.size() - 7] == '.' &&
                            name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                                   name.size() - 6) == std::string::npos;
        if (name.find(".tmp-") != std::string::npos || writer) found.push_back(it->path().string());
    }
    return found;
}

// Where OUTDIR holds a key beside a set, every row names a file of the set that holds its
// condition's aligned output, byte for byte; the key in results.json is the same.
void expect_key_agrees(const std::string& o) {
    if (!fs::exists(o + "/key.csv") || !fs::exists(o + "/listener")) return;
    const auto rows = csv_rows(text_of(o + "/key.csv"));
    ASSERT_GT(rows.size(), 1u);
    for (size_t k = 1; k < rows.size(); ++k) {
        const std::string& sample = rows[k][0];
        const std::string& label = rows[k][2];
        const std::string source =
            o + "/" + sample + "/" + (label == "hidden reference" ? "original" : label) + ".final.wav";
        EXPECT_EQ(read_bytes(o + "/listener/" + sample + "/" + rows[k][1]), read_bytes(source))
            << sample << " " << rows[k][1];
    }
    if (fs::exists(o + "/results.json")) {
        const nlohmann::json r = nlohmann::json::parse(text_of(o + "/results.json"));
        ASSERT_EQ(r["key"].size(), rows.size() - 1);
        for (size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(r["key"][k - 1]["name"], rows[k][1]);
    }
}

// What a finished batch leaves: its sums check out, nothing of its own is left over.
void expect_finished(const std::string& o) {
    EXPECT_EQ(temporaries(o), std::vector<std::string>{});
    for (const char* own :
         {".alignex5-batch.journal", ".alignex5-batch.lock", ".alignex5-batch.next", ".alignex5-batch.old"}) {
        EXPECT_FALSE(fs::exists(o + "/" + own)) << own;
    }
    EXPECT_EQ(std::system(("cd '" + o + "' && sha256sum -c --quiet SHA256SUMS").c_str()), 0);
    EXPECT_EQ(std::system(("cd '" + o + "/listener' && sha256sum -c --quiet SHA256SUMS").c_str()), 0);
    expect_key_agrees(o);
}

struct stop_case {
    const char* at;  // ALIGNEX5_BATCH_STOP
    const char* jobs;
};

TEST(StoppedBatch, AtEachPointTheNextBatchFinishesIt) {
    temp_dir root("batch_stopped_");
    const std::vector<compare_spec> pair = {{"a.wav", 10, 0.9, 'i'}, {"b.wav", -10, 1.1, 'f'}};
    for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(write_sample(root.path + "/T", s, s[1], pair));
    const auto inputs = tree_of(root.path + "/T");
    const stop_case cases[] = {{"run:1", "1"},     {"run:2", "4"},     {"listener:1", "1"}, {"listener:5", "4"},
                               {"publish:1", "1"}, {"publish:2", "4"}, {"publish:3", "1"},  {"publish:5", "4"}};
    for (const bool rerun : {false, true}) {
        for (const stop_case& c : cases) {
            SCOPED_TRACE(std::string(rerun ? "a rerun" : "a first batch") + " stopped at " + c.at + ", -j " + c.jobs);
            const std::string o = root.path + "/O";
            fs::remove_all(o);
            if (rerun) {
                const batch_result before = run_batch({"-q", "--blind=1", "--hidden-reference", "T", "O"}, root.path);
                ASSERT_EQ(before.exit_code, 0) << before.err;
            }
            setenv("ALIGNEX5_BATCH_STOP", c.at, 1);
            // Another seed: a stop that mixed the two sets would show in the key.
            const batch_result stopped =
                run_batch({"-q", "-j", c.jobs, "--blind=2", "--hidden-reference", "T", "O"}, root.path);
            unsetenv("ALIGNEX5_BATCH_STOP");
            EXPECT_EQ(stopped.signal, SIGINT) << stopped.exit_code << stopped.err;
            EXPECT_EQ(temporaries(o), std::vector<std::string>{});
            expect_key_agrees(o);

            const batch_result next =
                run_batch({"-q", "-j", c.jobs, "--blind=2", "--hidden-reference", "T", "O"}, root.path);
            ASSERT_EQ(next.exit_code, 0) << next.err;
            expect_finished(o);
            EXPECT_EQ(tree_of(root.path + "/T"), inputs);
        }
    }
}

// SIGINT at random moments of batches of many samples with four workers: the sweep of the
// temporary files and the workers' making of them cannot race.
TEST(StoppedBatch, AtRandomMomentsNoTemporaryIsLeft) {
    temp_dir root("batch_interrupted_");
    const std::vector<compare_spec> pair = {{"a.wav", 10, 0.9, 'i'}, {"b.wav", -10, 1.1, 'I'}};
    for (int k = 0; k < 16; ++k) ASSERT_TRUE(write_sample(root.path + "/T", "s" + std::to_string(k), k + 1, pair));
    const batch_result whole = run_batch({"-q", "-j", "4", "--blind=3", "T", "W"}, root.path);
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    std::mt19937 draw(12345);
    int32_t interrupted = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        run_options options;
        options.cwd = root.path;
        options.interrupt_after_ms = static_cast<int32_t>(draw() % 80);
        const batch_result r = run_batch({"-q", "-j", "4", "--blind=3", "T", "O"}, options);
        EXPECT_TRUE(r.signal == SIGINT || r.exit_code == 0) << r.exit_code << r.err;
        interrupted += r.signal == SIGINT ? 1 : 0;
        EXPECT_EQ(temporaries(root.path + "/O"), std::vector<std::string>{});
        expect_key_agrees(root.path + "/O");
    }
    EXPECT_GT(interrupted, 0) << "no round was stopped: the moments are too late for these batches";
    const batch_result last = run_batch({"-q", "-j", "4", "--blind=3", "T", "O"}, root.path);
    ASSERT_EQ(last.exit_code, 0) << last.err;
    expect_finished(root.path + "/O");
    // The same bytes as the batch that ran whole, its dated results aside.
    auto finished = tree_of(root.path + "/O");
    auto expected = tree_of(root.path + "/W");
    for (auto* t : {&finished, &expected}) {
        for (const char* dated : {"results.json", "SHA256SUMS"}) t->erase(dated);
    }
    EXPECT_EQ(finished, expected);
}

}  // namespace
