#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver/run_parts.h"
#include "core/wav_common.h"
#include "stage_contexts.h"
#include "wav_fixture.h"
#include "wavin/sample_decoder.h"
#include "wavin/wav_header.h"

namespace {

const float FNAN = std::numeric_limits<float>::quiet_NaN();

std::string temp_dir() {
    static const std::string dir = make_temp_dir("decoder_test_");
    return dir;
}

std::string fixture_path(const std::string& name) { return temp_dir() + "/" + name; }

template <typename T>
struct frame_value {
    int32_t frame;
    T first;
    T second;
};

// `frames` zero frames, with the listed frames set to the given channel pair.
template <typename T>
std::vector<T> frames_with(int32_t frames, const std::vector<frame_value<T>>& set) {
    std::vector<T> v(static_cast<size_t>(frames) * 2, T(0));
    for (const frame_value<T>& f : set) {
        v[2 * static_cast<size_t>(f.frame)] = f.first;
        v[2 * static_cast<size_t>(f.frame) + 1] = f.second;
    }
    return v;
}

struct decoded {
    int32_t status = -1;
    bool has_samples = false;
    std::vector<float> samples;  // the whole array, spare element included
    double max_amp = 0.0;
    int32_t data_frames = 0;
    std::string tag;
    std::string out;  // what the decoder printed
};

// Releases a record's array and stream after a call.
void release(wav_common* wc) {
    std::free(wc->samples);
    wc->samples = nullptr;
    if (wc->fp) std::fclose(wc->fp);
    wc->fp = nullptr;
}

// Calls the decoder on a prepared record, capturing what it prints, and copies its array
// (frames_used - MARGIN + 1 elements; reading the spare one also checks the allocation size).
// Without `run` the decoding is a run of its own; with it, one of that run's.
decoded run_decoder(wav_common* wc, decode_context* run = nullptr) {
    decode_run own;
    decoded d;
    testing::internal::CaptureStdout();
    d.status = fetch_filtered_samples(run != nullptr ? run : &own.ctx, wc);
    d.out = testing::internal::GetCapturedStdout();
    d.has_samples = wc->samples != nullptr;
    if (wc->samples) d.samples.assign(wc->samples, wc->samples + (wc->frames_used - MARGIN + 1));
    d.max_amp = wc->max_amp;
    d.data_frames = wc->data_frames;
    d.tag = wc->tag;
    return d;
}

struct decode_options {
    int32_t filter = 1;
    int32_t clip = 0;
    int32_t frames_used = -1;  // -1: all of the data chunk
    // The frame count the record holds after its header was read (-1: the header's), as
    // when the file was cut after that.
    int32_t data_frames = -1;
};

// Writes the fixture, reads its header as the intake does and decodes it.
decoded decode_wav(const std::string& name, const wav_layout& fixture, const decode_options& opt = decode_options(),
                   decode_context* run = nullptr) {
    const std::string path = fixture_path(name);
    EXPECT_TRUE(write_wav(path, fixture));
    wav_common wc;
    init_wav_common(&wc);
    wc.index = 1;
    wc.filter = opt.filter;
    wc.clip = opt.clip;
    testing::internal::CaptureStdout();
    int32_t header = wav_validity_check(&wc, path.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(header, 0) << name;
    if (header != 0) {
        release(&wc);
        return decoded();
    }
    if (opt.data_frames >= 0) wc.data_frames = opt.data_frames;
    wc.frames_used = opt.frames_used >= 0 ? opt.frames_used : wc.data_frames;
    decoded d = run_decoder(&wc, run);
    release(&wc);
    return d;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------------------------------
// Decoding of one frame in each coding.

struct full_scale_case {
    const char* name;
    wav_layout fixture;
    int32_t clip;
    double mono;
    double peak;
};

TEST(Decoder, OneFrameInEachCoding) {
    const int32_t n = MARGIN + 2;
    const int32_t at = MARGIN;  // the first stored frame
    const std::vector<full_scale_case> cases = {
        {"int16_negative_full_scale", stereo16(frames_with<int16_t>(n, {{at, -32768, -32768}})), 0, -2.0, 1.0},
        {"int16_positive_full_scale", stereo16(frames_with<int16_t>(n, {{at, 32767, 32767}})), 0,
         2.0 * 32767.0 / 32768.0, 32767.0 / 32768.0},
        {"int32_most_negative", stereo32(frames_with<int32_t>(n, {{at, INT32_MIN, 0}})), 0, -1.0, 1.0},
        {"int32_both_most_negative", stereo32(frames_with<int32_t>(n, {{at, INT32_MIN, INT32_MIN}})), 0, -2.0, 1.0},
        // The peak keeps double precision; the stored value is rounded to float.
        {"int32_positive_full_scale", stereo32(frames_with<int32_t>(n, {{at, INT32_MAX, 0}})), 0,
         2147483647.0 / 2147483648.0, 2147483647.0 / 2147483648.0},
        {"float_unclipped", stereo_float(frames_with<float>(n, {{at, 1.5f, -0.25f}})), 0, 1.25, 1.5},
        {"float_clipped", stereo_float(frames_with<float>(n, {{at, 1.5f, -0.25f}})), 1, 0.75, 1.0},
        {"float_clipped_below", stereo_float(frames_with<float>(n, {{at, -3.0f, 0.5f}})), 1, -0.5, 1.0},
    };
    for (const full_scale_case& c : cases) {
        SCOPED_TRACE(c.name);
        decode_options opt;
        opt.clip = c.clip;
        decoded d = decode_wav(std::string(c.name) + ".wav", c.fixture, opt);
        ASSERT_EQ(d.status, 0);
        ASSERT_EQ(d.samples.size(), 3u);
        EXPECT_EQ(d.samples[0], static_cast<float>(c.mono));
        EXPECT_EQ(d.samples[1], 0.0f);
        EXPECT_EQ(d.samples[2], 0.0f);
        EXPECT_EQ(d.max_amp, c.peak);
        EXPECT_EQ(d.out, "");
    }
}

// Type code "Fnt": a float header with a 16-bit byte rate. The frames are still two floats,
// and are counted at 8 bytes each.
TEST(Decoder, FloatWithSixteenBitByteRateDecodesAsFloat) {
    const int32_t n = MARGIN + 4;
    wav_layout fixture = stereo_float(frames_with<float>(n, {{MARGIN, 0.375f, -0.125f}, {n - 1, 0.0f, -0.875f}}));
    fixture.bits = 16;
    decoded d = decode_wav("fnt.wav", fixture);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.tag.substr(0, 3), "Fnt");
    EXPECT_EQ(d.data_frames, n);
    ASSERT_EQ(d.samples.size(), 5u);
    EXPECT_EQ(d.samples[0], 0.25f);
    EXPECT_EQ(d.samples[3], -0.875f);
    EXPECT_EQ(d.max_amp, 0.875);
}

// Every frame of the data chunk counts for the peak, not only those analysed.
TEST(Decoder, PeakCoversFramesBeyondFramesUsed) {
    const int32_t n = MARGIN + 100;
    decode_options opt;
    opt.frames_used = MARGIN + 2;
    decoded d = decode_wav("late_peak.wav",
                           stereo16(frames_with<int16_t>(n, {{MARGIN, 100, 100}, {MARGIN + 50, 7, -30000}})), opt);
    ASSERT_EQ(d.status, 0);
    ASSERT_EQ(d.samples.size(), 3u);
    EXPECT_EQ(d.samples[0], 200.0f / 32768.0f);
    EXPECT_EQ(d.samples[1], 0.0f);
    EXPECT_EQ(d.samples[2], 0.0f);
    EXPECT_EQ(d.max_amp, 30000.0 / 32768.0);
}

// Infinities are left out of the peak as NaN values are, wherever they stand: one would
// make the common gain zero and every output silent.
TEST(Decoder, ValuesThatAreNotFiniteDoNotSetThePeak) {
    const float inf = std::numeric_limits<float>::infinity();
    const int32_t n = MARGIN + 100;
    const struct {
        const char* name;
        std::vector<frame_value<float>> set;
        int32_t clip;
        double peak;
    } cases[] = {
        {"plus_inf_past_frames_used", {{MARGIN, 0.5f, 0.25f}, {MARGIN + 50, inf, 0.0f}}, 0, 0.5},
        {"minus_inf_past_frames_used", {{MARGIN, 0.5f, -0.75f}, {MARGIN + 70, 0.0f, -inf}}, 0, 0.75},
        {"nan_past_frames_used", {{MARGIN, 0.5f, 0.25f}, {MARGIN + 50, FNAN, 0.0f}}, 0, 0.5},
        {"inf_in_the_warm_up", {{3, -inf, 0.125f}, {MARGIN, 0.5f, 0.25f}}, 0, 0.5},
        {"only_inf", {{MARGIN + 50, inf, -inf}}, 0, 0.0},
        // Limited first, it counts as full scale.
        {"clipped_inf", {{MARGIN, 0.5f, 0.25f}, {MARGIN + 50, inf, 0.0f}}, 1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decode_options opt;
        opt.frames_used = MARGIN + 2;
        opt.clip = c.clip;
        decoded d = decode_wav(std::string(c.name) + ".wav", stereo_float(frames_with<float>(n, c.set)), opt);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.max_amp, c.peak);
    }
}

// With the flat filter element k is the float rounding of frame MARGIN + k; the frames of the
// warm-up are not stored and the spare element stays zero.
TEST(Decoder, FlatFilterStoresExactlyTheAnalysedFrames) {
    const int32_t n = MINIMAL_WAV_LENGTH;
    std::vector<int32_t> v(static_cast<size_t>(n) * 2);
    for (int32_t j = 0; j < n; ++j) {
        // Odd values well apart, so that the sum of a frame needs more than float precision.
        v[2 * j] = static_cast<int32_t>(static_cast<uint32_t>(j) * 2654435761u) | 1;
        v[2 * j + 1] = static_cast<int32_t>(static_cast<uint32_t>(j) * 40503u * 65599u) | 1;
    }
    decoded d = decode_wav("stored_range.wav", stereo32(v));
    ASSERT_EQ(d.status, 0);
    ASSERT_EQ(d.samples.size(), 13231u);
    int mismatches = 0;
    for (int32_t k = 0; k < 13230; ++k) {
        const int32_t j = MARGIN + k;
        const float want = static_cast<float>(v[2 * j] / 2147483648.0 + v[2 * j + 1] / 2147483648.0);
        if (d.samples[k] != want && ++mismatches <= 5) ADD_FAILURE() << "element " << k;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(d.samples[13230], 0.0f);
}

// A file cut after its header was read, so that the record counts more frames than the
// file holds: its reads come up short, which is a read error, not silence or repeated
// values. (A file already cut when its header is read counts only the frames it holds.)
TEST(Decoder, FileCutAfterItsHeaderWasReadIsAReadError) {
    const int32_t n = MARGIN + 10;
    const int32_t kept = MARGIN + 2;  // frames 0..kept-1 complete, then one channel of frame `kept`
    struct truncated_case {
        const char* name;
        wav_layout fixture;
        int32_t value_bytes;
        float before;  // mono value of the last complete frame
    };
    const std::vector<truncated_case> cases = {
        {"cut16.wav", stereo16(frames_with<int16_t>(n, {{kept - 1, 300, -700}, {kept, 1000, 5}})), 2,
         -400.0f / 32768.0f},
        {"cut32.wav", stereo32(frames_with<int32_t>(n, {{kept - 1, 1 << 28, 1 << 27}, {kept, 1 << 26, 5}})), 4,
         0.1875f},
        {"cutf.wav", stereo_float(frames_with<float>(n, {{kept - 1, 0.5f, -0.125f}, {kept, 0.25f, 0.75f}})), 4, 0.375f},
    };
    for (truncated_case c : cases) {
        SCOPED_TRACE(c.name);
        c.fixture.data_size = static_cast<int64_t>(c.fixture.data.size());
        c.fixture.data.resize(static_cast<size_t>(kept) * 2 * c.value_bytes + c.value_bytes);
        for (int32_t filter : {0, 1}) {
            decode_options opt;
            opt.filter = filter;
            opt.data_frames = n;
            decoded d = decode_wav(c.name, c.fixture, opt);
            EXPECT_EQ(d.status, 2);
            EXPECT_EQ(d.out, d.tag + " file read error.\r\n" + d.tag + " The file ended before its " +
                                 std::to_string(n) + " frames: it was cut short while it was read.\r\n");
        }

        // Read as it is now, the file counts its whole frames only.
        decoded whole = decode_wav(std::string("now_") + c.name, c.fixture);
        ASSERT_EQ(whole.status, 0);
        EXPECT_EQ(whole.out, "");
        ASSERT_EQ(whole.data_frames, kept);
        ASSERT_EQ(whole.samples.size(), static_cast<size_t>(kept - MARGIN + 1));
        EXPECT_EQ(whole.samples[kept - 1 - MARGIN], c.before);
        EXPECT_EQ(whole.samples[kept - MARGIN], 0.0f);
    }
}

// ---------------------------------------------------------------------------------------
// NaN in float input and its reports.

const char INPUT_REPORT[] = "The float wav file is corrupted, nan found. \r\nwc->is_float=1 wc->is_16bit=0 \n";

// The report of a NaN output of frame j with the flat filter, where the last `nan_frames`
// outputs (this one included) were NaN and all earlier ones zero.
std::string output_report(int32_t number, int32_t j, int nan_frames) {
    std::string s =
        "ERROR(" + std::to_string(number) + "): cap1=nan ptr=" + std::to_string(j - MARGIN) + " shobuf=* \r\n";
    s += "wc->is_float=1 wc->is_16bit=0 j=" + std::to_string(j) + " \n";
    for (int k = 0; k < 10; ++k) {
        s += "iir_l_left[" + std::to_string(k) + "]=0.000000, ";
        s += "iir_l_right[" + std::to_string(k) + "]=" + (k < nan_frames ? "nan" : "0.000000") + ", " +
             std::to_string(j) + " \r\n";
    }
    return s;
}

// The 16-bit buffer shown for float input is not defined; mask it.
std::string mask_shobuf(std::string s) {
    const std::string key = "shobuf=";
    for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + 1)) {
        size_t end = p + key.size();
        if (end < s.size() && s[end] == '-') ++end;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        s.replace(p + key.size(), end - p - key.size(), "*");
    }
    return s;
}

TEST(DecoderNan, ClippedNanCountsAsPlusOneAndIsReported) {
    const int32_t n = MARGIN + 3;
    const wav_layout fixture = stereo_float(frames_with<float>(n, {{MARGIN + 1, FNAN, 0.25f}}));
    for (int32_t filter : {0, 1}) {
        SCOPED_TRACE(filter);
        decode_run run;
        decode_options opt;
        opt.clip = 1;
        opt.filter = filter;
        decoded d = decode_wav("nan_clip.wav", fixture, opt, &run.ctx);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.out, INPUT_REPORT);
        EXPECT_EQ(run.ctx.nan_reports_left, DEBUG_REMAIN_START - 1);
        EXPECT_EQ(d.max_amp, 1.0);
        for (float s : d.samples) EXPECT_FALSE(std::isnan(s));
        if (filter == 1) {
            EXPECT_EQ(d.samples[1], 1.25f);
        }
    }
}

