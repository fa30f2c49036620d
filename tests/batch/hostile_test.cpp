// OUTDIR in states that no batch leaves there: edited records, planted links, other kinds of
// file, a held lock. Each is refused before anything is written, and nothing outside OUTDIR
// is ever touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "batch_sets.h"
#include "core/platform.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::vector<compare_spec> PAIR = {{"a.wav", 10, 0.9, 'i'}, {"b.wav", -10, 1.1, 'f'}};

// Every entry below `dir`, links and folders too, with what it is and holds.
std::map<std::string, std::string> state_of(const std::string& dir) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            state[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(st)) {
            const std::vector<uint8_t> b = read_bytes(it->path().string());
            state[rel] = "file " + std::string(b.begin(), b.end());
        } else {
            state[rel] = fs::is_directory(st) ? "folder" : "other";
        }
    }
    return state;
}

void edit_json(const std::string& path, const std::function<void(nlohmann::json*)>& edit) {
    nlohmann::json j = nlohmann::json::parse(text_of(path));
    edit(&j);
    std::ofstream(path, std::ios::binary) << j.dump(2);
}

TEST(HostileOutdir, EachIsRefusedAndNothingIsTouched) {
    temp_dir root("batch_hostile_");
    const std::string t = root.path + "/T";
    const std::string o = root.path + "/O";
    ASSERT_TRUE(write_sample(t, "s1", 1, PAIR));
    ASSERT_TRUE(write_sample(t, "s3", 3, PAIR));
    fs::create_directories(root.path + "/victim");
    ASSERT_TRUE(write_bytes(root.path + "/victim/keep.txt", {'k'}));
    const batch_result first = run_batch({"-q", "--blind=5", "T", "O"}, root.path);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    fs::copy(o, root.path + "/pristine", fs::copy_options::recursive);
    const auto inputs = state_of(t);
    const auto victim = state_of(root.path + "/victim");

    const std::string lock = o + "/.alignex5-batch.lock";
    platform_file_lock held{};
    struct hostile {
        const char* what;
        std::function<void()> damage;
        std::string says;
    };
    const std::vector<hostile> cases = {
        {"written leads up and out",
         [&] {
             edit_json(o + "/results.json", [](nlohmann::json* j) { (*j)["written"].push_back("../victim/keep.txt"); });
         },
         "OUTDIR's results.json lists ../victim/keep.txt, which is not a path inside OUTDIR"},
        {"written holds an absolute path",
         [&] {
             edit_json(o + "/results.json",
                       [&](nlohmann::json* j) { (*j)["written"].push_back(root.path + "/victim/keep.txt"); });
         },
         "OUTDIR's results.json lists " + root.path + "/victim/keep.txt, which is not a path inside OUTDIR"},
        {"an output replaced by a link to an input",
         [&] {
             fs::remove(o + "/s1/a.final.wav");
             fs::create_symlink(t + "/s3/a.wav", o + "/s1/a.final.wav");
         },
         "OUTDIR holds s1/a.final.wav (a link), which no earlier batch wrote there"},
        {"a sample folder replaced by a link out of OUTDIR",
         [&] {
             fs::remove_all(o + "/s1");
             fs::create_directory_symlink(root.path + "/victim", o + "/s1");
         },
         "OUTDIR holds s1 (a link), which no earlier batch wrote there"},
        {"a FIFO where an output was",
         [&] {
             fs::remove(o + "/s1/b.final.wav");
             ASSERT_EQ(mkfifo((o + "/s1/b.final.wav").c_str(), 0644), 0);
         },
         "OUTDIR holds s1/b.final.wav (neither a file nor a folder), which no earlier batch wrote there"},
        {"a folder where a file was",
         [&] {
             fs::remove(o + "/s3/alignex5.log");
             fs::create_directory(o + "/s3/alignex5.log");
         },
         "OUTDIR holds s3/alignex5.log, which no earlier batch wrote there"},
        {"results.json of another tool",
         [&] { std::ofstream(o + "/results.json", std::ios::binary) << "{\"tool\": 5}"; },
         "OUTDIR holds results.json that no batch wrote"},
        {"a journal that leads out",
         [&] {
             std::ofstream(o + "/.alignex5-batch.journal", std::ios::binary)
                 << R"({"tool": "alignex5-batch", "publishing": false, "files": ["s1/../../victim/keep.txt"]})";
         },
         "OUTDIR's .alignex5-batch.journal lists s1/../../victim/keep.txt, which is not a path inside OUTDIR"},
        {"a batch that holds the lock",
         [&] {
             int64_t holder = 0;
             int err = 0;
             ASSERT_EQ(platform_take_lock(lock.c_str(), &held, &holder, &err), PLATFORM_LOCK_TAKEN) << err;
         },
         "OUTDIR is in use by another batch (process " + std::to_string(getpid()) + ")"},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        const auto before = state_of(o);
        const batch_result r = run_batch({"-q", "--blind=6", "T", "O"}, root.path);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("alignex5-batch: " + c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("alignex5-batch: nothing was written\n"), std::string::npos) << r.err;
        EXPECT_EQ(state_of(o), before);
        EXPECT_EQ(state_of(t), inputs);
        EXPECT_EQ(state_of(root.path + "/victim"), victim);
        if (held.held) platform_drop_lock(lock.c_str(), &held);
        fs::remove_all(o);
        fs::copy(root.path + "/pristine", o, fs::copy_options::recursive);
    }
    // And the batch's own OUTDIR is taken again as it was, an analysis of its set left alone.
    fs::create_directories(o + "/analysis");
    ASSERT_TRUE(write_bytes(o + "/analysis/analysis.json", {'{', '}'}));
    fs::create_symlink(root.path + "/victim", o + "/analysis/elsewhere");
    const auto analysis = state_of(o + "/analysis");
    const batch_result again = run_batch({"-q", "--blind=6", "T", "O"}, root.path);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(state_of(o + "/analysis"), analysis);
    EXPECT_EQ(state_of(root.path + "/victim"), victim);
    EXPECT_FALSE(fs::exists(lock)) << "the lock goes with the batch that held it";
}

}  // namespace
