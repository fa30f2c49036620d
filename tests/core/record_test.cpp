// Defaults of the per-file record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/wav_common.h"

TEST(Record, InitSetsEveryDefaultOverLeftovers) {
    wav_common wc;
    // Filling the record with 0xA5 bytes first exposes a field that init_wav_common skips; on
    // zeroed memory, a missed zero default would still pass.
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
    // The expected tag has 21 characters, at indexes 0 to 20, so its terminator belongs at index
    // 21.
    EXPECT_EQ(wc.tag[21], '\0');
    EXPECT_EQ(wc.fp, nullptr);
    EXPECT_EQ(wc.frames_claimed, 0);
    EXPECT_EQ(wc.report, report_stdout());
}

// The coding decides how many bytes a frame takes in the data chunk, for the decoder and
// the writer alike. Float input is read as 32-bit values whatever its byte rate says.
TEST(Record, CodingAndFrameWidthFollowTheFormat) {
    // The three flags are copied into the record, while limit goes to input_coding as an argument.
    struct coding_case {
        const char* name;
        int32_t is_test, is_float, is_16bit, limit;
        sample_coding want;
        int32_t frame_bytes;
    };
    // A frame holds two samples: 2 * 2 = 4 bytes at 16 bits, 2 * 4 = 8 otherwise. The limit
    // changes only float input, and is_test wins over both, giving width 0.
    const coding_case cases[] = {
        {"16-bit", 0, 0, 1, 1, sample_coding::int16, 4},
        {"32-bit", 0, 0, 0, 0, sample_coding::int32, 8},
        {"float", 0, 1, 0, 0, sample_coding::float32, 8},
        {"limited float", 0, 1, 0, 1, sample_coding::float32_limited, 8},
        {"float with a 16-bit byte rate", 0, 1, 1, 0, sample_coding::float32, 8},
        {"extensible float", 0, 2, 0, 0, sample_coding::float32, 8},
        {"self-test", 1, 1, 0, 1, sample_coding::self_test, 0},
    };
    for (const coding_case& c : cases) {
        wav_common wc;
        // This must come before the flags are set, because it resets them to 0.
        init_wav_common(&wc);
        wc.is_test = c.is_test;
        wc.is_float = c.is_float;
        wc.is_16bit = c.is_16bit;
        EXPECT_EQ(input_coding(&wc, c.limit), c.want) << c.name;
        EXPECT_EQ(frame_bytes(input_coding(&wc, c.limit)), c.frame_bytes) << c.name;
        // No limit is passed here, so the width must not depend on it: float gives 8 either way.
        EXPECT_EQ(input_frame_bytes(&wc), c.frame_bytes) << c.name;
    }
}