TEST(DecoderNan, UnclippedNanStaysInTheEqualLoudnessFeedback) {
    const int32_t n = MARGIN + 200;
    const int32_t bad = MARGIN + 10;
    const wav_layout fixture = stereo_float(frames_with<float>(n, {{MARGIN + 3, 0.5f, 0.25f}, {bad, 0.0f, FNAN}}));
    decode_run run;
    decode_options opt;
    opt.filter = 0;
    decoded d = decode_wav("nan_loud.wav", fixture, opt, &run.ctx);
    ASSERT_EQ(d.status, 0);
    for (int32_t k = 0; k < n - MARGIN; ++k) EXPECT_EQ(std::isnan(d.samples[k]), k >= bad - MARGIN) << "element " << k;
    EXPECT_EQ(d.samples[n - MARGIN], 0.0f);
    // One input report, then output reports until the budget of 12 is spent.
    EXPECT_EQ(count_of(d.out, "The float wav file is corrupted"), 1);
    EXPECT_EQ(count_of(d.out, "ERROR("), 11);
    EXPECT_NE(d.out.find("ERROR(9): "), std::string::npos);
    EXPECT_NE(d.out.find("ERROR(-1): "), std::string::npos);
    EXPECT_EQ(d.out.find("ERROR(-2): "), std::string::npos);
    EXPECT_EQ(run.ctx.nan_reports_left, -1);
}

