// The built program's warning lines after the rows whose result cannot be trusted: a
// score of 0.5 or more, an offset at an end of the searched range. Each case runs in a
// fresh temporary directory on generated files whose relation to the original is known.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "run_tool.h"
#include "wav_fixture.h"

namespace {

const std::string HEADING = "                    Offset[sample]  Gain   Gain[dB]  Score  MaxAmplitude\r\n";
const std::string SCORE_TAIL =
    " is high: this file may not match the original (wrong file, inverted polarity, another sampling rate, or an "
    "offset outside -4410..8819).\r\n";
const std::string OFFSET_TAIL = " is at the end of the searched range: the true offset may lie beyond it.\r\n";

constexpr int32_t FRAMES = 17640 + 8000;  // a comparison window of 8000 frames

// The signal plus deterministic uniform noise of the given peak level.
std::vector<double> with_noise(std::vector<double> v, double level, uint32_t seed) {
    uint32_t s = seed;
    for (double& x : v) {
        s = s * 1664525u + 1013904223u;
        x += level * (static_cast<double>(s >> 8) / 8388608.0 - 1.0);
    }
    return v;
}

struct warning_case {
    const char* name;
    std::function<std::vector<double>(const std::vector<double>&)> make;  // the compare file from the original
    bool score_warned;
    bool offset_warned;
};

// The table of a run: the heading, then everything up to the summary.
std::string table_of(const std::string& out) {
    size_t from = out.find(HEADING);
    size_t to = out.find("biggest delay    : ");
    if (from == std::string::npos || to == std::string::npos || to < from) return std::string();
    return out.substr(from + HEADING.size(), to - from - HEADING.size());
}

}  // namespace

// Each compare file alone against the original, so that its table is its row and the
// lines after it, compared byte for byte. The warnings repeat the row's score and offset.
TEST(WarningLines, AfterTheRowOfAnUntrustedResult) {
    const std::vector<double> orig = music_signal(FRAMES, 12);
    const std::vector<warning_case> cases = {
        {"good match", [](const std::vector<double>& o) { return delayed(o, 300, 0.8, FRAMES, 1); }, false, false},
        // Scores about 0.15 and 0.71: noise alone can make a result untrustworthy.
        {"slightly noisy copy",
         [](const std::vector<double>& o) { return with_noise(delayed(o, -70, 0.9, FRAMES, 2), 0.03, 3); }, false,
         false},
        {"very noisy copy", [](const std::vector<double>& o) { return with_noise(o, 0.2, 22); }, true, false},
        {"unrelated signal", [](const std::vector<double>&) { return music_signal(FRAMES, 99); }, true, false},
        {"inverted copy", [](const std::vector<double>& o) { return delayed(o, 0, -1.0, FRAMES, 4); }, true, false},
        {"delayed by 9000", [](const std::vector<double>& o) { return delayed(o, 9000, 1.0, FRAMES, 5); }, true, false},
        {"copy at the last end", [](const std::vector<double>& o) { return delayed(o, 8819, 1.0, FRAMES, 6); }, false,
         true},
        {"copy at the first end", [](const std::vector<double>& o) { return delayed(o, -4410, 1.0, FRAMES, 7); }, false,
         true},
        {"drowned copy at the last end",
         [](const std::vector<double>& o) { return with_noise(delayed(o, 8819, 0.5, FRAMES, 8), 0.4, 9); }, true, true},
    };
    for (const warning_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir tmp("warning_");
        ASSERT_TRUE(write_wav(tmp.path + "/orig.wav", stereo16(to_int16(orig))));
        ASSERT_TRUE(write_wav(tmp.path + "/cmp.wav", stereo16(to_int16(c.make(orig)))));
        tool_result r = run_tool({"orig.wav", "cmp.wav"}, tmp.path);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        const std::string table = table_of(r.out);
        const size_t row_end = table.find("\r\n");
        ASSERT_NE(row_end, std::string::npos) << r.out;
        const std::string row = table.substr(0, row_end + 2);
        const std::string tag = "Int 1>cmp.wav       >";
        ASSERT_EQ(row.compare(0, tag.size(), tag), 0) << row;
        int offset = 0;
        double gain = 0, db = 0, score = 0, peak = 0;
        ASSERT_EQ(std::sscanf(row.c_str() + tag.size(), "%d %lf %lf %lf %lf", &offset, &gain, &db, &score, &peak), 5)
            << row;
        // The row's score as printed: six decimals read back print the same.
        char score_text[64];
        std::snprintf(score_text, sizeof score_text, "%f", score);
        EXPECT_NE(row.find(std::string(" ") + score_text + " "), std::string::npos) << row;
        EXPECT_EQ(score >= 0.5, c.score_warned) << row;
        EXPECT_EQ(offset == -4410 || offset == 8819, c.offset_warned) << row;

        std::string expected = row;
        if (c.score_warned) expected += tag + " Warning: score " + score_text + SCORE_TAIL;
        if (c.offset_warned) expected += tag + " Warning: offset " + std::to_string(offset) + OFFSET_TAIL;
        EXPECT_EQ(table, expected) << r.out;
    }
}

// The self-test's signals are known to match; with -flat four of its scores are 0.46 and
// three 0.67, yet no row is warned about, whichever way the self-test is started.
TEST(WarningLines, NoneInTheSelfTest) {
    const std::vector<std::vector<std::string>> runs = {{"-test"}, {"-test", "-flat"}, {"-flat"}, {"alone.wav"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : std::string()));
        temp_dir tmp("warning_self_");
        tool_result r = run_tool(args, tmp.path);
        EXPECT_EQ(r.exit_code, 0);
        const std::string table = table_of(r.out);
        // Seven rows of 71 bytes and nothing between them.
        EXPECT_EQ(table.size(), 7u * (21 + 10 + 11 + 10 + 10 + 10 + 2)) << table;
        EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    }
}
