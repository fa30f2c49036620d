// The number of samples run at once changes no byte of what the batch writes or prints,
// and the default it chooses fits the memory available.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/digest.h"
#include "batch/runs.h"
#include "batch_sets.h"
#include "run_tool.h"

namespace {

TEST(Jobs, OneAndFourGiveTheSameBytes) {
    temp_dir root("batch_jobs_");
    const std::vector<compare_spec> compares = {
        {"opus.wav", 37, 0.8, 'f'}, {"mp3.wav", -23, 1.25, 'I'}, {"aac.wav", 1105, 1.0, 'i'}};
    for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_TRUE(write_sample(root.path + "/T", "song" + std::to_string(k), 10 + k, compares));
    }
    // One sample fails halfway: its silent compare file stops its search.
    ASSERT_TRUE(write_wav(root.path + "/T/song2/mp3.wav", stereo16(std::vector<int16_t>(2 * SET_FRAMES, 0))));
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    const batch_result one = run_batch({"-q", "-j", "1", "--blind=99", "--hidden-reference", "T", "O1"}, root.path);
    const batch_result four =
        run_batch({"-j", "4", "--quiet", "--blind=99", "--hidden-reference", "T", "O4"}, root.path);
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(one.exit_code, 1) << one.out << one.err;
    EXPECT_EQ(four.exit_code, 1);
    EXPECT_EQ(one.out, four.out);
    EXPECT_EQ(one.err, "");
    const auto a = tree_of(root.path + "/O1");
    const auto b = tree_of(root.path + "/O4");
    EXPECT_EQ(a.size(), 3 * 5 + 1 + (3 * 5 + 4) + 5u) << "logs and outputs, listener files and the batch's own";
    ASSERT_EQ(a.size(), b.size());
    for (const auto& f : a) {
        EXPECT_TRUE(b.count(f.first) == 1 && b.at(f.first) == f.second) << f.first;
    }
    EXPECT_NE(text_of(root.path + "/O1/results.json").find("\"date\": \"2023-11-14T22:13:20Z\""), std::string::npos);
}

// The files are hashed beside the runs by however many threads: every input's and every
// written output's SHA-256 is there and right, and a failed sample's outputs have none.
TEST(Jobs, EveryFileIsHashedWhateverTheThreads) {
    temp_dir root("batch_digests_");
    const std::vector<compare_spec> compares = {{"a.wav", 15, 0.9, 'i'}, {"b.wav", -7, 1.1, 'f'}};
    std::vector<sample_layout> samples;
    for (uint32_t k = 0; k < 3; ++k) {
        const std::string name = "s" + std::to_string(k);
        ASSERT_TRUE(write_sample(root.path + "/T", name, 20 + k, compares));
        samples.push_back({name, "original.wav", {"a.wav", "b.wav"}, {"a", "b"}});
    }
    ASSERT_TRUE(write_wav(root.path + "/T/s1/b.wav", stereo16(std::vector<int16_t>(2 * SET_FRAMES, 0))));
    struct threads {
        int32_t jobs, hashers;
    };
    for (const threads t : {threads{1, 1}, threads{3, 1}, threads{2, 5}}) {
        const std::string out = root.path + "/O" + std::to_string(t.jobs) + "_" + std::to_string(t.hashers);
        std::vector<sample_run> runs = plan_runs(samples, root.path + "/T", root.path + "/T", out, {"-wav"}, false);
        for (const sample_run& s : runs) ASSERT_TRUE(std::filesystem::create_directories(s.folder));
        platform_dir dir{PLATFORM_NO_DIR};
        ASSERT_EQ(platform_dir_open(out.c_str(), &dir), 0);
        run_all(&runs, &dir, t.jobs, false, t.hashers);
        platform_dir_close(&dir);
        for (const sample_run& s : runs) {
            EXPECT_EQ(s.exit_code, s.name == "s1" ? 56 : 0) << s.name << s.log;
            for (const batch_file& f : s.files) {
                const std::vector<uint8_t> in = read_bytes(f.source);
                EXPECT_EQ(f.sha256, sha256_hex(std::string(in.begin(), in.end()))) << f.source;
                EXPECT_EQ(f.size, static_cast<int64_t>(in.size()));
                if (s.exit_code != 0) {
                    EXPECT_EQ(f.output_sha256, "") << f.output;
                    continue;
                }
                const std::vector<uint8_t> written = read_bytes(s.folder + "/" + f.output);
                ASSERT_FALSE(written.empty()) << s.folder << "/" << f.output;
                EXPECT_EQ(f.output_sha256, sha256_hex(std::string(written.begin(), written.end())));
            }
        }
    }
}

TEST(Jobs, TheDefaultFitsTheMemory) {
    struct choice {
        int32_t requested, cores;
        int64_t available, sample;
        int32_t samples, jobs;
    };
    const int64_t mib = 1 << 20;
    const choice choices[] = {
        {0, 8, 1000 * mib, 100 * mib, 20, 8},  // memory enough: the cores
        {0, 8, 350 * mib, 100 * mib, 20, 3},   // three samples fit
        {0, 8, 50 * mib, 100 * mib, 20, 1},    // not even one: one at a time all the same
        {0, 8, -1, 100 * mib, 20, 8},          // the system does not tell
        {0, 8, 1000 * mib, 100 * mib, 2, 2},   // no more workers than samples
        {3, 8, 50 * mib, 100 * mib, 20, 3},    // -j is taken as given
        {16, 8, 1000 * mib, 100 * mib, 5, 5},
        {1000, 8, -1, 100 * mib, 1000, MAX_JOBS},  // no more than the record of temporaries holds
        {0, 1000, -1, 100 * mib, 1000, MAX_JOBS},
    };
    for (const choice& c : choices) {
        std::string why;
        EXPECT_EQ(choose_jobs(c.requested, c.cores, c.available, c.sample, c.samples, &why), c.jobs) << why;
        EXPECT_EQ(why.rfind(std::to_string(c.jobs) + " at once (", 0), 0u) << why;
    }
}

// The estimate: 8 bytes a frame of the two largest inputs of a sample, frames from each
// header's frame size.
TEST(Jobs, SampleMemoryCountsTheTwoLargestFiles) {
    temp_dir root("batch_memory_");
    const std::vector<double> music = music_signal(SET_FRAMES, 1);
    ASSERT_TRUE(write_wav(root.path + "/o.wav", stereo16(to_int16(music))));
    ASSERT_TRUE(write_wav(root.path + "/f.wav", stereo_float(to_float(delayed(music, 0, 1.0, 30000, 2)))));
    ASSERT_TRUE(write_wav(root.path + "/s.wav", stereo16(to_int16(delayed(music, 0, 1.0, 10000, 3)))));
    sample_run s;
    for (const char* n : {"o.wav", "f.wav", "s.wav"}) {
        batch_file f;
        f.source = root.path + "/" + n;
        s.files.push_back(f);
    }
    // Each file's 44-byte header counts as part of a frame: 11 frames at 4 bytes, 5 at 8.
    EXPECT_EQ(sample_memory(s), 8 * ((30000 + 5) + (20000 + 11)));
}

}  // namespace