TEST(DecoderNan, UnclippedNanWithFlatFilterSpoilsOnlyItsFrame) {
    const int32_t n = MARGIN + 20;
    const int32_t bad = MARGIN + 10;
    decoded d =
        decode_wav("nan_flat.wav", stereo_float(frames_with<float>(n, {{bad, FNAN, 0.5f}, {bad + 1, 0.5f, 0.25f}})));
    ASSERT_EQ(d.status, 0);
    for (int32_t k = 0; k < n - MARGIN; ++k) EXPECT_EQ(std::isnan(d.samples[k]), k == bad - MARGIN) << "element " << k;
    EXPECT_EQ(d.samples[bad + 1 - MARGIN], 0.75f);
    EXPECT_EQ(d.max_amp, 0.5);
    EXPECT_EQ(mask_shobuf(d.out), INPUT_REPORT + output_report(9, bad, 1));
}

// The report budget is shared by all calls of a run: 8 reports in the first file, 4 in the
// second (the last, made at a count of 0, an input report), and nothing after that.
TEST(DecoderNan, TwelveReportsAcrossTwoFiles) {
    const int32_t n = MARGIN + 8;
    const wav_layout first_fixture = stereo_float(frames_with<float>(
        n, {{MARGIN, FNAN, 0.0f}, {MARGIN + 1, FNAN, 0.0f}, {MARGIN + 2, FNAN, 0.0f}, {MARGIN + 3, FNAN, 0.0f}}));
    const wav_layout second_fixture = stereo_float(frames_with<float>(
        n, {{MARGIN, FNAN, FNAN}, {MARGIN + 1, FNAN, 0.0f}, {MARGIN + 2, FNAN, 0.0f}, {MARGIN + 3, FNAN, 0.0f}}));
    decode_run run;
    decoded first = decode_wav("nan_budget1.wav", first_fixture, decode_options(), &run.ctx);
    decoded second = decode_wav("nan_budget2.wav", second_fixture, decode_options(), &run.ctx);
    decoded third = decode_wav("nan_budget3.wav", first_fixture, decode_options(), &run.ctx);
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(second.status, 0);
    ASSERT_EQ(third.status, 0);

    std::string want_first;
    for (int f = 0; f < 4; ++f) want_first += INPUT_REPORT + output_report(9 - 2 * f, MARGIN + f, f + 1);
    EXPECT_EQ(mask_shobuf(first.out), want_first);
    EXPECT_EQ(mask_shobuf(second.out),
              std::string(INPUT_REPORT) + INPUT_REPORT + output_report(0, MARGIN, 1) + INPUT_REPORT);
    EXPECT_EQ(third.out, "");
    EXPECT_EQ(run.ctx.nan_reports_left, -1);
    // A new run has its whole budget again.
    decoded next_run = decode_wav("nan_budget4.wav", first_fixture);
    EXPECT_EQ(mask_shobuf(next_run.out), want_first);
    for (int32_t k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(third.samples[k]));
}

