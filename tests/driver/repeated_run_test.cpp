// In-process runs of alignex_main, as the whole-run fuzz harness makes them: each run,
// however it ends, leaves no stream open and no memory held, and a run after others
// prints and writes what it would as the process's only one.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "align/correlation.h"
#include "driver/driver.h"
#include "run_tool.h"
#include "wav_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define ALIGNEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALIGNEX_TEST_ASAN 1
#endif
#endif

#if defined(ALIGNEX_TEST_ASAN)
// The sanitizers' allocator interface; GCC ships no header of it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Bytes of memory the process holds. glibc keeps freed small blocks in a per-thread cache
// that mallinfo2 counts as in use, so this test runs with that cache off (CMakeLists.txt).
size_t heap_in_use() {
#if defined(ALIGNEX_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Whether freed blocks show as freed: otherwise the counts cannot show what a run kept.
// More blocks than the cache holds of one size, a size nothing else here asks for.
bool heap_count_is_exact() {
    const size_t before = heap_in_use();
    void* volatile blocks[16];
    for (void* volatile& b : blocks) b = std::malloc(872);
    for (void* volatile& b : blocks) std::free(b);
    return heap_in_use() == before;
}

std::vector<char*> argv_of(std::vector<std::string>* args) {
    std::vector<char*> argv;
    for (std::string& a : *args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

int run(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv = argv_of(&copy);
    std::fflush(stdout);
    return alignex_main(static_cast<int>(copy.size()), argv.data());
}

struct run_outcome {
    int exit_code = -1;
    std::string out;
    size_t memory_before = 0;
    size_t memory_after = 0;
    int descriptors_before = 0;
    int descriptors_after = 0;
};

// One run with its printed bytes captured; the counts are taken just around it. FFTW's
// planner, which the library keeps for the process, is returned before and after it, so
// that anything more after it would be the run's.
run_outcome counted_run(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv = argv_of(&copy);
    run_outcome r;
    testing::internal::CaptureStdout();
    std::fflush(stdout);
    correlation_forget_planner();
    r.descriptors_before = open_descriptors();
    r.memory_before = heap_in_use();
    r.exit_code = alignex_main(static_cast<int>(copy.size()), argv.data());
    std::fflush(stdout);
    correlation_forget_planner();
    r.memory_after = heap_in_use();
    r.descriptors_after = open_descriptors();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(RepeatedRuns, AnEarlyReturnClosesItsStreams) {
    temp_dir dir("alignex-repeat-");
    const std::string a = dir.path + "/a.wav";
    const std::string b = dir.path + "/b.wav";
    // Both headers are accepted, then intake stops on the compare file's length, with both
    // streams open.
    ASSERT_TRUE(write_wav(a, stereo16(to_int16(music_signal(20000, 1)))));
    ASSERT_TRUE(write_wav(b, stereo16(to_int16(music_signal(1000, 2)))));

    const int before = open_descriptors();
    ASSERT_GT(before, 0);
    EXPECT_EQ(run({"alignex5", a, b}), 20);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(run({"alignex5", a, b}), 20);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(RepeatedRuns, ASecondRunAfterAFailedSearchWritesItsOutputs) {
    temp_dir dir("alignex-repeat-");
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
    EXPECT_EQ(open_descriptors(), before);

    EXPECT_EQ(run({"alignex5", a, b}), 0);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_bytes(dir.path + "/a.raw").size(), read_bytes(dir.path + "/b.raw").size());
    EXPECT_FALSE(read_bytes(dir.path + "/b.raw").empty());
}

// A good run, one that fails after all of its stages but the writing have kept their state
// (streams, arrays, the transforms' plans, the difference reference, a spent NaN report
// budget), and the good run again: each leaves the descriptors and the memory as it found
// them, and the two good runs print and write the same bytes as the program run on its own.
TEST(RepeatedRuns, GoodRunsAroundAFailedOneLeaveNothingAndGiveTheSameBytes) {
    ASSERT_TRUE(heap_count_is_exact())
        << "glibc's cache of freed blocks is on: run with GLIBC_TUNABLES=glibc.malloc.tcache_count=0";
    temp_dir good("alignex-repeat-good-");
    temp_dir bad("alignex-repeat-bad-");
    const int32_t frames = 30000;
    const std::vector<double> music = music_signal(frames, 7);
    // The compare file's last values, beyond the original's length, are not numbers: their
    // reports spend the run's whole budget.
    std::vector<float> compare = to_float(delayed(music, 300, 0.7, frames + 100, 8));
    for (size_t k = compare.size() - 12; k < compare.size(); ++k) compare[k] = std::numeric_limits<float>::quiet_NaN();
    for (const std::string& d : {good.path, bad.path}) {
        ASSERT_TRUE(write_wav(d + "/o.wav", stereo16(to_int16(music))));
        ASSERT_TRUE(write_wav(d + "/c.wav", stereo_float(compare)));
    }
    // The failed run's second output name is taken by a folder.
    ASSERT_EQ(mkdir((bad.path + "/c.raw").c_str(), 0755), 0);

    const std::vector<std::string> good_args = {"alignex5", "-diff", good.path + "/o.wav", good.path + "/c.wav"};
    const run_outcome first = counted_run(good_args);
    const std::vector<uint8_t> first_o = read_bytes(good.path + "/o.raw");
    const std::vector<uint8_t> first_c = read_bytes(good.path + "/c.raw");
    const run_outcome failed = counted_run({"alignex5", "-diff", bad.path + "/o.wav", bad.path + "/c.wav"});
    const run_outcome second = counted_run(good_args);

    ASSERT_EQ(first.exit_code, 0) << first.out;
    EXPECT_EQ(failed.exit_code, 61) << failed.out;
    EXPECT_NE(failed.out.find("Output path " + bad.path + "/c.raw is not available."), std::string::npos) << failed.out;
    EXPECT_EQ(second.exit_code, 0);
    for (const run_outcome* r : {&first, &failed, &second}) {
        EXPECT_EQ(r->descriptors_after, r->descriptors_before);
        EXPECT_EQ(r->memory_after, r->memory_before);
        EXPECT_NE(r->out.find("The float wav file is corrupted"), std::string::npos) << r->out;
    }
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(read_bytes(good.path + "/o.raw"), first_o);
    EXPECT_EQ(read_bytes(good.path + "/c.raw"), first_c);
    EXPECT_FALSE(first_c.empty());

    const tool_result alone = run_tool(std::vector<std::string>(good_args.begin() + 1, good_args.end()));
    EXPECT_EQ(alone.exit_code, 0);
    EXPECT_EQ(alone.out, first.out);
    EXPECT_EQ(read_bytes(good.path + "/o.raw"), first_o);
    EXPECT_EQ(read_bytes(good.path + "/c.raw"), first_c);
}

}  // namespace
