// Runs in several threads of one process at once, as a batch makes them: each with a
// request and a report of its own, they print and write exactly what the same runs print
// and write one after the other. Also run under ThreadSanitizer (.ci/run).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run_jobs.h"
#include "wav_fixture.h"

namespace {

struct job {
    const char* what;
    std::vector<std::string> args;
    bool to_folder;  // outputs into the job's folder "out", the first under a name of the caller's
    int code;
};

const job JOBS[] = {
    {"three files as WAV", {"-wav", "orig.wav", "c1.wav", "c2.wav"}, false, 0},
    {"differences", {"-diff", "orig.wav", "c1.wav"}, false, 0},
    {"a silent compare file after a good one", {"orig.wav", "c2.wav", "silent.wav"}, false, 56},
    {"flat filter, scalar path", {"-flat", "-nosse", "orig.wav", "c2.wav", "c1.wav"}, false, 0},
    {"the self-test", {"-test"}, false, 0},
    {"into a folder of the caller's", {"-wav", "orig.wav", "c1.wav"}, true, 0},
    {"an output that would replace an input", {"orig.wav", "orig.wav"}, false, 61},
    {"a missing file", {"orig.wav", "missing.wav"}, false, 12},
};
constexpr int JOB_COUNT = sizeof JOBS / sizeof JOBS[0];

class ConcurrentRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int k = 0; k < JOB_COUNT; ++k) {
            const std::string d = dir_.path + "/job" + std::to_string(k);
            ASSERT_TRUE(std::filesystem::create_directory(d));
            ASSERT_TRUE(std::filesystem::create_directory(d + "/out"));
            ASSERT_TRUE(write_job_inputs(d, 20000));
            folders_.push_back(d);
        }
    }

    // Job k's folder as its inputs alone, its outputs of any earlier run gone.
    void reset(int k) {
        for (const std::string& name : names_in(folders_[k])) {
            if (name != "orig.wav" && name != "c1.wav" && name != "c2.wav" && name != "silent.wav" && name != "out") {
                std::filesystem::remove(folders_[k] + "/" + name);
            }
        }
        std::filesystem::remove_all(folders_[k] + "/out");
        std::filesystem::create_directory(folders_[k] + "/out");
    }

    job_outcome run(int k) {
        run_request request{};
        const std::string out = folders_[k] + "/out";
        if (JOBS[k].to_folder) {
            request.output_folder = out.c_str();
            request.output_names[0] = "reference.wav";
        }
        job_outcome o = run_job(folders_[k], JOBS[k].args, request);
        // What the run wrote into its output folder counts too.
        for (const std::string& name : names_in(out)) o.files["out/" + name] = read_bytes(out + "/" + name);
        return o;
    }

    temp_dir dir_{"concurrent_"};
    std::vector<std::string> folders_;
};

TEST_F(ConcurrentRuns, FourThreadsGiveTheBytesOfTheSameRunsOneAfterTheOther) {
    std::vector<job_outcome> serial;
    for (int k = 0; k < JOB_COUNT; ++k) {
        reset(k);
        serial.push_back(run(k));
        SCOPED_TRACE(JOBS[k].what);
        EXPECT_EQ(serial[k].exit_code, JOBS[k].code) << serial[k].report;
        EXPECT_FALSE(serial[k].report.empty());
    }
    // The runs show what they are there for: outputs where they should be, or none.
    EXPECT_EQ(serial[0].files.count("c2.final.wav"), 1u);
    EXPECT_EQ(serial[1].files.count("c1.raw"), 1u);
    EXPECT_EQ(serial[5].files.count("out/reference.wav"), 1u);
    EXPECT_EQ(serial[5].files.count("out/c1.final.wav"), 1u);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int k = 0; k < JOB_COUNT; ++k) reset(k);
        std::vector<job_outcome> parallel(JOB_COUNT);
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int k = next++; k < JOB_COUNT; k = next++) parallel[k] = run(k);
            });
        }
        for (std::thread& t : threads) t.join();
        for (int k = 0; k < JOB_COUNT; ++k) {
            SCOPED_TRACE(JOBS[k].what);
            EXPECT_EQ(parallel[k].exit_code, serial[k].exit_code);
            EXPECT_EQ(parallel[k].report, serial[k].report);
            ASSERT_EQ(parallel[k].files.size(), serial[k].files.size());
            for (const auto& f : serial[k].files) {
                EXPECT_TRUE(parallel[k].files.count(f.first) == 1 && parallel[k].files.at(f.first) == f.second)
                    << f.first;
            }
        }
    }
}

}  // namespace
