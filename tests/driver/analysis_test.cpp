// The analysis run on float files with the flat filter: the analysis signal is then the
// plain channel sum, so a compare file made at half the level has a gain of exactly 2
// and each file's peak is the value planted in its first frame (before the window).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/run_parts.h"
#include "core/wav_common.h"
#include "wav_fixture.h"
#include "wavin/wav_header.h"

namespace {

std::string fmt_d(const char* f, int v) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string fmt_f(const char* f, double v) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

const std::string HEADING = "                    Offset[sample]  Gain   Gain[dB]  Score  MaxAmplitude\r\n";

struct compare_layout {
    int32_t frames;
    int32_t delay;  // content of original frame i sits at compare frame i + delay
    double scale;   // a power of two, so that the gain 1 / scale is exact
    float peak;
    bool at_range_end = false;  // the delay is -4410 or 8819: a warning line follows the row
};

std::string range_end_warning(const char* tag, int offset) {
    return std::string(tag) +
           fmt_d(" Warning: offset %d is at the end of the searched range: the true offset may lie beyond it.\r\n",
                 offset);
}

struct analysis_case {
    const char* name;
    int32_t orig_frames;
    float orig_peak;
    std::vector<compare_layout> compares;
    double expected_global_gain;
};

// The records, decoder and search of one run, released as the program releases them: a
// failed analysis leaves its arrays to that release, as does a test that stops early.
struct analysis_run {
    temp_dir dir{"analysis_"};  // outlives the streams, which the destructor closes
    run_context rc;
    wav_common* const records = rc.records;
    int32_t file_count = 0;
    int32_t shortest = 2147483647;
    analysis_values values{};
    int32_t status = -1;
    int32_t failed = -1;  // the file a failed analysis concerns
    std::string out;

    analysis_run() { run_context_init(&rc); }
    ~analysis_run() { run_context_release(&rc); }
    analysis_run(const analysis_run&) = delete;
    analysis_run& operator=(const analysis_run&) = delete;

    void add(const std::string& path) {
        wav_common* wc = &records[file_count];
        init_wav_common(wc);
        wc->index = file_count;
        wc->filter = 1;
        testing::internal::CaptureStdout();
        int32_t s = wav_validity_check(wc, path.c_str());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(s, 0) << path;
        shortest = std::min(shortest, wc->data_frames);
        ++file_count;
    }

