// The built program on the self-test and on generated files whose delay and gain are
// known. A normal run writes its outputs next to the inputs, so every run works in a
// fresh temporary directory.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "run_tool.h"
#include "wav_fixture.h"

namespace {

const std::string HEADING = "                    Offset[sample]  Gain   Gain[dB]  Score  MaxAmplitude\r\n";
const std::string COMPARE_SILENT = "ERROR: Compare wav file is silent. 0.000000 \r\n";

struct table_row {
    std::string tag;
    int offset = 0;
    std::string gain_text;  // "  %9f" of the gain, as printed
    double gain = 0, db = 0, score = 0, peak = 0;
    std::string line;
    std::string warnings;  // the warning lines that follow the row, each with its "\r\n"
};

// The rows, each with the warning lines after it, between the heading and the first
// line that is neither.
std::vector<table_row> parse_rows(const std::string& out, std::string* after = nullptr) {
    std::vector<table_row> rows;
    size_t pos = out.find(HEADING);
    if (pos == std::string::npos) return rows;
    pos += HEADING.size();
    while (pos < out.size()) {
        size_t end = out.find("\r\n", pos);
        if (end == std::string::npos) break;
        std::string line = out.substr(pos, end - pos);
        table_row r;
        // label of 21 characters, then "  %8d  %9f %9f %9f %9f"
        if (line.size() != 21 + 10 + 11 + 10 + 10 + 10 ||
            std::sscanf(line.c_str() + 21, "%d %lf %lf %lf %lf", &r.offset, &r.gain, &r.db, &r.score, &r.peak) != 5)
            break;
        r.tag = line.substr(0, 21);
        r.gain_text = line.substr(31, 11);
        r.line = line;
        pos = end + 2;
        const std::string warning_head = r.tag + " Warning: ";
        while (out.compare(pos, warning_head.size(), warning_head) == 0) {
            end = out.find("\r\n", pos);
            if (end == std::string::npos) break;
            r.warnings += out.substr(pos, end + 2 - pos);
            pos = end + 2;
        }
        rows.push_back(r);
    }
    if (after) *after = out.substr(pos);
    return rows;
}

std::string table_part(const std::string& out) {
    size_t pos = out.find(HEADING);
    return pos == std::string::npos ? std::string() : out.substr(pos);
}

std::string tag(const char* code, int index, const std::string& name) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%2d>%-14.14s>", code, index, name.c_str());
    return buf;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------------------
// Self-test

const int TEST_DELAYS[7] = {-1, 23, -456, 7890, -987, 65, -4};

void expect_self_test_rows(const std::vector<table_row>& rows, bool check_gain) {
    ASSERT_EQ(rows.size(), 7u);
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(rows[k].tag, "??? ?>**************>");
        EXPECT_EQ(rows[k].offset, TEST_DELAYS[k]) << "record " << k + 1;
        // Its signals are known to match: no row of the self-test is warned about.
        EXPECT_EQ(rows[k].warnings, "") << "record " << k + 1;
        if (check_gain) {
            EXPECT_NEAR(rows[k].gain, (k + 11) / 10.0, 1e-4) << "record " << k + 1;
        }
    }
}

TEST(SelfTest, FindsTheBuiltInDelaysAndGains) {
    temp_dir tmp("selftest_");
    const std::string& dir = tmp.path;
    tool_result r = run_tool({"-test"}, dir);
    EXPECT_EQ(r.exit_code, 0);
    std::string after;
    std::vector<table_row> rows = parse_rows(r.out, &after);
    expect_self_test_rows(rows, true);
    EXPECT_EQ(after.rfind("biggest delay    : 7890\r\nsmallest delay   : -987\r\n", 0), 0u) << after;
    EXPECT_NE(after.find("\r\nusable length    : 35223\r\noriginal rate    : 44100\r\n"), std::string::npos) << after;
    EXPECT_TRUE(list_dir(dir).empty()) << "a test run writes no files";
}

TEST(SelfTest, ScalarPathPrintsTheSameTable) {
    temp_dir tmp("selftest_");
    tool_result vec = run_tool({"-test"}, tmp.path);
    tool_result scalar = run_tool({"-test", "-nosse"}, tmp.path);
    EXPECT_EQ(scalar.exit_code, 0);
    ASSERT_FALSE(table_part(vec.out).empty());
    EXPECT_EQ(table_part(scalar.out), table_part(vec.out));
}

TEST(SelfTest, FlatFilterStillFindsTheDelays) {
    temp_dir tmp("selftest_");
    tool_result r = run_tool({"-test", "-flat"}, tmp.path);
    EXPECT_EQ(r.exit_code, 0);
    expect_self_test_rows(parse_rows(r.out), false);
}

