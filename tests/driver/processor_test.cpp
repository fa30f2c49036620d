// Processor requirements and option parsing, in-process, where the host's own processor
// cannot show the case (no MMX, no SSE).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/cpu.h"
#include "driver/run_parts.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

const std::string NO_MMX = "Error: Your CPU doesn't support MMX. Stopping. \r\n";
const std::string NO_SSE = "Your old CPU doesn't support SSE. SSE code disabled.\r\n";

}  // namespace

TEST(Processor, CheckProcessorDecidesFromEdx) {
    const struct {
        const char* name;
        uint32_t edx;
        int32_t status;
        int32_t sse_after;  // sse_enabled starts at the opposite value, -1 when untouched
        std::string out;
    } cases[] = {
        {"nothing", 0u, 2, -1, NO_MMX},
        {"SSE without MMX", CPU_EDX_SSE, 2, -1, NO_MMX},
        {"MMX only", CPU_EDX_MMX, 0, 0, NO_SSE},
        {"MMX and SSE", CPU_EDX_MMX | CPU_EDX_SSE, 0, 1, ""},
        {"all bits", 0xFFFFFFFFu, 0, 1, ""},
        {"all but MMX", ~CPU_EDX_MMX, 2, -1, NO_MMX},
        {"all but SSE", ~CPU_EDX_SSE, 0, 0, NO_SSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t sse = c.sse_after == 1 ? 0 : 1;
        const int32_t before = sse;
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_processor(report_stdout(), c.edx, &sse), c.status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(sse, c.sse_after == -1 ? before : c.sse_after);
    }
}

#if defined(__x86_64__)
// The instruction itself is the reference. Leaf 0 returns four different values, so it
// shows the register order; leaf 7 depends on its sub-leaf, so it shows that the leaf is
// passed as sub-leaf too. EBX of leaf 1 holds the current core's id, which may change
// between the two calls.
TEST(Processor, CpuidStoresTheRegistersInOrder) {
    unsigned max_leaf = 0, b0 = 0, c0 = 0, d0 = 0;
    __cpuid_count(0, 0, max_leaf, b0, c0, d0);
    for (uint32_t leaf : {0u, 1u, 7u}) {
        if (leaf > max_leaf) continue;
        SCOPED_TRACE(leaf);
        uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
        cpuid(leaf, &eax, &ebx, &ecx, &edx);
        unsigned a = 0, b = 0, c = 0, d = 0;
        __cpuid_count(leaf, leaf, a, b, c, d);
        EXPECT_EQ(eax, a);
        if (leaf != 1) {
            EXPECT_EQ(ebx, b);
        }
        EXPECT_EQ(ecx, c);
        EXPECT_EQ(edx, d);
    }
    // MMX and SSE are part of x86-64.
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    cpuid(1, &eax, &ebx, &ecx, &edx);
    EXPECT_NE(edx & CPU_EDX_MMX, 0u);
    EXPECT_NE(edx & CPU_EDX_SSE, 0u);
}
#endif

TEST(Options, SettingsFromTheArguments) {
    const std::string nosse = "-nosse, disabling the SSE optimized code. \r\n";
    const std::string already = "        Although SSE has disabled already. \r\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int32_t sse_before;
        run_settings want;  // wav, flat, test, sse, clip, diff
        std::string out;
    } cases[] = {
        {"files only", {"a.wav", "b.wav"}, 1, {0, 0, 0, 1, 0, 0}, ""},
        {"every option",
         {"-wav", "a.wav", "-flat", "-test", "-nosse", "-clip", "b.wav", "-diff"},
         1,
         {1, 1, 1, 0, 1, 1},
         "-wav, setting to wav output. \r\n-flat, using the flat filter, instead of the yulewalk filter. \r\n"
         "-test, setting the test mode. Test the sanity of the yulewalk filter. \r\n" +
             nosse +
             "-clip, limiting the float input range to +/- 1.0. \r\n"
             "-diff, output the diff. You may also want to use -wav option. \r\n"},
        {"nosse without SSE", {"a.wav", "-nosse"}, 0, {0, 0, 0, 0, 0, 0}, nosse + already},
        {"unrecognised changes nothing",
         {"-Wav", "-fla", "-tes"},
         1,
         {0, 0, 0, 1, 0, 0},
         "argv[1+0]=-Wav, Unrecognized option. \r\nargv[1+1]=-fla, Unrecognized option. \r\n"
         "argv[1+2]=-tes, Unrecognized option. \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char*> argv;
        std::vector<std::string> storage = c.args;
        for (std::string& a : storage) argv.push_back(&a[0]);
        // Leftovers from an earlier run must not survive; test mode is only ever set.
        run_settings s = {1, 1, 0, c.sse_before, 1, 1};
        testing::internal::CaptureStdout();
        read_options(report_stdout(), static_cast<int32_t>(argv.size()), argv.data(), &s);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(s.wav_output, c.want.wav_output);
        EXPECT_EQ(s.flat_filter, c.want.flat_filter);
        EXPECT_EQ(s.test_mode, c.want.test_mode);
        EXPECT_EQ(s.sse_enabled, c.want.sse_enabled);
        EXPECT_EQ(s.clip_input, c.want.clip_input);
        EXPECT_EQ(s.diff_output, c.want.diff_output);
    }
}
