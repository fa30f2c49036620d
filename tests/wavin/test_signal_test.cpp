#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "stage_contexts.h"
#include "wav_fixture.h"
#include "wavin/sample_decoder.h"
#include "wavin/test_signal.h"

namespace {

// At t = 0 every cosine is 1 and every sine 0: two cosines, and a third (12.3 Hz) for an
// even index, over index + 10.
TEST(TestSignal, ValueAtEachRecordsOwnDelay) {
    struct value_case {
        int32_t index;
        int32_t j;
        double want;
    };
    const std::vector<value_case> cases = {
        {0, 0, 0.3},
        {1, -1, 2.0 / 11},
        {2, 23, 0.25},
        {3, -456, 2.0 / 13},
        {4, 7890, 3.0 / 14},
        {5, -987, 2.0 / 15},
        {6, 65, 3.0 / 16},
        {7, -4, 2.0 / 17},
        {8, 3, 3.0 / 18},
        {9, -2, 2.0 / 19},
        // Outside the delay table: delay 0, but divisor and terms still from the index.
        {12, 0, 3.0 / 22},
        {10, 0, 3.0 / 20},
        {11, 0, 2.0 / 21},
    };
    for (const value_case& c : cases) {
        EXPECT_EQ(test_sample(c.index, c.j, 44100), c.want) << "index " << c.index << " j " << c.j;
    }
}

// The angular step uses the constant 6.2831852, not 2*pi: after 1000 seconds the phases
// have drifted visibly (2*pi would give exactly 2/11 here).
TEST(TestSignal, UsesTheRoundedCircleConstant) {
    const double c = 6.2831852;
    const double want = (std::cos(678000.0 * c) + std::sin(1234000.0 * c) + std::cos(5678900.0 * c)) / 11.0;
    const double got = test_sample(1, 44100 * 1000 - 1, 44100);
    EXPECT_NEAR(got, want, 1e-6);
    EXPECT_GT(std::fabs(got - 2.0 / 11.0), 1e-3);
}

// A compare record is, up to the 20 kHz and 12.3 Hz tones, the original delayed and scaled:
// records 1, 5 and 7 carry neither tone, so they agree with each other after undoing both.
TEST(TestSignal, RecordsWithoutExtraTonesAreDelayedCopies) {
    for (int32_t i = 0; i < 2000; i += 37) {
        const double r1 = test_sample(1, i - 1, 44100) * 11;
        EXPECT_NEAR(test_sample(5, i - 987, 44100) * 15, r1, 1e-12) << i;
        EXPECT_NEAR(test_sample(7, i - 4, 44100) * 17, r1, 1e-12) << i;
    }
    // The frame difference is taken in 32 bits: each of these lands on t = -2^31, which
    // index 11 (delay 0, no extra tones) reaches without wrapping.
    const double base = test_sample(11, INT32_MIN, 44100) * 21;
    EXPECT_NEAR(test_sample(1, INT32_MAX, 44100) * 11, base, 1e-9);
    EXPECT_NEAR(test_sample(5, INT32_MAX - 986, 44100) * 15, base, 1e-9);
    EXPECT_NEAR(test_sample(7, INT32_MAX - 3, 44100) * 17, base, 1e-9);
}

// A test record is decoded from the generator: with the flat filter the stored values are
// the generated ones, the peak is their largest magnitude, and the stream is never used.
TEST(TestSignal, DecoderTakesTestRecordsFromTheGenerator) {
    const std::string dir = make_temp_dir("test_signal_test_");
    const std::string path = dir + "/untouched.bin";
    ASSERT_TRUE(write_bytes(path, std::vector<uint8_t>(64, 0x7F)));
    for (int32_t clip : {0, 1}) {
        SCOPED_TRACE(clip);
        wav_common wc;
        init_wav_common(&wc);
        wc.is_test = 1;
        wc.is_float = 1;
        wc.index = 6;
        wc.filter = 1;
        wc.clip = clip;
        wc.sample_rate = 44100;
        wc.data_frames = 44100;
        wc.frames_used = 44100;
        wc.data_start = 40;
        wc.fp = std::fopen(path.c_str(), "rb");
        ASSERT_NE(wc.fp, nullptr);
        ASSERT_EQ(std::fseek(wc.fp, 3, SEEK_SET), 0);

        testing::internal::CaptureStdout();
        decode_run run;
        int32_t status = fetch_filtered_samples(&run.ctx, &wc);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(std::ftell(wc.fp), 3L);
        EXPECT_FALSE(std::feof(wc.fp));

        double peak = 0.0;
        for (int32_t j = 0; j < 44100; ++j) peak = std::fmax(peak, std::fabs(test_sample(6, j, 44100)));
        EXPECT_EQ(wc.max_amp, peak);
        ASSERT_NE(wc.samples, nullptr);
        int mismatches = 0;
        for (int32_t k = 0; k < 44100 - MARGIN; ++k) {
            if (wc.samples[k] != static_cast<float>(test_sample(6, MARGIN + k, 44100))) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_EQ(wc.samples[44100 - MARGIN], 0.0f);
        std::free(wc.samples);
        std::fclose(wc.fp);
    }
}

}  // namespace