// ---------------------------------------------------------------------------------------
// Generated files

constexpr int32_t FRAMES = 17640 + 2400;  // a comparison window of 2400 frames

enum class coding { int16, int32, float32 };

bool write_coded(const std::string& path, const std::vector<double>& v, coding c) {
    switch (c) {
        case coding::int16:
            return write_wav(path, stereo16(to_int16(v)));
        case coding::int32:
            return write_wav(path, stereo32(to_int32(v)));
        default:
            return write_wav(path, stereo_float(to_float(v)));
    }
}

const char* type_code(coding c) { return c == coding::int16 ? "Int" : (c == coding::int32 ? "INT" : "FLO"); }

// Largest channel magnitude as the decoder sees it.
double peak_of(const std::vector<double>& v, coding c) {
    double m = 0;
    if (c == coding::int16) {
        for (int16_t s : to_int16(v)) m = std::max(m, std::fabs(s / 32768.0));
    } else if (c == coding::int32) {
        for (int32_t s : to_int32(v)) m = std::max(m, std::fabs(s / 2147483648.0));
    } else {
        for (float s : to_float(v)) m = std::max(m, std::fabs(static_cast<double>(s)));
    }
    return m;
}

void PrintTo(coding c, std::ostream* os) { *os << type_code(c); }

class GeneratedPairs : public testing::TestWithParam<coding> {};

INSTANTIATE_TEST_SUITE_P(Codings, GeneratedPairs, testing::Values(coding::int16, coding::int32, coding::float32),
                         [](const testing::TestParamInfo<coding>& info) { return std::string(type_code(info.param)); });

// Delays at both edges of the schedule's ranges; each compare file is the original
// delayed and scaled by 1 / (1.05 + 0.05 k), so its gain should be 1.05 + 0.05 k.
TEST_P(GeneratedPairs, FindsDelayAndGainAtTheRangeEdges) {
    const coding c = GetParam();
    const int32_t delays[12] = {-4410, -552, -551, -1, 0, 19, 20, 1019, 1020, 1219, 1220, 8819};
    temp_dir tmp("pairs_");
    const std::string& dir = tmp.path;
    const std::vector<double> orig = music_signal(FRAMES, 3);
    ASSERT_TRUE(write_coded(dir + "/orig.wav", orig, c));
    std::vector<std::string> args = {"orig.wav"};
    for (int k = 0; k < 12; ++k) {
        const std::string name = "d" + std::to_string(k) + ".wav";
        const double gain = 1.05 + 0.05 * k;
        ASSERT_TRUE(write_coded(dir + "/" + name, delayed(orig, delays[k], 1.0 / gain, FRAMES, 50 + k), c));
        args.push_back(name);
    }
    tool_result r = run_tool(args, dir);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::string after;
    std::vector<table_row> rows = parse_rows(r.out, &after);
    ASSERT_EQ(rows.size(), 12u) << r.out;
    // 16-bit rounding moves the energy ratio by a few 1e-6; the other codings are exact
    // up to the six printed decimals.
    const double tolerance = c == coding::int16 ? 2e-5 : 1e-6;
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(rows[k].tag, tag(type_code(c), k + 1, "d" + std::to_string(k) + ".wav"));
        EXPECT_EQ(rows[k].offset, delays[k]) << rows[k].line;
        EXPECT_NEAR(rows[k].gain, 1.05 + 0.05 * k, tolerance) << rows[k].line;
        EXPECT_LT(rows[k].score, 1e-3) << rows[k].line;
        // Exact copies, so only the two ends of the range are warned about.
        const std::string expected_warning =
            k == 0 || k == 11 ? rows[k].tag + " Warning: offset " + std::to_string(delays[k]) +
                                    " is at the end of the searched range: the true offset may lie beyond it.\r\n"
                              : std::string();
        EXPECT_EQ(rows[k].warnings, expected_warning) << rows[k].line;
    }
    EXPECT_EQ(after.rfind("biggest delay    : 8819\r\nsmallest delay   : -4410\r\n", 0), 0u) << after;
    // min over the files of FRAMES - delay, plus the smallest delay
    char usable[64];
    std::snprintf(usable, sizeof usable, "usable length    : %d\r\n", FRAMES - 8819 - 4410);
    EXPECT_NE(after.find(usable), std::string::npos) << after;

    // The scalar path finds the same offsets and the same gains.
    std::vector<std::string> scalar_args = args;
    scalar_args.push_back("-nosse");
    tool_result s = run_tool(scalar_args, dir);
    EXPECT_EQ(s.exit_code, 0);
    std::vector<table_row> srows = parse_rows(s.out);
    ASSERT_EQ(srows.size(), 12u) << s.out;
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(srows[k].offset, rows[k].offset);
        EXPECT_EQ(srows[k].gain_text, rows[k].gain_text);
        EXPECT_NEAR(srows[k].score, rows[k].score, 2e-6);
        EXPECT_EQ(srows[k].warnings, rows[k].warnings);
    }
}

