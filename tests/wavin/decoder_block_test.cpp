// The block decoder against the per-frame one, bit for bit, over inputs that take every
// path: each coding and filter, block and buffer boundaries, NaN and infinities with the
// report budget, short files and the generated self-test signal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "stage_contexts.h"
#include "wav_fixture.h"
#include "wavin/decoder_reference.h"
#include "wavin/sample_decoder.h"
#include "wavin/wav_header.h"

namespace {

const float FNAN = std::numeric_limits<float>::quiet_NaN();
const float FINF = std::numeric_limits<float>::infinity();

// Long enough to cross several blocks and, for 32-bit values, the reader's 64 KiB buffer;
// no multiple of either.
constexpr int32_t LONG = 3 * 8192 + 333;
constexpr int32_t SHORT = MARGIN + 1500 + 7;

enum class source { file, generator, unreadable };

struct block_case {
    const char* name;
    wav_layout fixture;
    int32_t filter = 0;
    int32_t clip = 0;
    int32_t frames_used = -1;  // -1: all of the data chunk
    int32_t budget = DEBUG_REMAIN_START;
    source from = source::file;
    int32_t rate = 44100;  // of the generator
    bool prints = false;   // the case is there for its messages
    // The record's frame count after its header was read (-1: the header's), as when the
    // file was cut after that.
    int32_t data_frames = -1;
};

struct outcome {
    int32_t status = -1;
    std::vector<uint32_t> sample_bits;  // spare element included
    uint64_t peak_bits = 0;
    std::string out;
    int32_t budget_after = 0;
    int64_t position = -1;  // of the stream afterwards
    bool eof = false;
    bool error = false;
};

std::string temp_path(const std::string& name) {
    static const std::string dir = make_temp_dir("decoder_block_test_");
    return dir + "/" + name;
}

outcome run(const block_case& c, const std::string& path, int32_t (*decode)(decode_context*, wav_common*)) {
    outcome o;
    wav_common wc;
    init_wav_common(&wc);
    wc.index = 3;
    wc.filter = c.filter;
    wc.clip = c.clip;
    testing::internal::CaptureStdout();
    if (c.from == source::file) {
        EXPECT_EQ(wav_validity_check(&wc, path.c_str()), 0);
    } else if (c.from == source::generator) {
        wc.is_test = 1;
        wc.is_float = 1;
        wc.sample_rate = c.rate;
        wc.data_frames = 44100;
    } else {
        // Opening a directory succeeds; every read from it fails.
        wc.fp = std::fopen(path.substr(0, path.rfind('/')).c_str(), "rb");
        wc.is_16bit = 1;
        wc.sample_rate = 44100;
        wc.data_frames = MINIMAL_WAV_LENGTH;
        wc.data_start = 44;
        std::memcpy(wc.tag, "INT 1>adirectory    >", TAG_SIZE);
    }
    testing::internal::GetCapturedStdout();
    if (c.data_frames >= 0) wc.data_frames = c.data_frames;
    wc.frames_used = c.frames_used >= 0 ? c.frames_used : wc.data_frames;
    wc.max_amp = -2.0;  // shows whether it was set
    decode_run decoding;
    decoding.ctx.nan_reports_left = c.budget;

    testing::internal::CaptureStdout();
    o.status = decode(&decoding.ctx, &wc);
    o.out = testing::internal::GetCapturedStdout();
    o.budget_after = decoding.ctx.nan_reports_left;
    if (wc.samples) {
        o.sample_bits.resize(static_cast<size_t>(wc.frames_used - MARGIN + 1));
        std::memcpy(o.sample_bits.data(), wc.samples, o.sample_bits.size() * sizeof(float));
    }
    std::memcpy(&o.peak_bits, &wc.max_amp, sizeof o.peak_bits);
    if (wc.fp) {
        o.position = static_cast<int64_t>(std::ftell(wc.fp));
        o.eof = std::feof(wc.fp) != 0;
        o.error = std::ferror(wc.fp) != 0;
        std::fclose(wc.fp);
    }
    std::free(wc.samples);
    return o;
}

// `frames` frames of the music signal with the listed values placed over it.
std::vector<float> float_signal(int32_t frames, double level, const std::vector<std::pair<int32_t, float>>& set = {}) {
    std::vector<float> v = to_float(music_signal(frames, 7, level));
    for (const auto& s : set) v.at(static_cast<size_t>(s.first)) = s.second;
    return v;
}

wav_layout extensible(wav_layout w, uint16_t sub_format) {
    w.format_tag = 0xFFFE;
    w.sub_format = sub_format;
    return w;
}

// A data chunk that claims `claimed` frames of which the file holds `kept_bytes` bytes.
wav_layout cut(wav_layout w, int64_t kept_bytes, int32_t claimed_frames, int32_t frame_bytes) {
    w.data_size = static_cast<int64_t>(claimed_frames) * frame_bytes;
    w.data.resize(static_cast<size_t>(kept_bytes));
    return w;
}

// Type code "Fnt": a float header whose byte rate says 16 bits; its frames are two floats.
wav_layout float_with_16bit_rate(int32_t frames) {
    wav_layout w = stereo_float(float_signal(frames, 0.5));
    w.bits = 16;
    return w;
}

std::vector<block_case> cases() {
    const std::vector<double> music = music_signal(LONG, 11);
    const wav_layout i16 = stereo16(to_int16(music));
    const wav_layout i32 = stereo32(to_int32(music));
    const wav_layout flt = stereo_float(to_float(music));
    // Values above full scale, for -clip.
    const wav_layout loud = stereo_float(float_signal(SHORT, 2.5));
    // Channel values: 2 * frame is the first channel of the frame.
    const int32_t in_block = MARGIN + 700;  // inside a stored block
    const wav_layout nan_float = stereo_float(float_signal(SHORT, 0.5,
                                                           {{2 * 100, FNAN},
                                                            {2 * in_block + 1, FNAN},
                                                            {2 * (in_block + 3), FNAN},
                                                            {2 * (in_block + 300), FNAN},
                                                            {2 * (SHORT - 1), FNAN}}));
    // The report prints the filter history with %f, every digit of these magnitudes: any
    // change in the order of the filter sums shows in it.
    const std::vector<std::pair<int32_t, float>> late_nan = {{2 * (in_block + 500), FNAN}};
    // The last frame is +Inf - Inf: a NaN output without a NaN input.
    const wav_layout inf_float = stereo_float(float_signal(SHORT, 0.5,
                                                           {{2 * in_block, FINF},
                                                            {2 * (in_block + 40) + 1, -FINF},
                                                            {2 * (SHORT - 1), FINF},
                                                            {2 * (SHORT - 1) + 1, -FINF}}));
    const wav_layout nan_inf_float = stereo_float(
        float_signal(SHORT, 0.5, {{2 * in_block, FNAN}, {2 * (in_block + 1), -FINF}, {2 * (in_block + 2) + 1, FINF}}));

    std::vector<block_case> t;
    auto add = [&t](block_case c) { t.push_back(c); };
    add({"int16_loudness", i16});
    add({"int16_flat", i16, 1});
    add({"int16_loudness_48k", stereo16(to_int16(music), 48000)});
    add({"int32_loudness", i32});
    add({"int32_flat_48k", stereo32(to_int32(music), 48000), 1});
    add({"float_loudness", flt});
    add({"float_flat", flt, 1});
    add({"float_clip_loudness", loud, 0, 1});
    add({"float_clip_flat", loud, 1, 1});
    add({"float_unclipped_above_full_scale", loud, 0});
    add({"fnt", float_with_16bit_rate(SHORT + 2000)});
    add({"flx", extensible(flt, 3)});
    add({"inx16", extensible(i16, 1), 1});
    add({"inx32", extensible(i32, 1)});
    add({"frames_used_short", i16, 0, 0, MARGIN + 1500});
    add({"frames_used_is_margin", i32, 1, 0, MARGIN});
    add({"frames_used_beyond_data", stereo16(to_int16(music_signal(SHORT, 3))), 0, 0, SHORT + 50});
    add({"data_shorter_than_margin", stereo16(to_int16(music_signal(300, 4))), 0, 0, MARGIN + 1});

    block_case c{"nan_loudness", nan_float};
    c.prints = true;
    add(c);
    c = {"nan_flat", nan_float, 1};
    c.prints = true;
    add(c);
    c = {"nan_clip_loudness", nan_float, 0, 1};
    c.prints = true;
    add(c);
    c = {"nan_budget_ends_inside_a_block", nan_float, 1};
    c.budget = 2;
    c.prints = true;
    add(c);
    c = {"nan_history_in_full", stereo_float(float_signal(SHORT, 1e30, late_nan))};
    c.prints = true;
    add(c);
    c = {"nan_history_in_full_48k", stereo_float(float_signal(SHORT, 1e30, late_nan), 48000)};
    c.prints = true;
    add(c);
    c = {"nan_last_report", nan_float, 1};
    c.budget = 0;
    c.prints = true;
    add(c);
    c = {"nan_budget_spent", nan_float, 0};
    c.budget = -1;
    add(c);
    c = {"nan_clip_budget_spent", nan_inf_float, 1, 1};
    c.budget = -1;
    add(c);
    c = {"inf_loudness", inf_float, 0};
    c.prints = true;
    add(c);
    c = {"inf_flat", inf_float, 1};
    c.prints = true;
    add(c);
    c = {"inf_clip", inf_float, 0, 1};
    add(c);
    c = {"nan_inf_flat_48k",
         stereo_float(float_signal(SHORT, 0.5, {{2 * in_block, FNAN}, {2 * (in_block + 1), -FINF}}), 48000), 1};
    c.prints = true;
    add(c);
    c = {"nan_inf_loudness", nan_inf_float, 0};
    c.prints = true;
    add(c);
    // Only counted for the peak, which they must leave alone.
    const wav_layout inf_past =
        stereo_float(float_signal(SHORT, 0.5, {{2 * (SHORT - 300), FINF}, {2 * (SHORT - 7) + 1, -FINF}}));
    add({"inf_past_frames_used", inf_past, 0, 0, SHORT - 400});
    add({"inf_past_frames_used_flat", inf_past, 1, 0, SHORT - 400});

    // Cut at a frame boundary inside the first 64 KiB, and inside a value past it: the
    // header counts the whole frames held.
    add({"int16_cut_at_frame", cut(i16, 4 * 9000, LONG, 4), 0});
    add({"int16_cut_in_value", cut(i16, 4 * 20000 + 3, LONG, 4), 1});
    add({"float_cut_in_value", cut(flt, 8 * 10000 + 1, LONG, 8), 1});
    // The same files cut after their headers were read: the reads come up short, which is
    // a read error.
    auto cut_later = [&add](const char* name, wav_layout w, int32_t filter, int32_t clip, int32_t claimed) {
        block_case k{name, w, filter, clip};
        k.data_frames = claimed;
        k.prints = true;
        add(k);
    };
    cut_later("int16_cut_at_frame_later", cut(i16, 4 * 9000, LONG, 4), 0, 0, LONG);
    cut_later("int16_cut_in_value_later", cut(i16, 4 * 20000 + 3, LONG, 4), 1, 0, LONG);
    cut_later("int32_cut_in_value_later", cut(i32, 8 * 9000 + 2, LONG, 8), 0, 0, LONG);
    cut_later("float_cut_in_value_later", cut(flt, 8 * 10000 + 1, LONG, 8), 1, 0, LONG);
    cut_later("float_clip_cut_in_value_later", cut(loud, 8 * 5000 + 2, SHORT, 8), 0, 1, SHORT);

    c = {"generator_loudness", wav_layout()};
    c.from = source::generator;
    add(c);
    c = {"generator_flat_48k", wav_layout(), 1};
    c.from = source::generator;
    c.rate = 48000;
    add(c);
    c = {"generator_frames_used_short", wav_layout(), 0, 0, MARGIN + 3000};
    c.from = source::generator;
    add(c);

    c = {"unknown_filter", i16, 2};
    c.prints = true;
    add(c);
    c = {"unreadable", wav_layout(), 0};
    c.from = source::unreadable;
    c.prints = true;
    add(c);
    return t;
}

TEST(DecoderBlocks, MatchTheFrameByFrameDecoderBitForBit) {
    for (const block_case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path(std::string(c.name) + ".wav");
        if (c.from == source::file) {
            ASSERT_TRUE(write_wav(path, c.fixture));
        }
        const outcome want = run(c, path, fetch_filtered_samples_plain);
        const outcome got = run(c, path, fetch_filtered_samples);
        // The case shows what it is there for.
        EXPECT_EQ(!want.out.empty(), c.prints) << want.out.substr(0, 200);

        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.budget_after, want.budget_after);
        EXPECT_EQ(got.peak_bits, want.peak_bits);
        double peak = 0.0;
        std::memcpy(&peak, &want.peak_bits, sizeof peak);
        EXPECT_TRUE(std::isfinite(peak)) << peak;
        EXPECT_EQ(got.position, want.position);
        EXPECT_EQ(got.eof, want.eof);
        EXPECT_EQ(got.error, want.error);
        ASSERT_EQ(got.sample_bits.size(), want.sample_bits.size());
        size_t first_difference = 0;
        while (first_difference < want.sample_bits.size() &&
               got.sample_bits[first_difference] == want.sample_bits[first_difference]) {
            ++first_difference;
        }
        EXPECT_EQ(first_difference, want.sample_bits.size()) << "first different element";
    }
}

}  // namespace
