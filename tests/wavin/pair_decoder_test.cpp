// Decoding the original and the first compare file together must give exactly what two
// decodings one after the other give, or decline without a trace so that they can run.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "wavin/sample_decoder.h"
#include "wavin/wav_header.h"

namespace {

// Runs a table of input pairs through two routes and compares the outcome bit for bit. Each case
// is written to two WAV files, decoded one record after the other for the reference, then opened
// afresh and offered to the pair decoder. If the pair is accepted, its results are compared
// directly; if it declines, the same records go through the single decoder and must still match
// the reference. Each route has its own decode context, whose NaN report budget passes from the
// first record to the second, so the first input must be decoded first.
const float FNAN = std::numeric_limits<float>::quiet_NaN();
const float FINF = std::numeric_limits<float>::infinity();

constexpr int32_t FRAMES = 2 * 8192 + MARGIN + 77;  // several blocks, none whole

// The directory is made on the first call and shared by the later ones, so names must differ
// between cases.
std::string temp_path(const std::string& name) {
    static const std::string dir = make_temp_dir("pair_decoder_test_");
    return dir + "/" + name;
}

// Positions in `set` count interleaved values, not frames: frame f, channel c is 2 * f + c, so
// {40, x} replaces the first channel of frame 20. A position outside the signal throws from at().
std::vector<float> floats(int32_t frames, uint32_t seed, double level,
                          const std::vector<std::pair<int32_t, float>>& set = {}) {
    std::vector<float> v = to_float(music_signal(frames, seed, level));
    for (const auto& s : set) v.at(static_cast<size_t>(s.first)) = s.second;
    return v;
}

struct side {
    wav_layout fixture;
    int32_t clip = 0;
};

// Cases fill this by position, so a field added or moved before a_data_frames shifts the values in
// cases().
struct pair_case {
    const char* name;
    side a;
    side b;
    int32_t filter = 0;
    // Copied into nan_reports_left of both contexts; -1 stands for a budget already spent.
    int32_t budget = DEBUG_REMAIN_START;
    int32_t frames_used = -1;  // -1: the shorter data chunk
    bool pairs = true;         // decoded together, or declined
    // The first record's frame count after its header was read (-1: the header's), as when
    // the file was cut after that.
    int32_t a_data_frames = -1;
};

// Both fields hold raw bit patterns: as floating-point numbers, equal NaNs would compare unequal,
// and 0.0 and -0.0 would compare equal.
struct decoded {
    std::vector<uint32_t> bits;
    uint64_t peak = 0;
};

// Leaves wc->fp open for the decoder; the test closes it at the end of the case. Standard output
// is captured here so that header messages stay out of the output the test compares.
void open_record(const std::string& path, const side& s, int32_t index, int32_t filter, wav_common* wc) {
    init_wav_common(wc);
    wc->index = index;
    wc->filter = filter;
    wc->clip = s.clip;
    testing::internal::CaptureStdout();
    EXPECT_EQ(wav_validity_check(wc, path.c_str()), 0) << path;
    testing::internal::GetCapturedStdout();
    // A peak is a magnitude, so no decoding can produce this value itself.
    wc->max_amp = -2.0;  // shows whether it was set
}

// Takes over the sample buffer: copies it, frees it and clears the pointer. A record without
// samples gives empty bits, so two decodings that both stored nothing compare equal.
decoded take(wav_common* wc) {
    decoded d;
    if (wc->samples != nullptr) {
        // Storage starts at frame MARGIN and has one extra value at the end, which is compared
        // too. With frames_used = FRAMES that is 2 * 8192 + 77 + 1 = 16462 values.
        d.bits.resize(static_cast<size_t>(wc->frames_used - MARGIN + 1));
        std::memcpy(d.bits.data(), wc->samples, d.bits.size() * sizeof(float));
    }
    std::memcpy(&d.peak, &wc->max_amp, sizeof d.peak);
    std::free(wc->samples);
    wc->samples = nullptr;
    return d;
}

// The two inputs of a case are built from different seeds, so samples or peaks stored under the
// wrong input would show.
std::vector<pair_case> cases() {
    const int32_t n = FRAMES;
    std::vector<pair_case> c;
    c.push_back({"16-bit pair", {stereo16(to_int16(music_signal(n, 1)))}, {stereo16(to_int16(music_signal(n, 2)))}});
    c.push_back({"16-bit and longer float",
                 {stereo16(to_int16(music_signal(n, 1)))},
                 {stereo_float(floats(n + 3000, 3, 0.9))}});
    // The 1 inside the second side's braces is its clip; in the flat filter case below, the 1
    // after both sides is the filter for the pair.
    c.push_back(
        {"32-bit and clipped float", {stereo32(to_int32(music_signal(n, 4)))}, {stereo_float(floats(n, 5, 1.8)), 1}});
    wav_layout fnt = stereo_float(floats(n, 6, 0.5));
    fnt.byte_rate = 44100 * 4;  // a float header whose byte rate says 16 bits
    // Its frames are counted and read at 8 bytes, like any float input's.
    c.push_back({"float read as 16-bit header and 16-bit", {fnt}, {stereo16(to_int16(music_signal(n, 7)))}});
    c.push_back(
        {"48 kHz", {stereo16(to_int16(music_signal(n, 8)), 48000)}, {stereo32(to_int32(music_signal(n, 9)), 48000)}});
    c.push_back({"flat filter", {stereo16(to_int16(music_signal(n, 10)))}, {stereo_float(floats(n, 11, 0.7))}, 1});
    pair_case part = {
        "part of both chunks", {stereo16(to_int16(music_signal(n, 12)))}, {stereo16(to_int16(music_signal(n, 13)))}};
    part.frames_used = MARGIN + 5000;
    c.push_back(part);
    // Reports would be printed: the pair declines.
    c.push_back({"nan in a stored frame",
                 {stereo16(to_int16(music_signal(n, 14)))},
                 {stereo_float(floats(n, 15, 0.5, {{2 * (MARGIN + 900) + 1, FNAN}}))},
                 0,
                 DEBUG_REMAIN_START,
                 -1,
                 false});
    c.push_back({"nan in the warm-up",
                 {stereo_float(floats(n, 16, 0.5, {{40, FNAN}}))},
                 {stereo16(to_int16(music_signal(n, 17)))},
                 0,
                 DEBUG_REMAIN_START,
                 -1,
                 false});
    // No input value is NaN here: it arises only in the filter, so looking for NaN in the input
    // alone would not make this pair decline.
    c.push_back({"infinity gives a nan output",
                 {stereo_float(floats(n, 18, 0.5, {{2 * (MARGIN + 10), FINF}}))},
                 {stereo16(to_int16(music_signal(n, 19)))},
                 0,
                 DEBUG_REMAIN_START,
                 -1,
                 false});
    // Infinities print nothing where they are not filtered: decoded together, left out of the peak.
    c.push_back({"infinities only past the compared length",
                 {stereo16(to_int16(music_signal(n, 20)))},
                 {stereo_float(floats(n + 500, 21, 0.5, {{2 * (n + 100), FINF}, {2 * (n + 300) + 1, -FINF}}))}});
    c.push_back({"infinity past the compared length of the first",
                 {stereo_float(floats(n + 500, 26, 0.5, {{2 * (n + 7), -FINF}}))},
                 {stereo_float(floats(n, 27, 0.5))},
                 1});
    // Frame n + 100 lies past the n frames compared, yet its NaN still counts: the pair must
    // decline, unlike with the infinities above.
    c.push_back({"nan only past the compared length",
                 {stereo16(to_int16(music_signal(n, 20)))},
                 {stereo_float(floats(n + 500, 21, 0.5, {{2 * (n + 100), FNAN}}))},
                 0,
                 DEBUG_REMAIN_START,
                 -1,
                 false});
    // With the budget spent nothing is printed: NaN values are decoded together.
    c.push_back({"nan with no reports left",
                 {stereo16(to_int16(music_signal(n, 22)))},
                 {stereo_float(floats(n, 23, 0.5, {{2 * (MARGIN + 900), FNAN}, {77, FNAN}}))},
                 0,
                 -1});
    wav_layout short_file = stereo16(to_int16(music_signal(n, 24)));
    short_file.data_size = static_cast<int64_t>(short_file.data.size()) + 4000;  // claims more than it holds
    // The header counts the frames the file holds, so nothing is missing.
    c.push_back({"data chunk longer than the file", {short_file}, {stereo16(to_int16(music_signal(n, 25)))}});
    // Cut after its header was read: a short read, and the pair declines.
    pair_case cut_later = {"file cut after its header was read",
                           {stereo16(to_int16(music_signal(n, 24)))},
                           {stereo16(to_int16(music_signal(n, 25)))},
                           0,
                           DEBUG_REMAIN_START,
                           n - 100,
                           false};
    // The file holds n frames but the record now claims n + 1000. The data runs out beyond the n -
    // 100 frames compared, and that alone must make the pair decline.
    cut_later.a_data_frames = n + 1000;
    c.push_back(cut_later);
    wav_layout cut_short = stereo16(to_int16(music_signal(n, 24)));
    // Removes 801 bytes: 200 frames of 4 bytes and one byte more. What remains is n - 201 whole
    // frames and 3 bytes, so the second channel's value is cut in half, within the n - 100 frames
    // compared.
    cut_short.data.resize(cut_short.data.size() - 4 * 200 - 1);
    cut_later = {"file cut inside a value after its header was read",
                 {cut_short},
                 {stereo16(to_int16(music_signal(n, 25)))},
                 0,
                 DEBUG_REMAIN_START,
                 n - 100,
                 false};
    // Assigning the new case put this field back to -1, so it has to be set again.
    cut_later.a_data_frames = n;
    c.push_back(cut_later);
    return c;
}

TEST(PairDecoder, SameAsTwoDecodingsOrDeclinesUnseen) {
    int32_t k = 0;
    for (const pair_case& c : cases()) {
        const std::string pa = temp_path("a" + std::to_string(k) + ".wav");
        const std::string pb = temp_path("b" + std::to_string(k) + ".wav");
        ++k;
        ASSERT_TRUE(write_wav(pa, c.a.fixture));
        ASSERT_TRUE(write_wav(pb, c.b.fixture));

        // One after the other, as a run without the pair decodes them.
        wav_common sa;
        wav_common sb;
        open_record(pa, c.a, 0, c.filter, &sa);
        open_record(pb, c.b, 1, c.filter, &sb);
        // Must follow open_record, which fills data_frames from the header, and precede the choice
        // of `used`, which may depend on it.
        if (c.a_data_frames >= 0) sa.data_frames = c.a_data_frames;
        const int32_t used = c.frames_used >= 0 ? c.frames_used : std::min(sa.data_frames, sb.data_frames);
        sa.frames_used = sb.frames_used = used;
        // One context serves both calls, so reports printed for the first record reduce what is
        // left for the second.
        decode_run alone;
        alone.ctx.nan_reports_left = c.budget;
        testing::internal::CaptureStdout();
        const int32_t status_a = fetch_filtered_samples(&alone.ctx, &sa);
        const int32_t status_b = fetch_filtered_samples(&alone.ctx, &sb);
        const std::string printed = testing::internal::GetCapturedStdout();
        const int32_t budget_after = alone.ctx.nan_reports_left;
        const decoded want_a = take(&sa);
        const decoded want_b = take(&sb);

        // New records with streams of their own, so nothing from the reference decoding carries
        // over.
        wav_common ga;
        wav_common gb;
        open_record(pa, c.a, 0, c.filter, &ga);
        open_record(pb, c.b, 1, c.filter, &gb);
        if (c.a_data_frames >= 0) ga.data_frames = c.a_data_frames;
        ga.frames_used = gb.frames_used = used;
        decode_run together;
        together.ctx.nan_reports_left = c.budget;
        testing::internal::CaptureStdout();
        const int32_t paired = fetch_filtered_samples_pair(&together.ctx, &ga, &gb);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(paired, c.pairs ? 1 : 0) << c.name;
        // Accepting is right only where the separate decodings succeed and print nothing, so the
        // reference is checked here as well.
        if (paired == 1) {
            EXPECT_EQ(together.ctx.nan_reports_left, budget_after) << c.name;
            EXPECT_EQ(status_a, 0) << c.name;
            EXPECT_EQ(status_b, 0) << c.name;
            EXPECT_EQ(printed, "") << c.name;
        } else {
            // Nothing changed: the run decodes both on their own, and gets what they give alone.
            EXPECT_EQ(together.ctx.nan_reports_left, c.budget) << c.name;
            EXPECT_EQ(ga.samples, nullptr) << c.name;
            EXPECT_EQ(gb.samples, nullptr) << c.name;
            EXPECT_EQ(ga.max_amp, -2.0) << c.name;
            EXPECT_EQ(gb.max_amp, -2.0) << c.name;
            testing::internal::CaptureStdout();
            // Reuses the records and context the declined attempt was given, so anything it left
            // in them that affects decoding shows up as a difference.
            EXPECT_EQ(fetch_filtered_samples(&together.ctx, &ga), status_a) << c.name;
            EXPECT_EQ(fetch_filtered_samples(&together.ctx, &gb), status_b) << c.name;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), printed) << c.name;
            EXPECT_EQ(together.ctx.nan_reports_left, budget_after) << c.name;
        }
        const decoded got_a = take(&ga);
        const decoded got_b = take(&gb);
        // Compared inside EXPECT_TRUE so that a failure prints the case name rather than the
        // sample values.
        EXPECT_TRUE(got_a.bits == want_a.bits) << c.name << ": first input's samples";
        EXPECT_TRUE(got_b.bits == want_b.bits) << c.name << ": second input's samples";
        EXPECT_EQ(got_a.peak, want_a.peak) << c.name;
        EXPECT_EQ(got_b.peak, want_b.peak) << c.name;
        double peaks[2] = {0.0, 0.0};
        std::memcpy(&peaks[0], &got_a.peak, sizeof(double));
        std::memcpy(&peaks[1], &got_b.peak, sizeof(double));
        // Also shows that the -2.0 from open_record was replaced on either route, and that
        // infinities past the compared length stayed out of the peak.
        for (double p : peaks) EXPECT_TRUE(std::isfinite(p) && p >= 0.0) << c.name << ": peak " << p;
        for (wav_common* wc : {&sa, &sb, &ga, &gb}) std::fclose(wc->fp);
    }
}

}  // namespace