// A compare file identical to the original: offset 0, gain 1, score 0 on both paths.
TEST_P(GeneratedPairs, IdenticalCompareFile) {
    const coding c = GetParam();
    temp_dir tmp("same_");
    const std::string& dir = tmp.path;
    const std::vector<double> orig = music_signal(FRAMES, 8);
    ASSERT_TRUE(write_coded(dir + "/orig.wav", orig, c));
    ASSERT_TRUE(write_coded(dir + "/same.wav", orig, c));
    char tail[64];
    std::snprintf(tail, sizeof tail, " %9f", peak_of(orig, c));
    const std::string row = tag(type_code(c), 1, "same.wav") + "         0   1.000000  0.000000  0.000000" + tail;
    for (const char* path_option : {"", "-nosse"}) {
        std::vector<std::string> args = {"orig.wav", "same.wav"};
        if (*path_option) args.push_back(path_option);
        tool_result r = run_tool(args, dir);
        EXPECT_EQ(r.exit_code, 0) << path_option;
        std::vector<table_row> rows = parse_rows(r.out);
        ASSERT_EQ(rows.size(), 1u) << r.out;
        EXPECT_EQ(rows[0].line, row) << path_option;
        EXPECT_EQ(rows[0].warnings, "") << path_option;
    }
}

// ---------------------------------------------------------------------------------------
// Failures of the search

TEST(SearchRun, SilentCompareFileEndsWith56) {
    temp_dir tmp("silent_");
    const std::string& dir = tmp.path;
    ASSERT_TRUE(write_coded(dir + "/orig.wav", music_signal(FRAMES, 4), coding::int16));
    ASSERT_TRUE(write_wav(dir + "/quiet.wav", stereo16(std::vector<int16_t>(2 * FRAMES, 0))));
    tool_result r = run_tool({"orig.wav", "quiet.wav"}, dir);
    EXPECT_EQ(r.exit_code, 56);
    size_t pos = r.out.find(HEADING);
    ASSERT_NE(pos, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(pos), HEADING + COMPARE_SILENT);
}

// 17640 frames pass the intake, but the comparison window is empty.
TEST(SearchRun, OriginalOfMinimalLengthEndsWith53) {
    temp_dir tmp("minimal_");
    const std::string& dir = tmp.path;
    const std::vector<double> orig = music_signal(17640, 6);
    ASSERT_TRUE(write_coded(dir + "/orig.wav", orig, coding::int16));
    ASSERT_TRUE(write_coded(dir + "/comp.wav", delayed(orig, 10, 0.8, 20000, 1), coding::int16));
    tool_result r = run_tool({"orig.wav", "comp.wav"}, dir);
    EXPECT_EQ(r.exit_code, 53);
    size_t pos = r.out.find(HEADING);
    ASSERT_NE(pos, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(pos), HEADING + "ERROR: Original wav file is silent. 4410 0.000000 \r\n");
}

// The rows of the files searched before stay on the output; no summary follows.
TEST(SearchRun, ThirdCompareFileSilent) {
    temp_dir tmp("third_");
    const std::string& dir = tmp.path;
    const std::vector<double> orig = music_signal(FRAMES, 9);
    ASSERT_TRUE(write_coded(dir + "/orig.wav", orig, coding::int16));
    ASSERT_TRUE(write_coded(dir + "/a.wav", delayed(orig, 300, 0.5, FRAMES, 1), coding::int16));
    ASSERT_TRUE(write_coded(dir + "/b.wav", delayed(orig, -70, 0.8, FRAMES, 2), coding::int16));
    ASSERT_TRUE(write_wav(dir + "/c.wav", stereo16(std::vector<int16_t>(2 * FRAMES, 0))));
    tool_result r = run_tool({"orig.wav", "a.wav", "b.wav", "c.wav"}, dir);
    EXPECT_EQ(r.exit_code, 56);
    std::string after;
    std::vector<table_row> rows = parse_rows(r.out, &after);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[0].offset, 300);
    EXPECT_NEAR(rows[0].gain, 2.0, 1e-4);
    EXPECT_EQ(rows[1].offset, -70);
    EXPECT_NEAR(rows[1].gain, 1.25, 1e-4);
    EXPECT_EQ(after, COMPARE_SILENT);
}

}  // namespace