    void run() {
        testing::internal::CaptureStdout();
        status = run_analysis(&rc, file_count, shortest, &values, &failed);
        out = testing::internal::GetCapturedStdout();
    }
};

void write_float_file(const std::string& path, std::vector<double> values, float peak) {
    double rest = 0.0;
    for (double v : values) rest = std::max(rest, std::fabs(v));
    ASSERT_LT(rest, peak) << "the planted peak must be the file's largest value";
    values[0] = peak;
    ASSERT_TRUE(write_wav(path, stereo_float(to_float(values))));
}

// Writes the case's files into a fresh directory and loads their headers.
void prepare(const analysis_case& c, analysis_run* r) {
    const std::string& dir = r->dir.path;
    ASSERT_FALSE(dir.empty());
    int32_t longest = c.orig_frames;
    for (const compare_layout& s : c.compares) longest = std::max(longest, s.frames);
    const std::vector<double> base = music_signal(longest, 21, 0.1);
    std::vector<double> orig(base.begin(), base.begin() + 2 * c.orig_frames);
    write_float_file(dir + "/orig.wav", orig, c.orig_peak);
    r->add(dir + "/orig.wav");
    for (size_t k = 0; k < c.compares.size(); ++k) {
        const compare_layout& s = c.compares[k];
        const std::string path = dir + "/c" + std::to_string(k + 1) + ".wav";
        write_float_file(path, delayed(base, s.delay, s.scale, s.frames, 40 + static_cast<uint32_t>(k)), s.peak);
        r->add(path);
    }
}

class AnalysisReport : public testing::TestWithParam<analysis_case> {};

void PrintTo(const analysis_case& c, std::ostream* os) { *os << c.name; }

// The whole output: heading, one row per compare file with offset = delay, gain =
// 1 / scale, score 0 (an exact copy), the file's peak; then the six summary lines.
TEST_P(AnalysisReport, TableSummaryAndRunValues) {
    const analysis_case& c = GetParam();
    analysis_run r;
    ASSERT_NO_FATAL_FAILURE(prepare(c, &r));
    r.run();
    ASSERT_EQ(r.status, 0) << r.out;

    int32_t shortest = c.orig_frames;
    for (const compare_layout& s : c.compares) shortest = std::min(shortest, s.frames);
    int32_t biggest = 0, smallest = 0, usable = shortest;
    std::string expected = HEADING;
    for (size_t k = 0; k < c.compares.size(); ++k) {
        const compare_layout& s = c.compares[k];
        const double gain = 1.0 / s.scale;
        biggest = std::max(biggest, s.delay);
        smallest = std::min(smallest, s.delay);
        usable = std::min(usable, s.frames - s.delay);
        expected += std::string(r.records[k + 1].tag) + fmt_d("  %8d", s.delay) + fmt_f("  %9f", gain) +
                    fmt_f(" %9f", 20 * std::log10(gain)) + fmt_f(" %9f", 0.0) + fmt_f(" %9f\r\n", s.peak);
        if (s.at_range_end) expected += range_end_warning(r.records[k + 1].tag, s.delay);
    }
    usable += smallest;
    expected += fmt_d("biggest delay    : %d\r\n", biggest);
    expected += fmt_d("smallest delay   : %d\r\n", smallest);
    expected += fmt_f("original max amp : %f\r\n", c.orig_peak);
    expected += fmt_f("global gain      : %f\r\n", c.expected_global_gain);
    expected += fmt_d("usable length    : %d\r\n", usable);
    expected += fmt_d("original rate    : %d\r\n", 44100);
    EXPECT_EQ(r.out, expected);

    EXPECT_EQ(r.values.global_gain, c.expected_global_gain);
    EXPECT_EQ(r.values.usable_length, usable);
    EXPECT_EQ(r.values.smallest_delay, smallest);
    EXPECT_EQ(r.values.biggest_delay, biggest);
    for (size_t k = 0; k < c.compares.size(); ++k) {
        EXPECT_EQ(r.records[k + 1].offset, c.compares[k].delay);
        EXPECT_EQ(r.records[k + 1].gain, 1.0 / c.compares[k].scale);
    }
    for (int32_t k = 0; k < r.file_count; ++k) EXPECT_EQ(r.records[k].samples, nullptr) << k;
    EXPECT_EQ(r.records[0].gain, 1.0);
    EXPECT_EQ(r.records[0].offset, 0);
}

const float BELOW_LIMIT = std::nextafter(0.99f, 0.0f);  // largest float under 0.99
const float ABOVE_LIMIT = 0.99f;                        // 0.99000000953...

// Every delay is the first offset of a range of the search, where the compare energy is
// summed afresh: an exact copy at half the level then has a gain of exactly 2.
const analysis_case CASES[] = {
    // Usable length: min(19900, 19900 + 551, 20000 - 1020) - 551. The first compare file's
    // product 2 * 0.6 lowers the global gain to 0.99 / 1.2; the second's (1 * 0.825) * 1.0
    // stays under 0.99 and leaves it, although its own peak is above 0.99.
    {"MixedDelays", 20000, 0.25f, {{19900, -551, 0.5, 0.6f}, {20000, 1020, 1.0, 1.0f}}, 0.99 / (double(0.6f) * 2.0)},
    {"AllDelaysPositive", 20000, 0.5f, {{20000, 20, 1.0, 0.3f}, {20500, 1220, 0.5, 0.45f}}, 1.0},
    {"AllDelaysNegative",
     20000,
     0.3f,
     {{20000, -551, 0.25, 0.3f}, {19800, -4410, 1.0, 0.2f, true}},
     0.99 / (double(0.3f) * 4.0)},
    {"OriginalAlone", 20000, BELOW_LIMIT, {}, 1.0},
    {"OriginalJustAboveLimit", 20000, ABOVE_LIMIT, {{20000, 0, 1.0, 0.5f}}, 0.99 / double(ABOVE_LIMIT)},
    {"OriginalFullScale", 20000, 1.0f, {{20000, 1020, 0.5, 0.3f}}, 0.99},
};

INSTANTIATE_TEST_SUITE_P(Cases, AnalysisReport, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<analysis_case>& info) {
                             return std::string(info.param.name);
                         });

