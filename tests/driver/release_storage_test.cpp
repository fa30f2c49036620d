// In-process runs of alignex_main, as the whole-run fuzz harness makes them: what an early
// return leaves open must be released by release_run_storage, and a second run in the
// same process must behave like the first.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "wav_fixture.h"

namespace {

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

int run(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::fflush(stdout);
    return alignex_main(static_cast<int>(copy.size()), argv.data());
}

TEST(ReleaseRunStorage, ClosesTheStreamsAnEarlyReturnLeavesOpen) {
    temp_dir dir("alignex-release-");
    const std::string a = dir.path + "/a.wav";
    const std::string b = dir.path + "/b.wav";
    // Both headers are accepted, then intake stops on the compare file's length: both
    // streams stay open.
    ASSERT_TRUE(write_wav(a, stereo16(to_int16(music_signal(20000, 1)))));
    ASSERT_TRUE(write_wav(b, stereo16(to_int16(music_signal(1000, 2)))));

    const int before = open_descriptors();
    ASSERT_GT(before, 0);
    EXPECT_EQ(run({"alignex5", a, b}), 20);
    EXPECT_EQ(open_descriptors(), before + 2);
    release_run_storage();
    EXPECT_EQ(open_descriptors(), before);

    EXPECT_EQ(run({"alignex5", a, b}), 20);
    release_run_storage();
    EXPECT_EQ(open_descriptors(), before);
}

TEST(ReleaseRunStorage, ASecondRunAfterAFailedSearchWritesItsOutputs) {
    temp_dir dir("alignex-release-");
    const std::string a = dir.path + "/a.wav";
    const std::string silent = dir.path + "/s.wav";
    const std::string b = dir.path + "/b.wav";
    const int32_t frames = 20000;
    const std::vector<double> music = music_signal(frames, 3);
    ASSERT_TRUE(write_wav(a, stereo16(to_int16(music))));
    ASSERT_TRUE(write_wav(silent, stereo16(std::vector<int16_t>(2 * frames, 0))));
    ASSERT_TRUE(write_wav(b, stereo16(to_int16(delayed(music, 40, 0.5, frames, 4)))));

    const int before = open_descriptors();
    // The search stops on the silent compare file with the original's samples allocated.
    EXPECT_EQ(run({"alignex5", a, silent}), 56);
    release_run_storage();
    EXPECT_EQ(open_descriptors(), before);

    EXPECT_EQ(run({"alignex5", a, b}), 0);
    release_run_storage();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_bytes(dir.path + "/a.raw").size(), read_bytes(dir.path + "/b.raw").size());
    EXPECT_FALSE(read_bytes(dir.path + "/b.raw").empty());
}

}  // namespace