// ---------------------------------------------------------------------------------------
// Failures.

TEST(DecoderFailure, UnknownFilterStopsAtTheFirstFrame) {
    decode_options opt;
    opt.filter = 2;
    const std::string path = fixture_path("filter2.wav");
    ASSERT_TRUE(write_wav(path, stereo16(frames_with<int16_t>(MARGIN + 4, {{0, 1000, 1000}}))));
    wav_common wc;
    init_wav_common(&wc);
    wc.filter = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(wav_validity_check(&wc, path.c_str()), 0);
    testing::internal::GetCapturedStdout();
    wc.frames_used = wc.data_frames;
    wc.max_amp = -1.0;  // must stay as it is
    decoded d = run_decoder(&wc);
    release(&wc);
    EXPECT_EQ(d.status, 3);
    EXPECT_EQ(d.out, "Error: Unknown filter:2 \r\n");
    EXPECT_EQ(d.max_amp, -1.0);
    ASSERT_TRUE(d.has_samples);
    for (float s : d.samples) EXPECT_EQ(s, 0.0f);
}

const char DIR_TAG[] = "INT 1>adirectory    >";
static_assert(sizeof DIR_TAG == TAG_SIZE, "a tag is 21 characters");

// A record whose stream is open on a directory: opening succeeds, every read fails.
void prepare_unreadable(wav_common* wc, int32_t index) {
    init_wav_common(wc);
    wc->index = index;
    wc->fp = std::fopen(temp_dir().c_str(), "rb");
    ASSERT_NE(wc->fp, nullptr);
    wc->is_16bit = 1;
    wc->sample_rate = 44100;
    wc->data_frames = MINIMAL_WAV_LENGTH;
    wc->data_start = 44;
    std::memcpy(wc->tag, DIR_TAG, TAG_SIZE);
}

