// Defaults of the per-file record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/wav_common.h"

TEST(Record, InitSetsEveryDefaultOverLeftovers) {
    wav_common wc;
    std::memset(&wc, 0xA5, sizeof wc);
    EXPECT_EQ(init_wav_common(&wc), 0);
    EXPECT_EQ(wc.samples, nullptr);
    EXPECT_EQ(wc.gain, 1.0);
    EXPECT_EQ(wc.score, 0.0);
    EXPECT_EQ(wc.sample_rate, 0);
    EXPECT_EQ(wc.data_frames, 0);
    EXPECT_EQ(wc.frames_used, 0);
    EXPECT_EQ(wc.offset, 0);
    EXPECT_EQ(wc.data_start, 0);
    EXPECT_EQ(wc.is_test, 0);
    EXPECT_EQ(wc.is_float, 0);
    EXPECT_EQ(wc.clip, 0);
    EXPECT_EQ(wc.is_16bit, 0);
    EXPECT_EQ(wc.filter, 0);
    EXPECT_EQ(wc.use_sse, 1);
    EXPECT_EQ(wc.index, 9);
    EXPECT_EQ(wc.max_amp, 0.0);
    EXPECT_EQ(std::string(wc.tag), "??? ?>**************>");
    EXPECT_EQ(wc.tag[21], '\0');
    EXPECT_EQ(wc.fp, nullptr);
}