// An original of 0.5, a compare file with gain 2.5 and peak 0.6: the product 1.5 exceeds
// 0.99 and the global gain becomes 0.99 / 1.5 = 0.66.
TEST(AnalysisGlobalGain, GainTwoAndAHalfTimesPeakPointSix) {
    analysis_case c{"", 20000, 0.5f, {{20000, 0, 0.4, 0.6f}}, 0.0};
    analysis_run r;
    ASSERT_NO_FATAL_FAILURE(prepare(c, &r));
    r.run();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NEAR(r.records[1].gain, 2.5, 1e-6);
    EXPECT_NEAR(r.values.global_gain, 0.66, 1e-6);
    EXPECT_NE(r.out.find("\r\nglobal gain      : 0.660000\r\n"), std::string::npos) << r.out;
}

// A failing search ends the analysis at once with 50 + status: the rows of the files
// before stay, the search's message follows, no summary.
TEST(AnalysisFailure, SilentCompareAfterAGoodOne) {
    analysis_run r;
    const std::string& dir = r.dir.path;
    const std::vector<double> base = music_signal(20000, 5, 0.1);
    ASSERT_NO_FATAL_FAILURE(write_float_file(dir + "/orig.wav", base, 0.5f));
    ASSERT_NO_FATAL_FAILURE(write_float_file(dir + "/c1.wav", delayed(base, 20, 0.5, 20000, 1), 0.3f));
    ASSERT_TRUE(write_wav(dir + "/c2.wav", stereo_float(std::vector<float>(2 * 20000, 0.0f))));
    r.add(dir + "/orig.wav");
    r.add(dir + "/c1.wav");
    r.add(dir + "/c2.wav");
    r.run();
    EXPECT_EQ(r.status, 56);
    EXPECT_EQ(r.failed, 2);
    const std::string row1 = std::string(r.records[1].tag) + fmt_d("  %8d", 20) + fmt_f("  %9f", 2.0) +
                             fmt_f(" %9f", 20 * std::log10(2.0)) + fmt_f(" %9f", 0.0) + fmt_f(" %9f\r\n", 0.3f);
    EXPECT_EQ(r.out, HEADING + row1 + "ERROR: Compare wav file is silent. 0.000000 \r\n");
}

}  // namespace

// The warning lines for one record, with the exact bytes of each.
TEST(ResultWarnings, ScoreAndRangeEnds) {
    const std::string T = "FLO 3>c.wav         >";
    const std::string score_tail =
        " is high: this file may not match the original (wrong file, inverted polarity, another sampling rate, or an "
        "offset outside -4410..8819).\r\n";
    const std::string offset_tail = " is at the end of the searched range: the true offset may lie beyond it.\r\n";
    const struct {
        const char* name;
        double score;
        int32_t offset;
        int32_t is_test;
        std::string out;
    } cases[] = {
        {"exact copy", 0.0, 0, 0, ""},
        {"very low bit rate", 0.35, 1105, 0, ""},
        {"just under the threshold", std::nextafter(0.5, 0.0), 8818, 0, ""},
        {"at the threshold", 0.5, 0, 0, T + " Warning: score 0.500000" + score_tail},
        {"unrelated file", 1.238051, 12, 0, T + " Warning: score 1.238051" + score_tail},
        {"one inside the first end", 0.0, -4409, 0, ""},
        {"first end", 0.0, -4410, 0, T + " Warning: offset -4410" + offset_tail},
        {"last end", 0.3, 8819, 0, T + " Warning: offset 8819" + offset_tail},
        {"both, score first", 0.7, 8819, 0,
         T + " Warning: score 0.700000" + score_tail + T + " Warning: offset 8819" + offset_tail},
        {"self-test record", 0.671017, -4410, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wav_common wc;
        init_wav_common(&wc);
        std::snprintf(wc.tag, sizeof wc.tag, "%s", T.c_str());
        wc.score = c.score;
        wc.offset = c.offset;
        wc.is_test = c.is_test;
        testing::internal::CaptureStdout();
        print_result_warnings(&wc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}