TEST(DecoderFailure, ReadErrorIsReportedAfterTheLoop) {
    wav_common wc;
    prepare_unreadable(&wc, 1);
    wc.frames_used = MINIMAL_WAV_LENGTH;
    wc.filter = 1;
    decoded d = run_decoder(&wc);
    release(&wc);
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.out, std::string(DIR_TAG) + " file read error.\r\n");
    EXPECT_TRUE(d.has_samples);
    EXPECT_EQ(d.max_amp, 0.0);
}

// Decoder failures seen through the analysis run: 30 + status for the original, 40 + status
// for a compare file.
TEST(DecoderFailure, ExitCodesThroughTheAnalysisRun) {
    const std::string good = fixture_path("silence.wav");
    ASSERT_TRUE(write_wav(good, stereo16(std::vector<int16_t>(static_cast<size_t>(MINIMAL_WAV_LENGTH) * 2, 0))));
    enum fault { unknown_filter, unreadable, cut_short };
    struct exit_case {
        const char* name;
        int32_t bad_slot;
        fault kind;
        int32_t want;
        const char* message;
    };
    // A file cut short after the intake is met by the two files' joint decoding first,
    // which gives way to the decoding of each on its own.
    const std::vector<exit_case> cases = {
        {"original_filter", 0, unknown_filter, 33, "Error: Unknown filter:2 \r\n"},
        {"compare_filter", 1, unknown_filter, 43, "Error: Unknown filter:2 \r\n"},
        {"original_read_error", 0, unreadable, 32, " file read error.\r\n"},
        {"compare_read_error", 1, unreadable, 42, " file read error.\r\n"},
        {"original_cut_short", 0, cut_short, 32, " it was cut short while it was read.\r\n"},
        {"compare_cut_short", 1, cut_short, 42, " it was cut short while it was read.\r\n"},
    };
    for (const exit_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_context* rc = new run_context;
        run_context_init(rc);
        wav_common* records = rc->records;
        testing::internal::CaptureStdout();
        for (int32_t k = 0; k < 2; ++k) {
            if (k == c.bad_slot && c.kind == unreadable) {
                prepare_unreadable(&records[k], k);
            } else {
                init_wav_common(&records[k]);
                records[k].index = k;
                EXPECT_EQ(wav_validity_check(&records[k], good.c_str()), 0);
            }
            records[k].filter = 1;
        }
        if (c.kind == unknown_filter) records[c.bad_slot].filter = 2;
        if (c.kind == cut_short) records[c.bad_slot].data_frames += 100;
        analysis_values values;
        int32_t failed = -1;
        int32_t code = run_analysis(rc, 2, MINIMAL_WAV_LENGTH, &values, &failed);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.want);
        EXPECT_EQ(failed, c.bad_slot);
        EXPECT_EQ(count_of(out, c.message), 1) << out;
        EXPECT_EQ(count_of(out, "Offset[sample]"), c.bad_slot) << "the heading comes after the original's decoding";
        run_context_release(rc);
        delete rc;
    }
}

}  // namespace
